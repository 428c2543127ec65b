// The engine queue budget: how many network events, and how many payload bytes, may wait for the
// engine. Events that do not fit are shed at admission and counted by kind. Also the two roads into
// the engine inbox: send_to_engine (mesh readers) and the forwarder thread (the libp2p side).
//
// The inbox carries the engine's event type E; E{net_event} must make its network alternative (a
// variant whose first alternative is NetEvent, or an aggregate whose first member is such a variant).
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/net/frames.hpp"

namespace pelun_pos::net {

class QueueBudget {
public:
    static constexpr std::uint64_t MAX_EVENTS = 4096;
    static constexpr std::uint64_t MAX_BYTES = 64ull * 1024 * 1024;

    // A new shared budget: nothing reserved, the limits above, no shed event.
    static std::shared_ptr<QueueBudget> create() { return std::make_shared<QueueBudget>(); }

    std::atomic<std::uint64_t> in_flight{0};          // events reserved and not yet released
    std::atomic<std::uint64_t> bytes{0};              // queued_bytes of those events
    std::atomic<std::uint64_t> max_events{MAX_EVENTS};
    std::atomic<std::uint64_t> max_bytes{MAX_BYTES};
    std::atomic<std::uint64_t> shed_blocks{0};
    std::atomic<std::uint64_t> shed_attestations{0};
    std::atomic<std::uint64_t> shed_transactions{0};

    // The level of `bytes` an event of this kind must stay at or under: max_bytes for blocks,
    // (max_bytes / 4) * 3 for attestations, max_bytes / 2 for transactions.
    std::uint64_t ceiling(EventKind kind) const;
    std::atomic<std::uint64_t>& shed_counter(EventKind kind);

    // Reserves a slot, then the event's bytes; on refusal nothing stays reserved, the kind's shed
    // counter grows by one and the answer is false.
    bool try_reserve(const NetEvent& event);
    // Gives back one slot and n bytes (n = queued_bytes of the event); each counter stops at 0.
    void release(std::uint64_t n);
    void release(const NetEvent& event) { release(queued_bytes(event)); }
};

// Reserves and sends the event into the engine inbox. True: go on (delivered, or shed and dropped).
// False: the inbox is gone (the reservation was given back); the caller stops.
template <class E>
bool send_to_engine(const Sender<E>& inbox, QueueBudget& budget, NetEvent event) {
    if (!budget.try_reserve(event)) return true;
    const std::uint64_t n = queued_bytes(event);
    if (inbox.send(E{std::move(event)})) return true;
    budget.release(n);
    return false;
}

// The forwarder's loop: moves events from the forwarder channel into the inbox under the budget
// until every sender of `events` is gone or the inbox is gone. Logs nothing.
template <class E>
void run_forwarder(Receiver<NetEvent>& events, const Sender<E>& inbox, QueueBudget& budget) {
    for (;;) {
        auto ev = events.recv();
        if (!ev) return;
        if (!send_to_engine(inbox, budget, std::move(ev).value())) return;
    }
}

// Starts the forwarder on a detached, unnamed thread.
template <class E>
void start_forwarder(Receiver<NetEvent> events, Sender<E> inbox, std::shared_ptr<QueueBudget> budget) {
    std::thread([events = std::move(events), inbox = std::move(inbox), budget = std::move(budget)]() mutable {
        try {
            run_forwarder(events, inbox, *budget);
        } catch (...) {
            // Nothing to report: the channels close when this thread's ends are dropped.
        }
    }).detach();
}

}  // namespace pelun_pos::net
