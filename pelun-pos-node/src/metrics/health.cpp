/*
 * Computes the health verdict from the metrics table and renders it as a one-line JSON body plus
 * its HTTP status. Each slot is loaded separately and relaxed, so the values need not come from a
 * single instant. The body is built by plain concatenation, which works because every status is a
 * fixed word and every other value is a number or true/false.
 */
#include "pelun-pos-node/src/metrics/health.hpp"

#include <algorithm>

namespace pelun_pos::metrics {

namespace {
// Differences floor at 0, so a clock behind the heartbeat or genesis gives an age of 0 instead of
// a wrapped value.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t get(const Slot& s) { return s.load(std::memory_order_relaxed); }
}  // namespace

Health health(const NodeMetrics& m, std::uint64_t now) {
    const std::uint64_t heartbeat = get(m.heartbeat_unix);
    const std::uint64_t genesis = get(m.genesis_unix);
    const std::uint64_t slot_secs = get(m.slot_secs);
    const std::uint64_t head = get(m.head_slot);
    const std::uint64_t last_applied = get(m.last_applied_unix);
    const std::uint64_t syncing = get(m.is_syncing);

    Health h;
    if (heartbeat == 0) {
        h.status = "starting";
    } else if (genesis == 0) {
        if (floored_sub(now, heartbeat) > 30) h.status = "stalled";
    } else {
        // Example: genesis 120 s ago with 12 s slots gives wall slot 10; a head at slot 4 lags by
        // 6, and with no block applied for 31 s the node is stalled. A slot_secs of 0 divides by
        // 1.
        const std::uint64_t wall = floored_sub(now, genesis) / std::max<std::uint64_t>(slot_secs, 1);
        const std::uint64_t lag = floored_sub(wall, head);
        const bool stale = last_applied == 0 || floored_sub(now, last_applied) >= 31;
        if (lag >= 5 && stale) h.status = "stalled";
    }
    if (h.status.empty()) h.status = syncing == 1 ? "syncing" : "ok";
    h.http_status = (h.status == "starting" || h.status == "stalled") ? 503 : 200;

    const auto flag = [](std::uint64_t v) { return v == 1 ? "true" : "false"; };
    h.body = "{\"status\":\"" + std::string(h.status) + "\",\"head_slot\":" + std::to_string(head) +
             ",\"behind_by_slots\":" + std::to_string(get(m.behind_by_slots)) +
             ",\"finalized_epoch\":" + std::to_string(get(m.finalized_epoch)) +
             ",\"peer_count\":" + std::to_string(get(m.peer_count)) + ",\"is_syncing\":" + flag(syncing) +
             ",\"validator_active\":" + flag(get(m.validator_active)) +
             ",\"heartbeat_age_secs\":" + std::to_string(floored_sub(now, heartbeat)) + "}";
    return h;
}

}  // namespace pelun_pos::metrics
