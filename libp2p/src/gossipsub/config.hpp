// Gossipsub router settings, peer-score parameters and thresholds.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "libp2p/proto/rpc.pb.h"

namespace libp2p::gossipsub {

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Message id of a received or published message.
using MessageIdFn = std::function<pelun::Bytes(const pb::Message&)>;

// The two protocol versions a peer may speak with us.
enum class Protocol { V1_0, V1_1 };

struct GossipsubConfig {
    // Protocol ids we offer, preferred first: [0] speaks v1.1, [1] v1.0.
    std::string protocol_v11 = "/meshsub/1.1.0";
    std::string protocol_v10 = "/meshsub/1.0.0";

    // Mesh degree: target, low and high water marks, outbound quota, gossip degree, kept by score.
    std::size_t d = 6;
    std::size_t d_lo = 5;
    std::size_t d_hi = 12;
    std::size_t d_out = 2;
    std::size_t d_lazy = 6;
    std::size_t d_score = 4;
    double gossip_factor = 0.25;

    Millis heartbeat_interval = 1000ms;
    std::size_t history_length = 5;  // message cache windows (heartbeats)
    std::size_t history_gossip = 3;  // windows advertised in IHAVE
    Millis fanout_ttl = 60s;
    Millis prune_backoff = 60s;
    Millis unsubscribe_backoff = 10s;
    Millis backoff_slack = 1000ms;     // a backoff is cleared this long after it ends
    Millis graft_flood_threshold = 10s;  // GRAFT this soon after our PRUNE costs a second penalty
    Millis seen_ttl = 120s;              // duplicate cache time

    std::size_t max_transmit_size = 1 << 20;  // encoded RPC, both directions
    // Topics whose subscribers are tracked whether or not we are subscribed (to publish on them,
    // or to join them later with the peers already known). Subscribers of any other topic are
    // tracked only while we are subscribed to it; what peers announce beyond that is not stored.
    std::set<std::string> followed_topics;
    bool flood_publish = true;

    // Spam limits.
    std::size_t max_ihave_length = 5000;   // ids per IHAVE and ids requested from one peer per heartbeat
    std::size_t max_ihave_messages = 10;   // IHAVE RPCs taken from one peer per heartbeat
    std::size_t gossip_retransmission = 3;  // IWANT answers per message and peer
    Millis iwant_followup_time = 3s;        // an IWANT promise must be kept within this time
    std::size_t opportunistic_graft_ticks = 60;
    std::size_t opportunistic_graft_peers = 2;

    // Peer exchange: we never send PX; from peers scoring at or above the accept-PX threshold
    // at most this many offered peers are passed on to be dialled.
    bool do_px = false;
    std::size_t prune_peers = 16;

    MessageIdFn message_id_fn;  // required
    // The length of every id message_id_fn gives, when it has one (0: ids vary in length). An id
    // of any other length in a peer's IHAVE cannot be one of ours: it is not asked for.
    std::size_t message_id_size = 0;
};

struct TopicScoreParams {
    double topic_weight = 0;
    // P1 time in mesh
    double time_in_mesh_weight = 0;
    Millis time_in_mesh_quantum = 1000ms;
    double time_in_mesh_cap = 0;
    // P2 first message deliveries
    double first_message_deliveries_weight = 0;
    double first_message_deliveries_decay = 0;
    double first_message_deliveries_cap = 0;
    // P3 mesh message deliveries
    double mesh_message_deliveries_weight = 0;
    double mesh_message_deliveries_decay = 0;
    double mesh_message_deliveries_cap = 0;
    double mesh_message_deliveries_threshold = 0;
    Millis mesh_message_deliveries_window = 0ms;
    Millis mesh_message_deliveries_activation = 0ms;
    // P3b mesh failure penalty
    double mesh_failure_penalty_weight = 0;
    double mesh_failure_penalty_decay = 0;
    // P4 invalid message deliveries
    double invalid_message_deliveries_weight = 0;
    double invalid_message_deliveries_decay = 0;
};

struct PeerScoreParams {
    std::map<std::string, TopicScoreParams> topics;
    double topic_score_cap = 0;  // 0: no cap
    double app_specific_weight = 0;
    double ip_colocation_factor_weight = 0;
    double ip_colocation_factor_threshold = 1;
    std::set<std::string> ip_colocation_factor_whitelist;
    double behaviour_penalty_weight = 0;
    double behaviour_penalty_threshold = 0;
    double behaviour_penalty_decay = 0;
    Millis decay_interval = 1000ms;
    double decay_to_zero = 0.01;
    Millis retain_score = 0ms;
};

struct PeerScoreThresholds {
    double gossip_threshold = 0;
    double publish_threshold = 0;
    double graylist_threshold = 0;
    double accept_px_threshold = 0;
    double opportunistic_graft_threshold = 0;
};

// Parameter validation; the text names the first offending parameter. Decay and shape checks of
// a component are skipped when its weight is zero.
std::optional<std::string> validate(const TopicScoreParams& p);
std::optional<std::string> validate(const PeerScoreParams& p);
std::optional<std::string> validate(const PeerScoreThresholds& t);
std::optional<std::string> validate(const GossipsubConfig& c);

}  // namespace libp2p::gossipsub
