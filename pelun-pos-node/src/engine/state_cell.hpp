// The holder of the head committed state: the engine's own handle, the copy that RPC threads read,
// the version bumped on every head change, and the states rolled forward from the head.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos::engine::state_cell {

using pelun_pos_committee::transition::CommittedState;
using pelun_pos_committee::transition::SharedState;

// A state rolled forward from the head: derived under `version`, carried to `epoch`.
struct Entry {
    SharedState state;
    std::uint64_t version = 0;
    std::uint64_t epoch = 0;
};

// The copy other threads read: they clone the handle under the lock and read the immutable state
// without it.
struct Shared {
    mutable std::mutex mutex;
    SharedState state;

    SharedState load() const {
        std::lock_guard<std::mutex> l(mutex);
        return state;
    }
};

inline constexpr std::size_t MAX_ROLLED = 4;

// Only the engine's thread touches current, version and cache.
class StateCell {
public:
    // current and the shared copy both hold the genesis state; version 0, empty cache.
    explicit StateCell(CommittedState genesis);

    // Replaces the shared copy by a clone of current (the old copy is released after the lock).
    void publish();

    // A head change: current replaced, version + 1, cache emptied; then publish().
    void change_head(SharedState next);

    SharedState current;
    std::shared_ptr<Shared> shared;
    std::uint64_t version = 0;
    std::vector<Entry> cache;  // oldest first, at most MAX_ROLLED
};

}  // namespace pelun_pos::engine::state_cell
