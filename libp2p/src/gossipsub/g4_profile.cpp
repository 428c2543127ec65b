/*
 * Builds the pelun-g4 router configuration, score parameters and thresholds as plain values on top
 * of the router defaults. config fills in protocol ids, sizes, timings, followed topics and the id
 * function. score_params gives each of the three topics the same P1, P2 and P4 shape, each with
 * its own topic and invalid-delivery weights. Given a non-empty id function, every value here
 * passes validate.
 */
#include "libp2p/src/gossipsub/g4_profile.hpp"

namespace libp2p::gossipsub::g4 {

GossipsubConfig config(MessageIdFn message_id) {
    GossipsubConfig c;
    c.protocol_v11 = kProtocolV11;
    c.protocol_v10 = kProtocolV10;
    c.heartbeat_interval = 1000ms;
    c.max_transmit_size = kMaxTransmitSize;
    c.seen_ttl = 30s;
    c.followed_topics = {kBlocksTopic, kAttestationsTopic, kTxsTopic};
    // An empty function here makes validate refuse the config.
    c.message_id_fn = std::move(message_id);
    c.message_id_size = kMessageIdSize;
    return c;
}

namespace {
TopicScoreParams topic(double weight, double invalid_weight) {
    TopicScoreParams t;
    t.topic_weight = weight;
    t.time_in_mesh_weight = 0.1;
    t.time_in_mesh_quantum = 1000ms;
    t.time_in_mesh_cap = 100;
    t.first_message_deliveries_weight = 1.0;
    t.first_message_deliveries_decay = 0.97;
    t.first_message_deliveries_cap = 100;
    // P3 and P3b are off: weight, decay, cap, threshold, window and activation all zero.
    t.invalid_message_deliveries_weight = invalid_weight;
    t.invalid_message_deliveries_decay = 0.5;
    return t;
}
}  // namespace

PeerScoreParams score_params(bool behind_proxy) {
    PeerScoreParams p;
    p.topics.emplace(kBlocksTopic, topic(0.5, -100.0));
    p.topics.emplace(kAttestationsTopic, topic(0.4, -100.0));
    p.topics.emplace(kTxsTopic, topic(0.3, -50.0));
    p.topic_score_cap = 3600;
    p.app_specific_weight = 1.0;
    // A zero weight turns colocation off, and validate then skips the threshold check.
    p.ip_colocation_factor_weight = behind_proxy ? 0.0 : -50.0;
    p.ip_colocation_factor_threshold = 3;
    p.behaviour_penalty_weight = -10.0;
    p.behaviour_penalty_threshold = 0.0;
    p.behaviour_penalty_decay = 0.2;
    p.decay_interval = 60s;
    p.decay_to_zero = 0.01;
    p.retain_score = 3600s;
    return p;
}

PeerScoreThresholds score_thresholds() {
    PeerScoreThresholds t;
    // Ordered graylist -400 <= publish -200 <= gossip -100 <= 0, as validate requires.
    t.gossip_threshold = -100.0;
    t.publish_threshold = -200.0;
    t.graylist_threshold = -400.0;
    t.accept_px_threshold = 10.0;
    t.opportunistic_graft_threshold = 5.0;
    return t;
}

}  // namespace libp2p::gossipsub::g4
