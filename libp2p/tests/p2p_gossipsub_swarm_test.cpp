// Gossipsub over real swarms on 127.0.0.1: three nodes in a line exchange signed messages,
// forwarding waits for the verdict, and a node on other protocol ids exchanges nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "libp2p/src/gossipsub/behaviour.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/tests/p2p_gossipsub_harness.hpp"

namespace {

const std::string kBlocks = gs::g4::kBlocksTopic;

struct GNode {
    std::shared_ptr<libp2p::Swarm> swarm;
    std::shared_ptr<gs::Gossipsub> gossip;
    libp2p::Multiaddr addr;
    std::vector<gs::Delivery> delivered;
    bool auto_accept = true;
};

struct SwarmLine : ::testing::Test {
    asio::io_context io;
    std::vector<std::unique_ptr<GNode>> nodes;

    ~SwarmLine() override {
        for (auto& n : nodes) n->swarm->shutdown();
        io.run_for(50ms);
    }
    GNode& make(gs::GossipsubConfig cfg = fast_config()) {
        auto key = libp2p::Ed25519Keypair::generate();
        auto s = libp2p::Swarm::create(io, key, {});
        EXPECT_TRUE(s.ok());
        auto n = std::make_unique<GNode>();
        n->swarm = *s;
        GNode* raw = n.get();
        gs::GossipsubHandlers h;
        h.on_message = [raw](const gs::Delivery& d) {
            raw->delivered.push_back(d);
            if (raw->auto_accept) raw->gossip->report_validation(d.message_id, d.propagation_source, gs::ValidationResult::Accept);
        };
        auto g = gs::Gossipsub::create(cfg, key, h);
        EXPECT_TRUE(g.ok());
        n->gossip = *g;
        EXPECT_EQ(n->gossip->install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds()), std::nullopt);
        n->swarm->add_handler(n->gossip);
        EXPECT_TRUE(n->swarm->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
        n->addr = n->swarm->listen_addresses().at(0);
        n->gossip->subscribe(kBlocks);
        nodes.push_back(std::move(n));
        return *nodes.back();
    }
    static gs::GossipsubConfig fast_config() {
        gs::GossipsubConfig c = test_config();
        c.heartbeat_interval = 50ms;
        return c;
    }
    void pump() {
        for (auto& n : nodes) {
            while (auto e = n->swarm->try_next_event()) {
                if (auto* ce = std::get_if<libp2p::ConnectionEstablished>(&*e)) {
                    const auto& ep = ce->endpoint;
                    n->gossip->note_endpoint(ce->peer, ep.dialer, ep.dialer ? ep.address : ep.send_back);
                }
            }
        }
    }
    // Runs until pred() holds. The limit only bounds how long a failing test hangs: it is generous
    // so that a loaded machine never trips it.
    template <class F>
    bool run_until(F pred, std::chrono::milliseconds limit = 30000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            io.run_for(5ms);
            pump();
            if (pred()) return true;
        }
        return false;
    }
    void dial(GNode& from, GNode& to) {
        ASSERT_TRUE(from.swarm->dial(to.addr.with_p2p(to.swarm->local_peer_id())).ok());
    }
    static bool meshed(GNode& a, GNode& b) {
        return a.gossip->router().mesh_peers(kBlocks).count(b.swarm->local_peer_id()) > 0;
    }
};

// The data of every message a node was handed, in order.
std::vector<std::string> texts(const GNode& n) {
    std::vector<std::string> out;
    for (const auto& d : n.delivered) out.push_back(str_of(d.data));
    return out;
}

TEST_F(SwarmLine, MessagesCrossALineAndWaitForTheVerdict) {
    GNode& a = make();
    GNode& b = make();
    GNode& c = make();
    b.auto_accept = false;
    // Scores run on the real clock: the check below bounds what time can add to them.
    const auto started = std::chrono::steady_clock::now();
    dial(a, b);
    dial(c, b);
    ASSERT_TRUE(run_until([&] { return meshed(a, b) && meshed(b, a) && meshed(b, c) && meshed(c, b); }));

    gs::MessageId id;
    ASSERT_EQ(a.gossip->publish(kBlocks, bytes_of("over the wire"), &id), gs::PublishOutcome::Published);
    ASSERT_TRUE(run_until([&] { return !b.delivered.empty(); }));
    const gs::Delivery d = b.delivered[0];
    EXPECT_EQ(d.message_id, id);
    EXPECT_EQ(d.author, a.swarm->local_peer_id());
    EXPECT_EQ(d.propagation_source, a.swarm->local_peer_id());
    EXPECT_EQ(str_of(d.data), "over the wire");
    // Held at b. A second message, accepted at once, follows the first along a -> b -> c: once c
    // has it, a first message forwarded without the verdict would have reached c before it.
    ASSERT_EQ(a.gossip->publish(kBlocks, bytes_of("accepted first")), gs::PublishOutcome::Published);
    ASSERT_TRUE(run_until([&] { return b.delivered.size() == 2; }));
    EXPECT_TRUE(b.gossip->report_validation(b.delivered[1].message_id, b.delivered[1].propagation_source,
                                            gs::ValidationResult::Accept));
    ASSERT_TRUE(run_until([&] { return !c.delivered.empty(); }));
    EXPECT_EQ(texts(c), std::vector<std::string>{"accepted first"});
    EXPECT_TRUE(b.gossip->report_validation(d.message_id, d.propagation_source, gs::ValidationResult::Accept));
    ASSERT_TRUE(run_until([&] { return c.delivered.size() == 2; }));
    EXPECT_EQ(c.delivered[1].message_id, id);
    EXPECT_EQ(c.delivered[1].propagation_source, b.swarm->local_peer_id());
    EXPECT_EQ(c.delivered[1].author, a.swarm->local_peer_id());

    // A rejected message goes no further and costs its sender. The message after it, accepted,
    // shows on arrival at c that the rejected one (which would have left b at the verdict) did not.
    ASSERT_EQ(a.gossip->publish(kBlocks, bytes_of("refused")), gs::PublishOutcome::Published);
    ASSERT_TRUE(run_until([&] { return b.delivered.size() == 3; }));
    b.gossip->report_validation(b.delivered[2].message_id, b.delivered[2].propagation_source,
                                gs::ValidationResult::Reject);
    const double score = b.gossip->router().score(a.swarm->local_peer_id());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(a.gossip->publish(kBlocks, bytes_of("after the refusal")), gs::PublishOutcome::Published);
    ASSERT_TRUE(run_until([&] { return b.delivered.size() == 4; }));
    b.gossip->report_validation(b.delivered[3].message_id, b.delivered[3].propagation_source,
                                gs::ValidationResult::Accept);
    ASSERT_TRUE(run_until([&] { return c.delivered.size() == 3; }));
    EXPECT_EQ(texts(c), (std::vector<std::string>{"accepted first", "over the wire", "after the refusal"}));
    // The rejection costs 0.5 x -100 x 1^2 = -50. The real clock adds what cannot be pinned, only
    // bounded: 0.5 per first delivery (two so far), 0.05 a second in the mesh since the nodes were
    // made, and the penalty shrinks only at a decay, once a minute.
    if (seconds < 60) {
        EXPECT_GE(score, -50.0);
        EXPECT_LE(score, -50.0 + 2 * 0.5 + 0.05 * std::ceil(seconds)) << seconds << " s";
    } else {
        EXPECT_LT(score, 0.0) << seconds << " s";
    }

    // Closing the connection takes the peer out of the mesh.
    b.swarm->disconnect(c.swarm->local_peer_id());
    ASSERT_TRUE(run_until([&] { return !meshed(b, c) && !meshed(c, b); }));
}

TEST_F(SwarmLine, PeerOnOtherProtocolIdsExchangesNoGossip) {
    GNode& a = make();
    gs::GossipsubConfig other = fast_config();
    other.protocol_v11 = "/meshsub/1.1.0";
    other.protocol_v10 = "/meshsub/1.0.0";
    GNode& m = make(other);
    dial(m, a);
    ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(m.swarm->local_peer_id()); }));
    ASSERT_TRUE(run_until([&] { return m.swarm->is_connected(a.swarm->local_peer_id()); }));
    // Each side's gossip offered its ids on a stream when the connection came up. The same offers,
    // made again on the same connection afterwards, are refused behind them: once both are, the
    // gossip's own negotiations have ended as well.
    int refused = 0;
    for (auto ends : {std::pair{&a, &m}, std::pair{&m, &a}}) {
        GNode* from = ends.first;
        GNode* to = ends.second;
        asio::co_spawn(io, [&refused, from, to]() -> libp2p::Task<void> {
            auto st = co_await from->swarm->open_stream(to->swarm->local_peer_id(), from->gossip->protocols());
            if (!st) ++refused;
        }, asio::detached);
    }
    ASSERT_TRUE(run_until([&] { return refused == 2; }));
    EXPECT_EQ(a.gossip->publish(kBlocks, bytes_of("to nobody")), gs::PublishOutcome::NoPeers);
    EXPECT_EQ(m.gossip->publish(kBlocks, bytes_of("to nobody either")), gs::PublishOutcome::NoPeers);
    EXPECT_TRUE(a.gossip->router().mesh_peers(kBlocks).empty());
}

TEST_F(SwarmLine, VersionOneZeroIdAloneStillGossips) {
    GNode& a = make();
    gs::GossipsubConfig old = fast_config();
    old.protocol_v11 = "/pelun-g4/0.9.0";  // we do not speak it: negotiation settles on 1.0.0
    GNode& v = make(old);
    dial(v, a);
    ASSERT_TRUE(run_until([&] { return meshed(a, v) && meshed(v, a); }));
    ASSERT_EQ(v.gossip->publish(kBlocks, bytes_of("from a 1.0 peer")), gs::PublishOutcome::Published);
    ASSERT_TRUE(run_until([&] { return !a.delivered.empty(); }));
    ASSERT_EQ(a.gossip->publish(kBlocks, bytes_of("to a 1.0 peer")), gs::PublishOutcome::Published);
    ASSERT_TRUE(run_until([&] { return !v.delivered.empty(); }));
}

TEST_F(SwarmLine, FullSendQueueRefusesPublishing) {
    GNode& a = make();
    GNode& b = make();
    dial(a, b);
    ASSERT_TRUE(run_until([&] { return meshed(a, b) && meshed(b, a); }));
    // Nothing is written while the loop does not run: 8 RPCs of about 4,000,150 bytes fit in the
    // 32 MiB that all send queues together may hold, the 9th does not.
    int published = 0;
    gs::PublishOutcome last = gs::PublishOutcome::Published;
    for (int i = 0; i < 20 && last == gs::PublishOutcome::Published; ++i) {
        pelun::Bytes data(4'000'000, static_cast<std::uint8_t>(i));
        last = a.gossip->publish(kBlocks, data);
        if (last == gs::PublishOutcome::Published) ++published;
    }
    EXPECT_EQ(published, 8);
    EXPECT_EQ(last, gs::PublishOutcome::AllQueuesFull);
    ASSERT_TRUE(run_until([&] { return b.delivered.size() == 8; }, 120000ms));
    EXPECT_EQ(a.gossip->publish(kBlocks, pelun::Bytes(10, 1)), gs::PublishOutcome::Published);
}

TEST_F(SwarmLine, OversizedFrameIsRefusedAndTheStreamDropped) {
    gs::GossipsubConfig small = fast_config();
    small.max_transmit_size = 1000;
    GNode& a = make();
    GNode& b = make(small);
    dial(a, b);
    ASSERT_TRUE(run_until([&] { return meshed(a, b) && meshed(b, a); }));
    // a's cap is 4 MiB, b's 1,000 bytes: a 2,000-byte message leaves a but b refuses the frame.
    ASSERT_EQ(a.gossip->publish(kBlocks, pelun::Bytes(2000, 7)), gs::PublishOutcome::Published);
    // b reset the stream; a notices at its next write, opens a new stream while the connection
    // lasts (a second later), and small messages flow again (what was written into the dead
    // stream is lost). They follow the large one along the same path, so the first thing b is
    // handed shows the large one was not.
    int n = 0;
    ASSERT_TRUE(run_until([&] {
        if (!b.delivered.empty()) return true;
        (void)a.gossip->publish(kBlocks, bytes_of("small " + std::to_string(n++)));
        return false;
    }));
    EXPECT_EQ(str_of(b.delivered[0].data).rfind("small ", 0), 0u);
    EXPECT_TRUE(meshed(a, b));
}

TEST(GossipsubCreate, RefusesBadSettings) {
    struct Case {
        const char* name;
        std::function<void(gs::GossipsubConfig&)> change;
    };
    const std::vector<Case> bad = {
        {"no message id function", [](auto& c) { c.message_id_fn = nullptr; }},
        {"d above d_hi", [](auto& c) { c.d = 13; }},
        {"d_out not below d_lo", [](auto& c) { c.d_out = 5; }},
        {"gossip history beyond the cache", [](auto& c) { c.history_gossip = 6; }},
        {"no heartbeat", [](auto& c) { c.heartbeat_interval = 0ms; }},
    };
    for (const auto& c : bad) {
        gs::GossipsubConfig cfg = test_config();
        c.change(cfg);
        EXPECT_FALSE(gs::Gossipsub::create(cfg, test_key(1), {}).ok()) << c.name;
    }
    EXPECT_TRUE(gs::Gossipsub::create(test_config(), test_key(1), {}).ok());
}

}  // namespace
