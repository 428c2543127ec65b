/*
 * Reject lines go through one limiter that lives on the engine and is made on first use. A
 * JudgingFrom scope sets the sender that each line is counted under, and clears it when the scope
 * ends.
 */
#include "pelun-pos-node/src/engine/reject_lines.hpp"

#include <fmt/format.h>

namespace pelun_pos::engine {

namespace {

// Gives the limiter's label and full text for each cause; the empty pair after the switch is
// reached only for a value outside the enum.
pelun::LogLimiter::Cause cause_of(RejectCause c) {
    switch (c) {
        case RejectCause::Commitments: return {"commitments", "reject (body/attestation commitment mismatch)"};
        case RejectCause::Body: return {"body", "reject (undecodable body transaction)"};
        case RejectCause::Horizon: return {"horizon", "reject (slot past this node's horizon)"};
        case RejectCause::Ahead: return {"ahead", "reject (slot too far ahead of the wall slot)"};
        case RejectCause::Signature: return {"signature", "reject (proposer signature does not verify)"};
        case RejectCause::Schedule: return {"schedule", "reject (proposer not scheduled for the slot)"};
        case RejectCause::Attestation: return {"attestation", "attestation REJECTED"};
    }
    return {"", ""};
}

// Creating on demand lets reject_line and JudgingFrom work without setup.
RejectLines& lines_of(Engine& e) {
    if (!e.reject_lines) e.reject_lines = std::make_shared<RejectLines>(e);
    return *e.reject_lines;
}

}  // namespace

RejectLines::RejectLines(Engine& e)
    : limiter([&e](std::string_view l) { e.output.err(l); }, [&e] { return e.clock.monotonic(); }) {}

void reject_line(Engine& e, RejectCause cause, std::string text) {
    RejectLines& r = lines_of(e);
    const pelun::LogLimiter::Cause c = cause_of(cause);
    // With sender "X", cause Signature gives the summary "signature from X".
    const std::string summary =
        r.sender.empty() ? std::string(c.label) : fmt::format("{} from {}", c.label, r.sender);
    r.limiter.line(c, r.sender, text, summary);
}

void flush_reject_lines(Engine& e) {
    if (e.reject_lines) (void)e.reject_lines->limiter.flush();
}

JudgingFrom::JudgingFrom(Engine& e, const std::optional<net::GossipOrigin>& origin) : e_(e) {
    lines_of(e).sender = origin ? origin->propagation_source.to_base58() : std::string();
}

// Clears rather than restores, so a nested scope ending leaves no sender.
JudgingFrom::~JudgingFrom() { lines_of(e_).sender.clear(); }

}  // namespace pelun_pos::engine
