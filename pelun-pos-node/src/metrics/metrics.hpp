// The process-wide metrics table: atomic u64 slots written by the engine and the transports and
// read by the metrics threads, and the two readings of the world it takes (wall time, free space).
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelun_pos::metrics {

using Slot = std::atomic<std::uint64_t>;

// The slots in their fixed order; each field bears its metric's name without "pelun_pos_".
// genesis_unix and slot_secs are inputs of the health verdict and are never exported.
struct NodeMetrics {
    Slot process_starts_total{0};                 // 0, counter
    Slot store_append_failures_total{0};          // 1, counter
    Slot validator_not_started_total{0};          // 2, counter
    Slot finality_stalls_total{0};                // 3, counter
    Slot blocks_applied_total{0};                 // 4, counter
    Slot blocks_rejected_total{0};                // 5, counter
    Slot equivocations_observed_total{0};         // 6, counter
    Slot finality_rewinds_refused_total{0};       // 7, counter (copied)
    Slot head_slot{0};                            // 8, gauge
    Slot wall_slot{0};                            // 9, gauge
    Slot behind_by_slots{0};                      // 10, gauge
    Slot finalized_epoch{0};                      // 11, gauge
    Slot justified_epoch{0};                      // 12, gauge
    Slot peer_count{0};                           // 13, gauge
    Slot peer_count_devnet{0};                    // 14, gauge
    Slot peer_count_p2p{0};                       // 15, gauge
    Slot mempool_size{0};                         // 16, gauge
    Slot is_syncing{0};                           // 17, gauge
    Slot validator_active{0};                     // 18, gauge
    Slot last_finality_advance_unix{0};           // 19, gauge
    Slot heartbeat_unix{0};                       // 20, gauge
    Slot data_dir_fs_free_bytes{0};               // 21, gauge
    Slot process_start_unix{0};                   // 22, gauge
    Slot last_applied_unix{0};                    // 23, gauge
    Slot genesis_unix{0};                         // 24, gauge, not exported
    Slot slot_secs{0};                            // 25, gauge, not exported
    Slot keystore_sealed{0};                      // 26, gauge
    Slot blocks_parked{0};                        // 27, gauge
    Slot net_queue_inflight{0};                   // 28, gauge
    Slot net_queue_bytes{0};                      // 29, gauge
    Slot net_shed_blocks_total{0};                // 30, counter (copied)
    Slot net_shed_attestations_total{0};          // 31, counter (copied)
    Slot net_shed_transactions_total{0};          // 32, counter (copied)

    static constexpr std::size_t SLOTS = 33;
    // The slots in slot order.
    std::array<const Slot*, SLOTS> slots() const;

    // The Prometheus text page: for each exported slot in slot order a "# HELP" line, a "# TYPE"
    // line and the value line, each slot loaded on its own.
    std::string render() const;
};

// The one table of the process.
extern NodeMetrics NODE;

// Raises a counter by one (stopping at u64::MAX).
void raise(Slot& counter);
// Overwrites a gauge, or a counter the engine keeps itself.
inline void store(Slot& gauge, std::uint64_t value) { gauge.store(value, std::memory_order_relaxed); }

// Whole seconds of the wall clock since 1970-01-01T00:00:00Z; 0 before it.
std::uint64_t now_unix();
// Bytes available to unprivileged users on the file system holding path (available blocks times
// fragment size, u64::MAX when the product does not fit); 0 when the path holds a zero byte or
// the query fails.
std::uint64_t fs_free_bytes(const std::string& path);

// Lets a failed block-log append raise store_append_failures_total. Idempotent.
void install_store_hook();

}  // namespace pelun_pos::metrics
