/*
 * Defines the process's single metrics table and the helpers that feed it: a saturating counter
 * bump, wall-clock seconds, a free-space query and the hook through which the store counts failed
 * appends. These helpers and the renderer use relaxed atomics only, so each slot is consistent on
 * its own but slots are not ordered against one another.
 */
#include "pelun-pos-node/src/metrics/metrics.hpp"

#include <chrono>
#include <limits>
#include <sys/statvfs.h>

#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::metrics {

NodeMetrics NODE;

std::array<const Slot*, NodeMetrics::SLOTS> NodeMetrics::slots() const {
    // The order must match the slot numbers in the field comments and the EXPORTED table, which
    // render indexes by position.
    return {&process_starts_total,
            &store_append_failures_total,
            &validator_not_started_total,
            &finality_stalls_total,
            &blocks_applied_total,
            &blocks_rejected_total,
            &equivocations_observed_total,
            &finality_rewinds_refused_total,
            &head_slot,
            &wall_slot,
            &behind_by_slots,
            &finalized_epoch,
            &justified_epoch,
            &peer_count,
            &peer_count_devnet,
            &peer_count_p2p,
            &mempool_size,
            &is_syncing,
            &validator_active,
            &last_finality_advance_unix,
            &heartbeat_unix,
            &data_dir_fs_free_bytes,
            &process_start_unix,
            &last_applied_unix,
            &genesis_unix,
            &slot_secs,
            &keystore_sealed,
            &blocks_parked,
            &net_queue_inflight,
            &net_queue_bytes,
            &net_shed_blocks_total,
            &net_shed_attestations_total,
            &net_shed_transactions_total};
}

void raise(Slot& counter) {
    std::uint64_t v = counter.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads v and the loop retries; once v reaches u64::MAX the
    // loop stops without writing, so the counter saturates instead of wrapping to 0.
    while (v != std::numeric_limits<std::uint64_t>::max() &&
           !counter.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
    }
}

std::uint64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t fs_free_bytes(const std::string& path) {
    // c_str would cut the path at its first zero byte and query a different path, so such a path
    // returns 0 instead.
    if (path.find('\0') != std::string::npos) return 0;
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                               &bytes)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return bytes;
}

namespace {
void count_append_failure() { raise(NODE.store_append_failures_total); }
}  // namespace

void install_store_hook() { store::set_append_failure_hook(&count_append_failure); }

}  // namespace pelun_pos::metrics
