// The replay of the block log at start-up: every stored frame, read one at a time in log order,
// goes through block ingestion as a replayed block, with a progress line every ten seconds.
#pragma once
#include <cstdint>

#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

// What a replay went through.
struct ReplayOutcome {
    std::uint64_t frames = 0;   // whole frames the log held when the replay began
    std::uint64_t read = 0;     // frames read and judged
    std::uint64_t applied = 0;  // blocks applied
};

// Replays e.store's log into the engine (not live). Prints "replaying {} blocks from the log — ..."
// when the log holds frames, and the progress lines. A log that cannot be read, or a damaged frame,
// is the error.
pelun::Result<ReplayOutcome, pelun::IoError> replay_log(Engine& e);

}  // namespace pelun_pos::engine
