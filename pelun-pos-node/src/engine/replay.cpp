#include "pelun-pos-node/src/engine/replay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "pelun-pos-node/src/engine/ingest.hpp"

namespace pelun_pos::engine {

namespace {

constexpr auto REPLAY_PROGRESS_EVERY = std::chrono::seconds(10);

// Whole minutes left at this rate, rounded up; 0 when the rate is 0.
std::uint64_t minutes_left(std::uint64_t left, double rate) {
    if (rate <= 0) return 0;
    const double m = std::ceil(static_cast<double>(left) / rate / 60.0);
    if (m >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::max(0.0, m));
}

}  // namespace

pelun::Result<ReplayOutcome, pelun::IoError> replay_log(Engine& e) {
    ReplayOutcome o;
    auto counted = e.store.count_frames();
    if (!counted) return pelun::Err(counted.error());
    o.frames = *counted;
    if (o.frames == 0) return o;
    e.output.out(fmt::format("replaying {} blocks from the log — the RPC stays silent until this finishes", o.frames));
    const auto began = e.clock.monotonic();
    auto last_line = began;
    auto read = e.store.read_each([&](store::LogFrame&& frame) {
        ingest_from_judged(e, std::move(frame.envelope), IngestSource::Replay);
        ++o.read;
        ++o.applied;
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
    return o;
}

}  // namespace pelun_pos::engine
