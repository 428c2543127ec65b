/*
 * Implements admission to the engine queue budget. try_reserve first claims one event slot on
 * in_flight by compare-and-swap, then claims the event's bytes on `bytes` under the ceiling for
 * its kind. If the bytes do not fit, it gives the slot back and counts the refusal on that kind's
 * shed counter. release gives back one slot and the bytes through sub_to_zero, so neither counter
 * wraps below zero.
 */
#include "pelun-pos-node/src/net/budget.hpp"

#include <limits>

namespace pelun_pos::net {

namespace {

// counter -= n, stopping at 0.
void sub_to_zero(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    std::uint64_t cur = counter.load();
    // On failure compare_exchange_weak reloads cur, so the loop retries the clamped subtraction on
    // fresh values. For example, cur 3 and n 5 store 0.
    while (!counter.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
    }
}

}  // namespace

std::uint64_t QueueBudget::ceiling(EventKind kind) const {
    const std::uint64_t m = max_bytes.load();
    switch (kind) {
        case EventKind::Block: return m;
        // Dividing before multiplying cannot overflow. With the default 64 MiB this is 67108864 /
        // 4 * 3 = 50331648 bytes.
        case EventKind::Attestation: return (m / 4) * 3;
        case EventKind::Transaction: return m / 2;
    }
    return 0;
}

std::atomic<std::uint64_t>& QueueBudget::shed_counter(EventKind kind) {
    switch (kind) {
        case EventKind::Block: return shed_blocks;
        case EventKind::Attestation: return shed_attestations;
        case EventKind::Transaction: break;
    }
    return shed_transactions;
}

bool QueueBudget::try_reserve(const NetEvent& event) {
    const std::uint64_t n = queued_bytes(event);
    const EventKind kind = event.kind();
    const std::uint64_t c = ceiling(kind);

    // The slot first.
    bool slot = false;
    std::uint64_t f = in_flight.load();
    // Once in_flight reaches max_events the loop ends with no slot taken, and the refusal is
    // counted below.
    while (f < max_events.load()) {
        if (in_flight.compare_exchange_weak(f, f + 1)) {
            slot = true;
            break;
        }
    }
    if (slot) {
        // Then the bytes, under the kind's ceiling, without wrapping.
        std::uint64_t b = bytes.load();
        for (;;) {
            // The first test refuses a sum that would wrap. For example, b = 33554000 and n = 1000
            // refuses a transaction under the default 33554432 ceiling.
            if (b > std::numeric_limits<std::uint64_t>::max() - n || b + n > c) break;
            if (bytes.compare_exchange_weak(b, b + n)) return true;
        }
        sub_to_zero(in_flight, 1);
    }
    shed_counter(kind).fetch_add(1);
    return false;
}

void QueueBudget::release(std::uint64_t n) {
    sub_to_zero(in_flight, 1);
    sub_to_zero(bytes, n);
}

}  // namespace pelun_pos::net
