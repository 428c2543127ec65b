/*
 * Checks router settings, score parameters and thresholds before use. Each validate returns the
 * text of the first rule broken, or nullopt when all rules hold. Checks run in a fixed order and
 * stop at the first failure, so a caller sees one problem at a time. Topic checks sit under a
 * nonzero weight, so a component with zero weight may leave its decay, cap and window at their
 * zero defaults.
 */
#include "libp2p/src/gossipsub/config.hpp"

namespace libp2p::gossipsub {

namespace {
// Open interval: a decay of exactly 0 or 1 is refused, and so is NaN, since both comparisons are
// then false.
bool unit_open(double x) { return x > 0.0 && x < 1.0; }
}  // namespace

std::optional<std::string> validate(const TopicScoreParams& p) {
    if (p.topic_weight < 0) return "invalid topic weight; must be >= 0";
    // P1 is checked only when it is on; its weight, quantum and cap must then all be above zero.
    if (p.time_in_mesh_weight != 0) {
        if (p.time_in_mesh_weight < 0) return "invalid time in mesh weight; must be positive";
        if (p.time_in_mesh_quantum <= Millis(0)) return "invalid time in mesh quantum; must be positive";
        if (p.time_in_mesh_cap <= 0) return "invalid time in mesh cap; must be positive";
    }
    if (p.first_message_deliveries_weight != 0) {
        if (p.first_message_deliveries_weight < 0)
            return "invalid first message deliveries weight; must be positive";
        if (!unit_open(p.first_message_deliveries_decay))
            return "invalid first message deliveries decay; must be between 0 and 1";
        if (p.first_message_deliveries_cap <= 0) return "invalid first message deliveries cap; must be positive";
    }
    // P3 is a penalty, so a nonzero weight must be negative, and the cap must reach the threshold;
    // for example, threshold 5 with cap 4 is refused.
    if (p.mesh_message_deliveries_weight != 0) {
        if (p.mesh_message_deliveries_weight > 0)
            return "invalid mesh message deliveries weight; must be negative";
        if (!unit_open(p.mesh_message_deliveries_decay))
            return "invalid mesh message deliveries decay; must be between 0 and 1";
        if (p.mesh_message_deliveries_cap <= 0) return "invalid mesh message deliveries cap; must be positive";
        if (p.mesh_message_deliveries_threshold <= 0)
            return "invalid mesh message deliveries threshold; must be positive";
        if (p.mesh_message_deliveries_cap < p.mesh_message_deliveries_threshold)
            return "invalid mesh message deliveries cap; must be >= threshold";
        if (p.mesh_message_deliveries_window < Millis(0))
            return "invalid mesh message deliveries window; must be non-negative";
        if (p.mesh_message_deliveries_activation < Millis(1000))
            return "invalid mesh message deliveries activation; must be at least 1s";
    }
    if (p.mesh_failure_penalty_weight != 0) {
        if (p.mesh_failure_penalty_weight > 0) return "invalid mesh failure penalty weight; must be negative";
        if (!unit_open(p.mesh_failure_penalty_decay))
            return "invalid mesh failure penalty decay; must be between 0 and 1";
    }
    if (p.invalid_message_deliveries_weight != 0) {
        if (p.invalid_message_deliveries_weight > 0)
            return "invalid invalid message deliveries weight; must be negative";
        if (!unit_open(p.invalid_message_deliveries_decay))
            return "invalid invalid message deliveries decay; must be between 0 and 1";
    }
    return std::nullopt;
}

std::optional<std::string> validate(const PeerScoreParams& p) {
    // Topics are visited in the map's key order, so when several topics are bad the alphabetically
    // first one is named, prefixed as "topic <name>: ".
    for (const auto& [topic, tp] : p.topics) {
        if (auto e = validate(tp)) return "topic " + topic + ": " + *e;
    }
    if (p.topic_score_cap < 0) return "invalid topic score cap; must be positive (or 0 for no cap)";
    if (p.app_specific_weight < 0) return "invalid application specific weight; must be >= 0";
    if (p.ip_colocation_factor_weight > 0) return "invalid IP colocation factor weight; must be negative (or 0 to disable)";
    // The threshold matters only when colocation carries a weight; with weight 0 any threshold
    // passes.
    if (p.ip_colocation_factor_weight != 0 && p.ip_colocation_factor_threshold < 1)
        return "invalid IP colocation factor threshold; must be at least 1";
    if (p.behaviour_penalty_weight > 0) return "invalid behaviour penalty weight; must be negative (or 0 to disable)";
    if (p.behaviour_penalty_weight != 0 && !unit_open(p.behaviour_penalty_decay))
        return "invalid behaviour penalty decay; must be between 0 and 1";
    if (p.behaviour_penalty_threshold < 0) return "invalid behaviour penalty threshold; must be >= 0";
    // These are checked whatever the weights are, so the defaults of 1000 ms and 0.01 must
    // themselves stay valid.
    if (p.decay_interval < Millis(1000)) return "invalid decay interval; must be at least 1s";
    if (!unit_open(p.decay_to_zero)) return "invalid decay to zero; must be between 0 and 1";
    if (p.retain_score < Millis(0)) return "invalid retain score; must be non-negative";
    return std::nullopt;
}

std::optional<std::string> validate(const PeerScoreThresholds& t) {
    if (t.gossip_threshold > 0) return "invalid gossip threshold; it must be <= 0";
    // Together with the next check this enforces graylist <= publish <= gossip <= 0; for example,
    // gossip -100 with publish -50 fails here.
    if (t.publish_threshold > 0 || t.publish_threshold > t.gossip_threshold)
        return "invalid publish threshold; it must be <= 0 and <= gossip threshold";
    if (t.graylist_threshold > 0 || t.graylist_threshold > t.publish_threshold)
        return "invalid graylist threshold; it must be <= 0 and <= publish threshold";
    if (t.accept_px_threshold < 0) return "invalid accept PX threshold; it must be >= 0";
    if (t.opportunistic_graft_threshold < 0) return "invalid opportunistic grafting threshold; it must be >= 0";
    return std::nullopt;
}

std::optional<std::string> validate(const GossipsubConfig& c) {
    if (!c.message_id_fn) return "message id function missing";
    if (c.protocol_v11.empty() || c.protocol_v10.empty()) return "protocol id missing";
    if (!(c.d_lo <= c.d && c.d <= c.d_hi)) return "mesh degree must satisfy d_lo <= d <= d_hi";
    // With the defaults d=6, d_lo=5, d_out=2, both parts pass: 2 < 5 and 2 <= 6/2 = 3. With d=5
    // and d_out=3 it fails, since 5/2 rounds down to 2.
    if (c.d_out >= c.d_lo || c.d_out > c.d / 2) return "d_out must be below d_lo and at most d/2";
    if (c.d_score > c.d) return "d_score must not exceed d";
    // This also means a MessageCache built from a validated config has at least one window for put
    // to use.
    if (c.history_gossip == 0 || c.history_gossip > c.history_length)
        return "history_gossip must be between 1 and history_length";
    if (c.heartbeat_interval <= Millis(0)) return "heartbeat interval must be positive";
    if (c.seen_ttl <= Millis(0)) return "duplicate cache time must be positive";
    if (c.max_transmit_size < 64) return "max transmit size too small";
    // Written as a negated range so that a NaN factor fails.
    if (!(c.gossip_factor >= 0.0 && c.gossip_factor <= 1.0)) return "gossip factor must be within [0, 1]";
    return std::nullopt;
}

}  // namespace libp2p::gossipsub
