// The engine's lines about rejected blocks ("reject {}: ...") and rejected gossip attestations
// ("attestation from v{} REJECTED: {}"), limited per cause and per sending peer: a peer that sends
// the same kind of bad block or vote in a loop gets the first five lines of a minute as they always
// read, then one line with the count of the rest (common/src/log_limit.hpp). The sender is the
// gossip source of the network event being judged; events without one (the development mesh, block
// sync, the node's own) count as one sender.
#pragma once
#include <optional>
#include <string>

#include "common/src/log_limit.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

enum class RejectCause { Commitments, Body, Horizon, Ahead, Signature, Schedule, Attestation };

struct RejectLines {
    explicit RejectLines(Engine& e);
    pelun::LogLimiter limiter;
    std::string sender;  // peer id text, or "" when the event has no gossip origin
};

// Writes (or counts) one reject line of the block or attestation being judged.
void reject_line(Engine& e, RejectCause cause, std::string text);
// Writes the reports of the windows that have ended; called on every turn of the main loop.
void flush_reject_lines(Engine& e);

// The sender of the blocks and attestations judged while it lives.
class JudgingFrom {
public:
    JudgingFrom(Engine& e, const std::optional<net::GossipOrigin>& origin);
    ~JudgingFrom();
    JudgingFrom(const JudgingFrom&) = delete;
    JudgingFrom& operator=(const JudgingFrom&) = delete;

private:
    Engine& e_;
};

}  // namespace pelun_pos::engine
