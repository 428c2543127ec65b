// Test helpers for the gossipsub router: a manual clock, a recording sink, scripted-peer RPCs
// and a simulated network of routers that passes encoded RPCs between them.
#pragma once
#include <sodium.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/gossipsub/router.hpp"
#include "libp2p/src/gossipsub/signing.hpp"

namespace gs = libp2p::gossipsub;
namespace pb = libp2p::pb;
using gs::Millis;
using namespace std::chrono_literals;

// The time sits behind a shared_ptr, so every clock function given to a router, and every copy of
// the clock, sees each advance.
struct ManualClock {
    std::shared_ptr<Millis> t = std::make_shared<Millis>(Millis(1'000'000));
    gs::Router::Clock fn() const {
        auto p = t;
        return [p] { return *p; };
    }
    // const because it changes the shared time, not the pointer.
    void advance(Millis d) const { *t += d; }
    Millis now() const { return *t; }
};

// Message id for tests: the first 16 bytes of SHA-256 of the data (the node passes SHA3-256).
inline gs::MessageIdFn test_message_id() {
    return [](const pb::Message& m) {
        unsigned char h[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(m.data().data()), m.data().size());
        // Only the data is hashed, so two messages with equal data get the same id whatever their
        // author, topic or seqno.
        return pelun::Bytes(h, h + 16);
    };
}

// The key depends only on n, so the same n always gives the same key and peer. n is cast to a
// byte, so n and n + 256 give the same key.
inline libp2p::Ed25519Keypair test_key(int n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(static_cast<std::uint8_t>(n));
    seed[0] = 0xA5;
    return libp2p::Ed25519Keypair::from_seed(pelun::ByteView(seed.data(), seed.size()));
}
inline libp2p::PeerId peer_of(const libp2p::Ed25519Keypair& k) { return libp2p::PeerId::from_public_key(k.public_key()); }
inline libp2p::PeerId test_peer(int n) { return peer_of(test_key(n)); }

inline pelun::Bytes bytes_of(const std::string& s) { return pelun::Bytes(s.begin(), s.end()); }
inline std::string str_of(const pelun::Bytes& b) { return std::string(b.begin(), b.end()); }
// Gives the peer's raw id bytes as a string, the form rpc_prune puts in peer-exchange entries.
inline std::string str_of(const libp2p::PeerId& p) { return str_of(p.bytes()); }

inline gs::GossipsubConfig test_config() { return gs::g4::config(test_message_id()); }

// Records what the router sends instead of sending it, with sets that make sends to chosen peers
// fail.
struct RecordingSink : gs::RouterSink {
    std::vector<std::pair<libp2p::PeerId, pb::RPC>> sent;
    std::vector<bool> replies;  // for each of `sent`: it came as a reply to its peer's control
    std::vector<gs::Delivery> delivered;
    std::vector<std::pair<libp2p::PeerId, pelun::Bytes>> dialled;
    std::set<libp2p::PeerId> full;
    std::set<libp2p::PeerId> no_room_for_replies;  // replies to these peers are not queued
    bool send(const libp2p::PeerId& peer, pb::RPC rpc) override { return record(peer, std::move(rpc), false); }
    // A reply to a peer in no_room_for_replies is refused before anything is recorded; other
    // replies are materialised and recorded like sends.
    bool send_reply(const libp2p::PeerId& peer, const gs::OutRpc& rpc) override {
        return !no_room_for_replies.count(peer) && record(peer, rpc.materialise(), true);
    }
    bool record(const libp2p::PeerId& peer, pb::RPC rpc, bool reply) {
        // Every send and reply to a peer in full returns false, and nothing is recorded.
        if (full.count(peer)) return false;
        sent.emplace_back(peer, std::move(rpc));
        // replies grows together with sent, so the two stay index-aligned.
        replies.push_back(reply);
        return true;
    }
    void deliver(const gs::Delivery& d) override { delivered.push_back(d); }
    std::size_t waiting_told = 0;  // delivery_waiting() calls (kept deliveries)
    void delivery_waiting() override { ++waiting_told; }
    void connect(const libp2p::PeerId& peer, const pelun::Bytes& rec) override { dialled.emplace_back(peer, rec); }

    // Returns the RPCs sent to the peer, in send order.
    std::vector<pb::RPC> to(const libp2p::PeerId& peer) const {
        std::vector<pb::RPC> out;
        for (const auto& [p, r] : sent)
            if (p == peer) out.push_back(r);
        return out;
    }
    // Every message sent to the peer, across RPCs.
    std::vector<pb::Message> messages_to(const libp2p::PeerId& peer) const {
        std::vector<pb::Message> out;
        for (const auto& r : to(peer))
            for (const auto& m : r.publish()) out.push_back(m);
        return out;
    }
    template <class F>
    std::vector<pb::RPC> control_to(const libp2p::PeerId& peer, F has) const {
        std::vector<pb::RPC> out;
        for (const auto& r : to(peer))
            if (r.has_control() && has(r.control())) out.push_back(r);
        return out;
    }
    // Clears only the records; full, no_room_for_replies and waiting_told are kept.
    void clear() {
        sent.clear();
        replies.clear();
        delivered.clear();
        dialled.clear();
    }
};

// Scripted-peer RPCs.
inline pb::RPC rpc_subscribe(const std::string& topic, bool on = true) {
    pb::RPC r;
    auto* s = r.add_subscriptions();
    s->set_subscribe(on);
    s->set_topicid(topic);
    return r;
}
inline pb::RPC rpc_graft(const std::string& topic) {
    pb::RPC r;
    r.mutable_control()->add_graft()->set_topicid(topic);
    return r;
}
inline pb::RPC rpc_prune(const std::string& topic, std::optional<std::uint64_t> backoff,
                         const std::vector<libp2p::PeerId>& px = {}) {
    pb::RPC r;
    auto* p = r.mutable_control()->add_prune();
    p->set_topicid(topic);
    // Without a backoff the field stays unset; px peers are added by their raw id bytes.
    if (backoff) p->set_backoff(*backoff);
    for (const auto& id : px) p->add_peers()->set_peerid(str_of(id));
    return r;
}
inline pb::RPC rpc_ihave(const std::string& topic, const std::vector<gs::MessageId>& ids) {
    pb::RPC r;
    auto* ih = r.mutable_control()->add_ihave();
    ih->set_topicid(topic);
    for (const auto& id : ids) ih->add_messageids(str_of(id));
    return r;
}
inline pb::RPC rpc_iwant(const std::vector<gs::MessageId>& ids) {
    pb::RPC r;
    auto* iw = r.mutable_control()->add_iwant();
    for (const auto& id : ids) iw->add_messageids(str_of(id));
    return r;
}
inline pb::RPC rpc_publish(const pb::Message& m) {
    pb::RPC r;
    *r.add_publish() = m;
    return r;
}
inline pb::Message signed_msg(int author, const std::string& topic, const std::string& data, std::uint64_t seqno = 1) {
    // Signed with test_key(author), so the sender's peer id is test_peer(author).
    return gs::make_signed_message(test_key(author), topic, bytes_of(data), seqno);
}
// Uses the same id function as routers built from test_config.
inline gs::MessageId id_of(const pb::Message& m) { return test_message_id()(m); }

inline bool has_graft(const pb::ControlMessage& c, const std::string& topic) {
    for (const auto& g : c.graft())
        if (g.topicid() == topic) return true;
    return false;
}
inline bool has_prune(const pb::ControlMessage& c, const std::string& topic) {
    for (const auto& p : c.prune())
        if (p.topicid() == topic) return true;
    return false;
}

// A network of routers; RPCs travel encoded, in order, until the network is quiet.
class SimNet {
public:
    struct Node;
    struct NodeSink : gs::RouterSink {
        SimNet* net;
        std::size_t index;
        // Sends are serialised onto the shared wire and never fail here; they arrive only when run
        // is called.
        bool send(const libp2p::PeerId& peer, pb::RPC rpc) override {
            net->wire_.emplace_back(index, peer, rpc.SerializeAsString());
            return true;
        }
        void deliver(const gs::Delivery& d) override;
    };
    struct Node {
        libp2p::PeerId id;
        NodeSink sink;
        std::unique_ptr<gs::Router> router;
        // Verdict given at once; none leaves the message waiting.
        std::function<std::optional<gs::ValidationResult>(const gs::Delivery&)> validator =
            [](const gs::Delivery&) { return gs::ValidationResult::Accept; };
        std::vector<gs::Delivery> delivered;
    };

    explicit SimNet(std::size_t n, bool scoring = true, gs::GossipsubConfig cfg = test_config()) {
        for (std::size_t i = 0; i < n; ++i) {
            auto node = std::make_unique<Node>();
            node->sink.net = this;
            node->sink.index = i;
            // Node i uses test_key(100 + i), so node ids differ from test_peer(n) for n from 0 to
            // 99.
            libp2p::Ed25519Keypair key = test_key(static_cast<int>(100 + i));
            node->id = peer_of(key);
            // Each node is heap-allocated, so the sink address passed here stays valid as nodes
            // grows.
            node->router = std::make_unique<gs::Router>(cfg, key, node->sink, clock.fn(), 1000 + i, 1);
            if (scoring) node->router->install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds());
            by_id_[node->id] = i;
            nodes.push_back(std::move(node));
        }
    }
    gs::Router& r(std::size_t i) { return *nodes[i]->router; }
    const libp2p::PeerId& id(std::size_t i) const { return nodes[i]->id; }

    void connect(std::size_t a, std::size_t b) {
        // Clearing cut_ first lets a reconnected pair carry traffic again. Each side sees the
        // other at 10.0.0.<index>. a is added with true and b with false as add_peer's third
        // argument. run then delivers whatever the routers sent on connecting.
        cut_.erase({a, b});
        cut_.erase({b, a});
        nodes[a]->router->add_peer(id(b), gs::Protocol::V1_1, true, "10.0.0." + std::to_string(b));
        nodes[b]->router->add_peer(id(a), gs::Protocol::V1_1, false, "10.0.0." + std::to_string(a));
        run();
    }
    void disconnect(std::size_t a, std::size_t b) {
        nodes[a]->router->remove_peer(id(b));
        nodes[b]->router->remove_peer(id(a));
        // The cut also drops RPCs between the two that are still on the wire, as run checks.
        cut_.insert({a, b});
        cut_.insert({b, a});
    }
    void run() {
        // Runs until both queues are empty, capped at 200000 steps so an endless exchange cannot
        // hang a test.
        for (int steps = 0; steps < 200000 && (!wire_.empty() || !verdicts_.empty()); ++steps) {
            // Verdicts are handled before wire RPCs, so a router gets a validation result before
            // the next RPC it handles.
            if (!verdicts_.empty()) {
                auto [i, d, v] = verdicts_.front();
                verdicts_.pop_front();
                nodes[i]->router->report_validation(d.message_id, d.propagation_source, v);
                continue;
            }
            auto [from, to, bytes] = wire_.front();
            wire_.pop_front();
            auto it = by_id_.find(to);
            // RPCs to unknown peers or across a cut pair are dropped.
            if (it == by_id_.end() || cut_.count({from, it->second})) continue;
            ++rpcs_delivered;
            // For these nodes the publish entries are counted and stripped, and the rest of the
            // RPC, control included, still arrives.
            if (drop_messages_to.count(it->second)) {
                pb::RPC rpc;
                rpc.ParseFromString(bytes);
                dropped_messages += static_cast<std::size_t>(rpc.publish_size());
                rpc.clear_publish();
                bytes = rpc.SerializeAsString();
            }
            // Handling can queue more RPCs and verdicts, which later steps of this loop take up.
            nodes[it->second]->router->handle_frame(id(from), pelun::view(bytes));
        }
    }
    void heartbeat_all() {
        for (auto& n : nodes) n->router->heartbeat();
        run();
    }
    // Advances time by whole heartbeats, running each.
    void heartbeats(int n) {
        for (int i = 0; i < n; ++i) {
            // Each heartbeat advances the manual clock by one second, then every router beats and
            // the network runs until quiet.
            clock.advance(1000ms);
            heartbeat_all();
        }
    }
    std::size_t index_of(const libp2p::PeerId& p) const { return by_id_.at(p); }

    ManualClock clock;
    std::vector<std::unique_ptr<Node>> nodes;
    std::size_t rpcs_delivered = 0;
    // Nodes whose incoming messages are lost on the wire (control still arrives).
    std::set<std::size_t> drop_messages_to;
    std::size_t dropped_messages = 0;

private:
    friend struct NodeSink;
    std::deque<std::tuple<std::size_t, libp2p::PeerId, std::string>> wire_;
    std::deque<std::tuple<std::size_t, gs::Delivery, gs::ValidationResult>> verdicts_;
    std::map<libp2p::PeerId, std::size_t> by_id_;
    std::set<std::pair<std::size_t, std::size_t>> cut_;
};

inline void SimNet::NodeSink::deliver(const gs::Delivery& d) {
    Node& n = *net->nodes[index];
    n.delivered.push_back(d);
    // The verdict is queued rather than reported here, so run reports it later, outside the
    // router's own call.
    if (auto v = n.validator(d)) net->verdicts_.emplace_back(index, d, *v);
}
