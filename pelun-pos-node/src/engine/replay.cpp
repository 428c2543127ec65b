#include "pelun-pos-node/src/engine/replay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <string>
#include <utility>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/views.hpp"

namespace pelun_pos::engine {

namespace {

using codec::hex8;
using pelun_pos_committee::header::BlockId;

constexpr auto REPLAY_PROGRESS_EVERY = std::chrono::seconds(10);

// Whole minutes left at this rate, rounded up; 0 when the rate is 0.
std::uint64_t minutes_left(std::uint64_t left, double rate) {
    if (rate <= 0) return 0;
    const double m = std::ceil(static_cast<double>(left) / rate / 60.0);
    if (m >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::max(0.0, m));
}

// Why a stored block that extended the head did not become the new head.
std::string not_applied(Engine& e, const BlockEnvelope& block, IngestVerdict verdict) {
    switch (verdict) {
        case IngestVerdict::Rejected:
            return "rejected";
        case IngestVerdict::Ignored:
            return fmt::format("ignored (proposer {} has no key here, or its signature does not verify)",
                               block.header.proposer_index);
        case IngestVerdict::Accepted:
            break;
    }
    // Accepted, then refused by the chain advance, which says nothing while replaying: ask again.
    auto txs = body_transactions(block.body.transactions);
    if (!txs) return "refused: " + txs.error();
    auto applied = apply_with_pipeline(e, *e.state.current, block, *txs);
    if (!applied) return "refused by the block pipeline: " + applied.error().debug();
    return "accepted, but not the new head";
}

// What follows the whole frames: "<n> bytes that are no whole frame".
std::string no_frame(std::uint64_t bytes) {
    return bytes == 1 ? std::string("1 byte that is no whole frame")
                      : fmt::format("{} bytes that are no whole frame", bytes);
}

// The frame at which the replay stopped.
struct Stop {
    std::uint64_t offset = 0;
    std::uint64_t slot = 0;
    std::string verdict;
};

}  // namespace

pelun::Result<ReplayOutcome, pelun::IoError> replay_log(Engine& e) {
    ReplayOutcome o;
    auto counted = e.store.count_frames();
    if (!counted) return pelun::Err(counted.error());
    o.frames = counted->frames;
    // Past the whole frames, the replay meets bytes that are no whole frame (and sets them aside or
    // stops there); the line does not count them among the blocks.
    const std::uint64_t rest = e.store.log_len() - std::min(counted->bytes, e.store.log_len());
    // Read even when no whole frame is counted: a torn or damaged first frame must be met too.
    if (o.frames > 0) {
        e.output.out(fmt::format("replaying {} blocks from the log{} — the RPC stays silent until this finishes",
                                 o.frames,
                                 rest == 0 ? std::string() : fmt::format(" (then {})", no_frame(rest))));
    }
    const auto began = e.clock.monotonic();
    auto last_line = began;
    std::optional<Stop> stop;
    auto read = e.store.read_each([&](store::LogFrame&& frame) {
        ++o.read;
        const BlockEnvelope& block = frame.envelope;
        const Hash32 head = head_id(e);
        if (block.header.parent != head) {
            stop = Stop{frame.offset, block.header.slot,
                        fmt::format("it does not extend the replayed head {} (its parent is {})", hex8(head),
                                    hex8(block.header.parent))};
            return false;
        }
        const Hash32 id = BlockId::of(block.header);
        BlockEnvelope kept = block;  // to say why, should it not apply
        const IngestVerdict verdict = ingest_from_judged(e, std::move(frame.envelope), IngestSource::Replay);
        if (head_id(e) != id) {
            stop = Stop{frame.offset, kept.header.slot, not_applied(e, kept, verdict)};
            return false;
        }
        ++o.applied;
        e.store.vouch(frame.offset, frame.length, id);
        const auto now = e.clock.monotonic();
        if (now - last_line < REPLAY_PROGRESS_EVERY) return true;
        const std::uint64_t done = o.read;
        const std::uint64_t total = std::max(o.frames, done);
        const double secs = std::chrono::duration<double>(now - began).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs : 0.0;
        e.output.out(fmt::format("replay {}/{} ({:.1f}%) — head slot {}, {:.1f} blocks/s, ~{} min left", done, total,
                                 static_cast<double>(done) * 100.0 / static_cast<double>(total),
                                 e.state.current->slot, rate, minutes_left(total - done, rate)));
        last_line = now;
        return true;
    });
    if (!read) return pelun::Err(read.error());
    if (!stop) return o;

    auto aside = e.store.set_aside_from(
        stop->offset, fmt::format("the block there (slot {}) does not replay: {}", stop->slot, stop->verdict));
    if (!aside) return pelun::Err(aside.error());
    // Bytes that are not all whole frames are not given as a count of frames.
    const std::string what =
        aside->rest == 0
            ? fmt::format("the {} frames from that offset on ({} bytes)", aside->frames, aside->bytes)
            : fmt::format("the {} bytes from that offset on ({} whole frame{}, then {})", aside->bytes,
                          aside->frames, aside->frames == 1 ? "" : "s", no_frame(aside->rest));
    e.output.err(fmt::format("store: {}: the block at offset {} (slot {}) does not replay: {}; the log is cut there, "
                             "and {} are set aside in {}",
                             e.store.log_path(), stop->offset, stop->slot, stop->verdict, what, aside->path));
    o.set_aside = std::move(aside).value();
    return o;
}

}  // namespace pelun_pos::engine
