// The replay of the block log at start-up: every stored frame, read one at a time in log order,
// goes through block ingestion as a replayed block, with a progress line every ten seconds. The log
// holds one chain, so each frame must extend the replayed head and become the new head; the first
// that does not ends the replay, and the log is cut before it (the removed part set aside beside
// it), so the log never holds, appends after or serves a block this node cannot replay.
#pragma once
#include <cstdint>
#include <optional>

#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::engine {

// What a replay went through.
struct ReplayOutcome {
    std::uint64_t frames = 0;   // whole frames the log held when the replay began
    std::uint64_t read = 0;     // frames read and judged
    std::uint64_t applied = 0;  // blocks applied, each the new head
    std::optional<store::SetAside> set_aside;  // the log was cut at the first frame that did not replay
};

// Replays e.store's log into the engine (not live). Prints "replaying {} blocks from the log — ..."
// when the log holds whole frames (with "(then {} bytes that are no whole frame)" after "log" when
// bytes follow that are none), and the progress lines. At the first frame that does not replay, the
// log is set aside from that frame on (Store::set_aside_from) and one line on standard error names
// the log, the frame's offset and slot, the verdict, and how many frames went where (how many bytes,
// and how many whole frames come first, when they are not all whole frames). A log that
// cannot be read, a damaged frame or a failed cut is the error. The store vouches for each frame whose
// block applied (Store::vouch), so peers are served nothing the replay has not found good.
pelun::Result<ReplayOutcome, pelun::IoError> replay_log(Engine& e);

}  // namespace pelun_pos::engine
