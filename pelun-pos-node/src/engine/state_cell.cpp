/*
 * Holds the engine's head state and republishes it to readers under a mutex on each head change.
 */
#include "pelun-pos-node/src/engine/state_cell.hpp"

#include <utility>

namespace pelun_pos::engine::state_cell {

StateCell::StateCell(CommittedState genesis)
    : current(std::make_shared<const CommittedState>(std::move(genesis))), shared(std::make_shared<Shared>()) {
    shared->state = current;
}

void StateCell::publish() {
    SharedState old;
    {
        std::lock_guard<std::mutex> l(shared->mutex);
        old = std::exchange(shared->state, current);
    }
}

void StateCell::change_head(SharedState next) {
    current = std::move(next);
    ++version;
    // Cached rolled states were derived from the previous head, so they cannot outlive it.
    cache.clear();
    publish();
}

}  // namespace pelun_pos::engine::state_cell
