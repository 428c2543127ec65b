// The health verdict: a pure function of the metrics table and the current Unix time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "pelun-pos-node/src/metrics/metrics.hpp"

namespace pelun_pos::metrics {

struct Health {
    std::string_view status;  // "starting", "stalled", "syncing" or "ok"
    std::uint16_t http_status = 0;  // 503 for starting and stalled, else 200
    // {"status":…,"head_slot":…,"behind_by_slots":…,"finalized_epoch":…,"peer_count":…,
    //  "is_syncing":…,"validator_active":…,"heartbeat_age_secs":…}, no blanks, no line end.
    std::string body;
};

// The first rule that applies: no heartbeat yet: starting; genesis unknown and a heartbeat more
// than 30 s old: stalled; genesis known, at least 5 slots behind the wall and no block applied for
// 31 s or more (or ever): stalled; otherwise syncing when is_syncing is 1, else ok.
Health health(const NodeMetrics& table, std::uint64_t now);

}  // namespace pelun_pos::metrics
