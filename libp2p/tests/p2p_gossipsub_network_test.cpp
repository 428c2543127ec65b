// Several routers on a simulated network: mesh formation, propagation with explicit validation,
// recovery of a lost message through IHAVE/IWANT gossip.
#include <gtest/gtest.h>

#include <random>

#include "libp2p/tests/p2p_gossipsub_harness.hpp"

namespace {

const std::string kBlocks = gs::g4::kBlocksTopic;

// Links every unordered pair exactly once, so n nodes get n(n-1)/2 links: 66 for the 12 nodes
// below and 190 for 20.
void connect_all(SimNet& net) {
    for (std::size_t a = 0; a < net.nodes.size(); ++a)
        for (std::size_t b = a + 1; b < net.nodes.size(); ++b) net.connect(a, b);
}

TEST(GossipsubNetwork, MeshFormsWithinDegreeBoundsAndIsSymmetric) {
    SimNet net(24);
    // A fixed seed keeps the random topology the same on every run.
    std::mt19937 rng(7);
    // Each node dials 8 random others.
    std::set<std::pair<std::size_t, std::size_t>> links;
    for (std::size_t a = 0; a < 24; ++a) {
        std::uniform_int_distribution<std::size_t> pick(0, 23);
        int made = 0;
        while (made < 8) {
            std::size_t b = pick(rng);
            // Pairs are stored as (min, max), so a pair already dialled from either end is
            // skipped, as is the node itself; each node thus adds 8 new distinct links, and its
            // degree is at least 8.
            if (b == a || links.count({std::min(a, b), std::max(a, b)})) continue;
            links.insert({std::min(a, b), std::max(a, b)});
            net.connect(a, b);
            ++made;
        }
    }
    for (std::size_t i = 0; i < 24; ++i) net.r(i).subscribe(kBlocks);
    net.heartbeats(5);
    for (std::size_t i = 0; i < 24; ++i) {
        auto mesh = net.r(i).mesh_peers(kBlocks);
        EXPECT_GE(mesh.size(), 5u) << i;   // D_lo
        EXPECT_LE(mesh.size(), 12u) << i;  // D_hi
        // Symmetry: every peer in node i's mesh must also list node i in its own mesh.
        for (const auto& p : mesh) EXPECT_TRUE(net.r(net.index_of(p)).mesh_peers(kBlocks).count(net.id(i)));
    }
}

TEST(GossipsubNetwork, PublishedMessageReachesEveryNodeOnceWithTheSameId) {
    SimNet net(12);
    connect_all(net);
    for (std::size_t i = 0; i < 12; ++i) net.r(i).subscribe(kBlocks);
    net.heartbeats(3);
    gs::MessageId id;
    ASSERT_EQ(net.r(0).publish(kBlocks, bytes_of("block one"), &id), gs::PublishOutcome::Published);
    net.run();
    for (std::size_t i = 1; i < 12; ++i) {
        ASSERT_EQ(net.nodes[i]->delivered.size(), 1u) << i;
        const gs::Delivery& d = net.nodes[i]->delivered[0];
        EXPECT_EQ(d.message_id, id);
        EXPECT_EQ(d.author, net.id(0));
        EXPECT_EQ(str_of(d.data), "block one");
    }
    // The publisher is not handed its own message.
    EXPECT_TRUE(net.nodes[0]->delivered.empty());
}

TEST(GossipsubNetwork, LineForwardsOnlyAfterAcceptAndRejectPenalisesTheSender) {
    // 0 - 1 - 2: node 1 holds every message until its verdict.
    SimNet net(3);
    net.connect(0, 1);
    net.connect(1, 2);
    for (std::size_t i = 0; i < 3; ++i) {
        net.r(i).subscribe(kBlocks);  // grafts the subscribers it already knows
        // Running the network after each subscribe lets each subscription reach the neighbours
        // before the next node subscribes.
        net.run();
    }
    net.heartbeats(1);
    // From here node 1's deliveries wait for the verdicts given below through report_validation.
    net.nodes[1]->validator = [](const gs::Delivery&) { return std::nullopt; };
    // Node 1 meshes with both neighbours; node 2 has only node 1.
    EXPECT_EQ(net.r(1).mesh_peers(kBlocks).size(), 2u);
    EXPECT_EQ(net.r(2).mesh_peers(kBlocks).size(), 1u);

    ASSERT_EQ(net.r(0).publish(kBlocks, bytes_of("good")), gs::PublishOutcome::Published);
    ASSERT_EQ(net.r(0).publish(kBlocks, bytes_of("bad")), gs::PublishOutcome::Published);
    net.run();
    ASSERT_EQ(net.nodes[1]->delivered.size(), 2u);
    EXPECT_TRUE(net.nodes[2]->delivered.empty());

    // Taken by value, so later growth of the delivered list cannot leave these dangling.
    const gs::Delivery good = net.nodes[1]->delivered[0];
    const gs::Delivery bad = net.nodes[1]->delivered[1];
    // The rejection comes first, to show it forwards nothing to node 2 before the accepted message
    // goes on.
    net.r(1).report_validation(bad.message_id, bad.propagation_source, gs::ValidationResult::Reject);
    net.run();
    EXPECT_TRUE(net.nodes[2]->delivered.empty());
    net.r(1).report_validation(good.message_id, good.propagation_source, gs::ValidationResult::Accept);
    net.run();
    ASSERT_EQ(net.nodes[2]->delivered.size(), 1u);
    EXPECT_EQ(str_of(net.nodes[2]->delivered[0].data), "good");
    EXPECT_EQ(net.nodes[2]->delivered[0].propagation_source, net.id(1));
    EXPECT_EQ(net.nodes[2]->delivered[0].author, net.id(0));
    // One rejected block: 0.5 * -100; one accepted first delivery: 0.5 * 1; one second in mesh: 0.5 * 0.1.
    EXPECT_DOUBLE_EQ(net.r(1).score(net.id(0)), -50.0 + 0.5 + 0.05);
    EXPECT_DOUBLE_EQ(net.r(2).score(net.id(1)), 0.5 + 0.05);
}

TEST(GossipsubNetwork, LostMessageIsRecoveredThroughGossip) {
    SimNet net(20);
    connect_all(net);
    for (std::size_t i = 0; i < 20; ++i) net.r(i).subscribe(kBlocks);
    net.heartbeats(3);
    const std::size_t victim = 7;
    // Messages sent to node 7 are dropped during the publish; dropped_messages counts them, so a
    // nonzero count shows copies were in fact aimed at it.
    net.drop_messages_to = {victim};
    gs::MessageId id;
    ASSERT_EQ(net.r(0).publish(kBlocks, bytes_of("lost then found"), &id), gs::PublishOutcome::Published);
    net.run();
    EXPECT_GT(net.dropped_messages, 0u);
    EXPECT_TRUE(net.nodes[victim]->delivered.empty());
    for (std::size_t i = 1; i < 20; ++i) {
        if (i != victim) {
            // Every other node except the publisher still gets exactly one copy.
            EXPECT_EQ(net.nodes[i]->delivered.size(), 1u) << i;
        }
    }
    net.drop_messages_to.clear();
    net.heartbeats(1);  // IHAVE from a node whose mesh lacks the victim; IWANT; the message
    ASSERT_EQ(net.nodes[victim]->delivered.size(), 1u);
    EXPECT_EQ(net.nodes[victim]->delivered[0].message_id, id);
    // Further heartbeats must not hand the recovered message over again.
    net.heartbeats(3);
    EXPECT_EQ(net.nodes[victim]->delivered.size(), 1u);
}

TEST(GossipsubNetwork, VersionOnePeersTakePartWithoutBackoffFields) {
    SimNet net(2);
    // The two ends are added by hand with the old protocol and opposite directions, 0 outbound and
    // 1 inbound, instead of through net.connect.
    net.r(0).add_peer(net.id(1), gs::Protocol::V1_0, true);
    net.r(1).add_peer(net.id(0), gs::Protocol::V1_0, false);
    net.r(0).subscribe(kBlocks);
    net.r(1).subscribe(kBlocks);
    // Delivering the subscriptions before the heartbeat lets it graft each side into the other's
    // mesh.
    net.run();
    net.heartbeats(1);
    EXPECT_TRUE(net.r(0).mesh_peers(kBlocks).count(net.id(1)));
    ASSERT_EQ(net.r(0).publish(kBlocks, bytes_of("v1.0")), gs::PublishOutcome::Published);
    net.run();
    EXPECT_EQ(net.nodes[1]->delivered.size(), 1u);
}

}  // namespace
