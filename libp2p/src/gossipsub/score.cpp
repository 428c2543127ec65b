/*
 * Keeps per-peer counters and turns them into a gossipsub score when asked. The event calls
 * (graft, prune, deliveries, penalties) only touch peers registered by add_peer and topics listed
 * in the parameters. score() weighs those counters together with the IP-sharing and behaviour
 * terms. remove_peer keeps a peer's stats until its retention time runs out, and decay(), driven
 * by refresh() once per elapsed interval, shrinks counters and drops expired peers; peer_ips_
 * indexes peers by IP and must stay in step with each peer's ip.
 */
#include "libp2p/src/gossipsub/score.hpp"

namespace libp2p::gossipsub {

// Decay intervals are counted from construction, so the first refresh decays only after one full
// interval.
PeerScore::PeerScore(PeerScoreParams params, Clock clock)
    : params_(std::move(params)), clock_(std::move(clock)), last_decay_(clock_()) {}

// Stats are created lazily and only for scored topics, so every key of a peer's topics map is in
// params_.topics; the params_.topics.at calls elsewhere rely on this.
PeerScore::TopicStats* PeerScore::topic_stats(PeerStats& ps, const std::string& topic) {
    if (params_.topics.find(topic) == params_.topics.end()) return nullptr;  // topic not scored
    return &ps.topics.try_emplace(topic).first->second;
}

// Zero outside the mesh, during the activation window after a graft, or once deliveries reach the
// threshold; otherwise e.g. threshold 4 with 1 delivery gives 3, which callers square.
double PeerScore::p3_deficit(const TopicStats& ts, const TopicScoreParams& tp, Millis now) const {
    if (!ts.in_mesh || now - ts.graft_time <= tp.mesh_message_deliveries_activation) return 0;
    if (ts.mesh_message_deliveries >= tp.mesh_message_deliveries_threshold) return 0;
    return tp.mesh_message_deliveries_threshold - ts.mesh_message_deliveries;
}

double PeerScore::score(const PeerId& peer) const {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return 0;
    const PeerStats& ps = it->second;
    const Millis now = clock_();
    double score = 0;
    for (const auto& [topic, ts] : ps.topics) {
        auto tp_it = params_.topics.find(topic);
        if (tp_it == params_.topics.end()) continue;
        const TopicScoreParams& tp = tp_it->second;
        double topic_score = 0;
        if (ts.in_mesh && tp.time_in_mesh_quantum > Millis(0)) {
            // Whole quanta only: 25 s in the mesh with a 10 s quantum gives 2, then capped.
            double p1 = static_cast<double>((now - ts.graft_time) / tp.time_in_mesh_quantum);
            if (p1 > tp.time_in_mesh_cap) p1 = tp.time_in_mesh_cap;
            topic_score += p1 * tp.time_in_mesh_weight;
        }
        topic_score += ts.first_message_deliveries * tp.first_message_deliveries_weight;
        double deficit = p3_deficit(ts, tp, now);
        topic_score += deficit * deficit * tp.mesh_message_deliveries_weight;
        topic_score += ts.mesh_failure_penalty * tp.mesh_failure_penalty_weight;
        topic_score += ts.invalid_message_deliveries * ts.invalid_message_deliveries *
                       tp.invalid_message_deliveries_weight;
        score += topic_score * tp.topic_weight;
    }
    // Only a positive cap applies, and only to the topic part; the IP and behaviour terms are
    // added after it.
    if (params_.topic_score_cap > 0 && score > params_.topic_score_cap) score = params_.topic_score_cap;
    // P5: the application never assigns a score of its own, so it contributes 0.
    if (ps.ip && params_.ip_colocation_factor_whitelist.count(*ps.ip) == 0) {
        auto ip_it = peer_ips_.find(*ps.ip);
        // The count includes this peer itself; e.g. 5 peers on one IP with threshold 2 give a
        // surplus of 3, so 9 times the weight.
        double n = ip_it == peer_ips_.end() ? 0 : static_cast<double>(ip_it->second.size());
        if (n > params_.ip_colocation_factor_threshold) {
            double surplus = n - params_.ip_colocation_factor_threshold;
            score += surplus * surplus * params_.ip_colocation_factor_weight;
        }
    }
    if (ps.behaviour_penalty > params_.behaviour_penalty_threshold) {
        double excess = ps.behaviour_penalty - params_.behaviour_penalty_threshold;
        score += excess * excess * params_.behaviour_penalty_weight;
    }
    return score;
}

void PeerScore::add_peer(const PeerId& peer, std::optional<std::string> ip) {
    // A known peer keeps its counters when it reconnects; it leaves its old IP's set first, and an
    // emptied set is erased so peer_ips_ holds no empty entries.
    PeerStats& ps = peers_.try_emplace(peer).first->second;
    ps.connected = true;
    if (ps.ip) {
        auto it = peer_ips_.find(*ps.ip);
        if (it != peer_ips_.end()) {
            it->second.erase(peer);
            if (it->second.empty()) peer_ips_.erase(it);
        }
    }
    ps.ip = std::move(ip);
    if (ps.ip) peer_ips_[*ps.ip].insert(peer);
}

void PeerScore::remove_peer(const PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    PeerStats& ps = it->second;
    if (ps.ip) {
        auto ip_it = peer_ips_.find(*ps.ip);
        if (ip_it != peer_ips_.end()) {
            ip_it->second.erase(peer);
            if (ip_it->second.empty()) peer_ips_.erase(ip_it);
        }
        ps.ip.reset();
    }
    // Leaving the mesh by disconnect is charged like a prune: each in-mesh topic's delivery
    // deficit is squared into its mesh failure penalty.
    const Millis now = clock_();
    for (auto& [topic, ts] : ps.topics) {
        if (ts.in_mesh) {
            double deficit = p3_deficit(ts, params_.topics.at(topic), now);
            ts.mesh_failure_penalty += deficit * deficit;
        }
        ts.in_mesh = false;
    }
    ps.connected = false;
    // decay() erases the stats once this time has passed while the peer is still disconnected.
    ps.expire = now + params_.retain_score;
}

void PeerScore::graft(const PeerId& peer, const std::string& topic) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    TopicStats* ts = topic_stats(it->second, topic);
    if (!ts) return;
    ts->in_mesh = true;
    // Restarts both the P1 time and the P3 activation window; delivery counters are kept.
    ts->graft_time = clock_();
}

void PeerScore::prune(const PeerId& peer, const std::string& topic) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    TopicStats* ts = topic_stats(it->second, topic);
    if (!ts) return;
    // Computed before in_mesh is cleared; for a topic the peer was not meshed in, the deficit is 0
    // and nothing is added.
    double deficit = p3_deficit(*ts, params_.topics.at(topic), clock_());
    ts->mesh_failure_penalty += deficit * deficit;
    ts->in_mesh = false;
}

void PeerScore::first_delivery(const PeerId& peer, const std::string& topic) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    TopicStats* ts = topic_stats(it->second, topic);
    if (!ts) return;
    const TopicScoreParams& tp = params_.topics.at(topic);
    // Counts toward P2 always and toward P3 only while in the mesh, each clamped to its cap.
    ts->first_message_deliveries += 1;
    if (ts->first_message_deliveries > tp.first_message_deliveries_cap)
        ts->first_message_deliveries = tp.first_message_deliveries_cap;
    if (ts->in_mesh) {
        ts->mesh_message_deliveries += 1;
        if (ts->mesh_message_deliveries > tp.mesh_message_deliveries_cap)
            ts->mesh_message_deliveries = tp.mesh_message_deliveries_cap;
    }
}

void PeerScore::near_first_delivery(const PeerId& peer, const std::string& topic) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    TopicStats* ts = topic_stats(it->second, topic);
    if (!ts || !ts->in_mesh) return;
    const TopicScoreParams& tp = params_.topics.at(topic);
    ts->mesh_message_deliveries += 1;
    if (ts->mesh_message_deliveries > tp.mesh_message_deliveries_cap)
        ts->mesh_message_deliveries = tp.mesh_message_deliveries_cap;
}

void PeerScore::invalid_delivery(const PeerId& peer, const std::string& topic) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    TopicStats* ts = topic_stats(it->second, topic);
    if (!ts) return;
    // Unlike the delivery counters this one has no cap, and score() squares it.
    ts->invalid_message_deliveries += 1;
}

void PeerScore::add_penalty(const PeerId& peer, double count) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    it->second.behaviour_penalty += count;
}

void PeerScore::decay() {
    const Millis now = clock_();
    const double to_zero = params_.decay_to_zero;
    // Anything that falls below decay_to_zero snaps to 0, so counters do not linger as tiny
    // remainders.
    auto decay_one = [to_zero](double& v, double factor) {
        v *= factor;
        if (v < to_zero) v = 0;
    };
    for (auto it = peers_.begin(); it != peers_.end();) {
        PeerStats& ps = it->second;
        // Expired disconnected peers are removed without decaying; remove_peer already took them
        // out of peer_ips_.
        if (!ps.connected && now >= ps.expire) {
            it = peers_.erase(it);
            continue;
        }
        for (auto& [topic, ts] : ps.topics) {
            const TopicScoreParams& tp = params_.topics.at(topic);
            decay_one(ts.first_message_deliveries, tp.first_message_deliveries_decay);
            decay_one(ts.mesh_message_deliveries, tp.mesh_message_deliveries_decay);
            decay_one(ts.mesh_failure_penalty, tp.mesh_failure_penalty_decay);
            decay_one(ts.invalid_message_deliveries, tp.invalid_message_deliveries_decay);
        }
        decay_one(ps.behaviour_penalty, params_.behaviour_penalty_decay);
        ++it;
    }
}

void PeerScore::refresh() {
    const Millis now = clock_();
    // Steps last_decay_ by whole intervals so the remainder carries over: 3.5 intervals since the
    // last decay run decay() three times and leave half an interval.
    while (now - last_decay_ >= params_.decay_interval) {
        last_decay_ += params_.decay_interval;
        decay();
    }
}

}  // namespace libp2p::gossipsub
