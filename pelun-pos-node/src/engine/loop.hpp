// The slot loop: the tail of the node's run. It follows the wall clock slot by slot, runs the
// validator's duties at their moments, asks peers for blocks when the node falls behind, keeps the
// process-wide metrics current and takes the inbox one batch at a time, handling each event to its
// end. It ends at the stop slot (success) or when the inbox has no sender left.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/net/budget.hpp"
#include "pelun-pos-node/src/net/channel.hpp"

namespace pelun_pos::engine {

// The longest single wait of the loop, and of its sleeps before genesis.
inline constexpr std::uint64_t MAX_WAIT_MS = 500;
inline constexpr std::uint64_t PRE_GENESIS_SLEEP_MS = 200;
inline constexpr std::uint64_t SYNC_BACK_SLOTS = 64;

// How the loop waits; tests put a clock of their own behind both.
struct LoopWaits {
    // Sleeps before genesis.
    std::function<void(std::chrono::milliseconds)> sleep;
    // One event from the inbox, waiting at most the time-out (Timeout, or Disconnected once no
    // sender is left).
    std::function<pelun::Result<EngineEvent, net::RecvError>(net::Receiver<EngineEvent>&, std::chrono::nanoseconds)>
        receive;
    // std::this_thread::sleep_for and the inbox's own timed receive.
    static LoopWaits standard();
};

// What start-up hands the loop.
struct LoopInputs {
    net::Receiver<EngineEvent> inbox;
    std::shared_ptr<net::QueueBudget> budget;
    std::optional<std::uint64_t> stop_at_slot;
    LoopWaits waits = LoopWaits::standard();
};

// The start slot of a get-blocks request: the head slot when sync is not wanted and no orphan
// waits; otherwise the head slot, or the slot before the lowest orphan when lower, less 64 (0 at
// least); never below the slot of the finalized checkpoint's canonical block.
std::uint64_t sync_after_slot(const Engine& e);

// Runs the loop until the stop slot (success) or until the inbox has no sender left (the error
// "network channel closed", of the broken-pipe kind). The values the loop keeps for itself start
// from the engine as start-up leaves it (the head slot after the replay).
pelun::Result<pelun::Unit, pelun::IoError> run_loop(Engine& e, LoopInputs inputs);

}  // namespace pelun_pos::engine
