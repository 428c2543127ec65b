// The metrics page: names, types and HELP texts of the exported slots, and NodeMetrics::render.
#include <array>
#include <string>
#include <string_view>

#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace pelun_pos::metrics {

namespace {

// One exported metric: its full name, whether TYPE says counter or gauge, and the HELP text, which
// is emitted on one line and so must contain no line feed.
struct Exported {
    std::string_view name;  // empty: the slot is not exported
    // Only the "# TYPE" word depends on this; the value line is the same for counters and gauges.
    bool counter = false;
    std::string_view help;
};

// Indexed by slot.
constexpr std::array<Exported, NodeMetrics::SLOTS> EXPORTED = {{
    {"pelun_pos_process_starts_total", true, "Process boots; resets to 1 on every restart, so Prometheus resets() is the restart/OOM-loop alarm"},  // 0
    {"pelun_pos_store_append_failures_total", true, "Block-log/index writes that failed (ENOSPC = disk full); the node exits after the first"},  // 1
    {"pelun_pos_validator_not_started_total", true, "Boots where a keystore was present but the validator could not arm (not in registry / pending activation)"},  // 2
    {"pelun_pos_finality_stalls_total", true, "Transitions into a finality stall (finalized epoch stopped advancing against the wall clock)"},  // 3
    {"pelun_pos_blocks_applied_total", true, "Blocks applied to the canonical chain, replay included"},  // 4
    {"pelun_pos_blocks_rejected_total", true, "Blocks rejected by validation"},  // 5
    {"pelun_pos_equivocations_observed_total", true, "Equivocations captured by the gossip pool (two attestations, one validator, one slot)"},  // 6
    {"pelun_pos_finality_rewinds_refused_total", true, "Reorgs refused because they would cut canonical history below this node's finality latch (R3 M-1)"},  // 7
    {"pelun_pos_head_slot", false, "Slot of the committed head"},  // 8
    {"pelun_pos_wall_slot", false, "Slot the wall clock says it is"},  // 9
    {"pelun_pos_behind_by_slots", false, "wall_slot minus head_slot; 0-1 on a healthy node"},  // 10
    {"pelun_pos_finalized_epoch", false, "Committed finalized epoch"},  // 11
    {"pelun_pos_justified_epoch", false, "Committed justified epoch"},  // 12
    {"pelun_pos_peer_count", false, "Connected peers across live transports"},  // 13
    {"pelun_pos_peer_count_devnet", false, "Connected peers on the devnet transport (0 if not running)"},  // 14
    {"pelun_pos_peer_count_p2p", false, "Connected peers on the production libp2p transport (0 if not running)"},  // 15
    {"pelun_pos_mempool_size", false, "Mempool entries"},  // 16
    {"pelun_pos_is_syncing", false, "1 while behind and requesting blocks, else 0"},  // 17
    {"pelun_pos_validator_active", false, "1 when this node performs validator duties, 0 on an observer or unarmed validator"},  // 18
    {"pelun_pos_last_finality_advance_unix", false, "Unix seconds when the finalized epoch last advanced"},  // 19
    {"pelun_pos_heartbeat_unix", false, "Unix seconds of the slot loop's latest turn; 0 during boot/replay"},  // 20
    {"pelun_pos_data_dir_fs_free_bytes", false, "Free bytes on the filesystem holding the data dir"},  // 21
    {"pelun_pos_process_start_unix", false, "Unix seconds the process started"},  // 22
    {"pelun_pos_last_applied_unix", false, "Unix seconds a block was last applied to the canonical chain (R3 M-5 slot-progress signal)"},  // 23
    {},  // 24, not exported
    {},  // 25, not exported
    {"pelun_pos_keystore_sealed", false, "1 if the on-disk keystore is sealed (PNSKKEY2), 0 if plaintext or absent"},  // 26
    {"pelun_pos_blocks_parked", false, "Blocks parked rather than admitted: orphans plus finality-latch-refused branches (R3 M-1)"},  // 27
    {"pelun_pos_net_queue_inflight", false, "Network events reserved in the engine queue budget and not yet handled (cap 4096; audit 2026-09-07 O06)"},  // 28
    {"pelun_pos_net_queue_bytes", false, "Bytes reserved in the engine queue budget and not yet handled (cap 64 MiB; audit 2026-09-07 O06)"},  // 29
    {"pelun_pos_net_shed_blocks_total", true, "Blocks shed at queue admission because the budget was full (recoverable: the sync pump asks again)"},  // 30
    {"pelun_pos_net_shed_attestations_total", true, "Attestations shed at queue admission because the budget was full (recoverable: re-gossiped)"},  // 31
    {"pelun_pos_net_shed_transactions_total", true, "Transactions shed at queue admission because the budget was full (recoverable: re-broadcast); shed first by policy"},  // 32
}};

}  // namespace

// Steps through the slot pointers and EXPORTED together by index, so both must list slots in the
// same order; entries with an empty name, slots 24 and 25, are skipped. EXPORTED has exactly SLOTS
// elements, so extra initializers fail to compile, while missing trailing ones become empty
// entries and silently drop those slots from the page.
std::string NodeMetrics::render() const {
    std::string page;
    // 4096 is only a starting capacity; the page grows beyond it as needed.
    page.reserve(4096);
    const auto table = slots();
    for (std::size_t i = 0; i < SLOTS; ++i) {
        const Exported& e = EXPORTED[i];
        if (e.name.empty()) continue;
        // Each exported slot yields three lines; slot 8 holding 42 gives "# HELP
        // pelun_pos_head_slot Slot of the committed head", "# TYPE pelun_pos_head_slot gauge" and
        // "pelun_pos_head_slot 42", each ending in a line feed.
        page.append("# HELP ").append(e.name).append(" ").append(e.help).append("\n");
        page.append("# TYPE ").append(e.name).append(e.counter ? " counter\n" : " gauge\n");
        // Relaxed loads impose no order between slots, so on one page a counter and a related
        // gauge may disagree by one update.
        page.append(e.name).append(" ").append(std::to_string(table[i]->load(std::memory_order_relaxed))).append("\n");
    }
    return page;
}

}  // namespace pelun_pos::metrics
