// Gossip between two of our peers over a link throttled to 50 kB/s each way (a relay on
// 127.0.0.1): the largest message the transmit size allows, 4 MiB with its envelope, takes about
// 84 s to cross, yet it arrives, and so does a small message published after it. Everything runs
// on the real clock, so neither the message time-out nor the write deadline (30 s each) may cut an
// RPC whose bytes keep coming. The seconds each message took are printed, not judged.
#include <gtest/gtest.h>

#include <cstdio>

#include "libp2p/src/gossipsub/behaviour.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/tests/p2p_gossipsub_harness.hpp"
#include "libp2p/tests/p2p_relay.hpp"

namespace {

const std::string kBlocks = gs::g4::kBlocksTopic;
using Clock = std::chrono::steady_clock;

struct Node {
    std::shared_ptr<libp2p::Swarm> swarm;
    std::shared_ptr<gs::Gossipsub> gossip;
    std::vector<gs::Delivery> delivered;
    std::vector<Clock::time_point> delivered_at;
    const libp2p::PeerId& id() const { return swarm->local_peer_id(); }
};

struct ThrottledLink : ::testing::Test {
    asio::io_context io;
    Node a, b;  // a publishes, b receives

    void SetUp() override {
        for (Node* n : {&a, &b}) {
            auto key = libp2p::Ed25519Keypair::generate();
            auto s = libp2p::Swarm::create(io, key, {});
            ASSERT_TRUE(s.ok());
            n->swarm = *s;
            gs::GossipsubHandlers h;
            h.on_message = [n](const gs::Delivery& d) {
                n->delivered.push_back(d);
                n->delivered_at.push_back(Clock::now());
                n->gossip->report_validation(d.message_id, d.propagation_source, gs::ValidationResult::Accept);
            };
            auto g = gs::Gossipsub::create(test_config(), key, std::move(h));
            ASSERT_TRUE(g.ok());
            n->gossip = *g;
            ASSERT_EQ(n->gossip->install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds()), std::nullopt);
            n->swarm->add_handler(n->gossip);
            n->gossip->subscribe(kBlocks);
        }
        ASSERT_TRUE(b.swarm->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
    }
    void TearDown() override {
        for (Node* n : {&a, &b}) n->swarm->shutdown();
        io.run_for(50ms);
    }
    // Runs until pred() holds. The limit only bounds how long a failing test hangs.
    template <class F>
    bool run_until(F pred, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            io.run_for(10ms);
            for (Node* n : {&a, &b})
                while (n->swarm->try_next_event()) {
                }
            if (pred()) return true;
        }
        return false;
    }
};

TEST_F(ThrottledLink, LargestMessageAndTheNextArriveAtFiftyKilobytesASecond) {
    constexpr std::size_t kRate = 50'000;
    libp2p::testing::Relay relay(io, libp2p::tcp_target(b.swarm->listen_addresses().at(0))->port, kRate);
    ASSERT_TRUE(a.swarm->dial(libp2p::Multiaddr::from_ip_port("127.0.0.1", relay.port()).with_p2p(b.id())).ok());
    ASSERT_TRUE(run_until([&] { return a.gossip->router().mesh_peers(kBlocks).count(b.id()) > 0; }, 120s));

    // The largest data whose RPC (envelope: author, sequence number, topic, signature) still fits.
    pelun::Bytes big(gs::g4::kMaxTransmitSize - 200);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
    const auto start = Clock::now();
    ASSERT_EQ(a.gossip->publish(kBlocks, big), gs::PublishOutcome::Published);
    ASSERT_EQ(a.gossip->publish(kBlocks, bytes_of("the next block")), gs::PublishOutcome::Published);
    // At 50 kB/s the large one needs about 84 s; the bound only ends a test that would hang.
    ASSERT_TRUE(run_until([&] { return b.delivered.size() >= 2; }, 600s)) << b.delivered.size() << " arrived";
    EXPECT_EQ(b.delivered.size(), 2u);
    EXPECT_TRUE(b.delivered[0].data == big);
    EXPECT_EQ(str_of(b.delivered[1].data), "the next block");
    EXPECT_TRUE(a.swarm->is_connected(b.id()));
    auto seconds = [&](std::size_t i) { return std::chrono::duration<double>(b.delivered_at[i] - start).count(); };
    std::printf("throttled to %zu B/s: %zu bytes arrived after %.1f s, the next message after %.1f s\n", kRate,
                big.size(), seconds(0), seconds(1));
}

}  // namespace
