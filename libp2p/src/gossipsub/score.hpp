// Gossipsub v1.1 peer scoring: per-topic counters (P1 time in mesh, P2 first deliveries, P3/P3b
// mesh deliveries, P4 invalid deliveries), IP colocation (P6), behaviour penalty (P7), periodic
// decay and score retention after a disconnect.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libp2p/src/gossipsub/config.hpp"
#include "libp2p/src/peer_id.hpp"

namespace libp2p::gossipsub {

class PeerScore {
public:
    using Clock = std::function<Millis()>;
    PeerScore(PeerScoreParams params, Clock clock);

    // Score of a peer; 0 for one never seen.
    double score(const PeerId& peer) const;

    void add_peer(const PeerId& peer, std::optional<std::string> ip);
    // The peer's last connection closed: its counters are kept for retain_score.
    void remove_peer(const PeerId& peer);
    void graft(const PeerId& peer, const std::string& topic);
    void prune(const PeerId& peer, const std::string& topic);

    // The peer delivered the first copy of a message that the application accepted.
    void first_delivery(const PeerId& peer, const std::string& topic);
    // The peer delivered a copy close enough to the first to count as a mesh delivery.
    void near_first_delivery(const PeerId& peer, const std::string& topic);
    // The peer delivered a message that the application rejected (or that failed signing checks).
    void invalid_delivery(const PeerId& peer, const std::string& topic);
    void add_penalty(const PeerId& peer, double count);

    // Decays every counter once and forgets expired disconnected peers.
    void decay();
    // Calls decay() for each decay interval that has passed since the last one.
    void refresh();

    const PeerScoreParams& params() const { return params_; }

private:
    struct TopicStats {
        bool in_mesh = false;
        Millis graft_time{0};
        double first_message_deliveries = 0;
        double mesh_message_deliveries = 0;
        double mesh_failure_penalty = 0;
        double invalid_message_deliveries = 0;
    };
    struct PeerStats {
        bool connected = true;
        Millis expire{0};
        std::optional<std::string> ip;
        std::map<std::string, TopicStats> topics;
        double behaviour_penalty = 0;
    };
    TopicStats* topic_stats(PeerStats& ps, const std::string& topic);
    double p3_deficit(const TopicStats& ts, const TopicScoreParams& tp, Millis now) const;

    PeerScoreParams params_;
    Clock clock_;
    Millis last_decay_;
    std::map<PeerId, PeerStats> peers_;
    std::map<std::string, std::set<PeerId>> peer_ips_;
};

}  // namespace libp2p::gossipsub
