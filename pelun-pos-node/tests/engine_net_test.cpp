// The transport facade over real mesh queues and a p2p handle whose command queue the test drains:
// routing of broadcasts and reports in each mode, the peer counts, and the mesh broadcast's pruning.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "pelun-pos-node/src/engine/net.hpp"

namespace pelun_pos::net {
namespace {

using namespace std::chrono_literals;
using engine::Net;
using engine::PeerCounts;
using p2p::Command;

libp2p::PeerId peer(std::uint8_t n) {
    // An identity multihash of a short key-like value: any well-formed peer id will do.
    Bytes mh{0x00, 0x04, 0x08, 0x01, 0x12, n};
    return libp2p::PeerId::from_bytes(mh).value();
}

// A mesh with two dialled peers and two accepted ones, whose queue receivers the fixture keeps.
struct MeshFixture {
    MeshFixture() {
        for (int i = 0; i < 2; ++i) {
            auto [tx, rx] = frame_queue();
            mesh.outbound.push_back(std::move(tx));
            outbound_rx.push_back(std::move(rx));
        }
        for (int i = 0; i < 2; ++i) add_inbound();
    }
    std::size_t add_inbound() {
        auto [tx, rx] = frame_queue();
        auto c = std::make_shared<Connection>(mesh.peer_count, nullptr, -1);
        mesh.inbound->peers.push_back(InboundPeer{std::move(tx), c});
        connections.push_back(c);
        inbound_rx.push_back(std::move(rx));
        return inbound_rx.size() - 1;
    }
    std::size_t inbound_size() {
        std::lock_guard l(mesh.inbound->m);
        return mesh.inbound->peers.size();
    }
    // Every queue holds exactly these frames, in order.
    void expect_every_queue(const std::vector<Bytes>& frames) {
        for (auto* list : {&outbound_rx, &inbound_rx}) {
            for (auto& rx : *list) {
                for (const Bytes& f : frames) {
                    auto got = rx.try_recv();
                    ASSERT_TRUE(got);
                    EXPECT_EQ(*got, f);
                }
                EXPECT_FALSE(rx.try_recv());
            }
        }
    }

    DevnetMesh mesh;
    std::vector<FrameReceiver> outbound_rx, inbound_rx;
    std::vector<std::shared_ptr<Connection>> connections;
};

// A handle on an io_context of the test's own; the test takes the commands without running it.
struct HandleFixture {
    HandleFixture() {
        auto [tx, rx] = libp2p::make_mpsc<Command>(io.get_executor());
        handle.emplace(p2p::Handle{std::move(tx), make_shared_u64()});
        commands.emplace(std::move(rx));
    }
    std::vector<Command> drain() {
        std::vector<Command> out;
        while (auto c = commands->try_recv()) out.push_back(std::move(*c));
        return out;
    }
    asio::io_context io;  // declared first: outlives the queue's ends
    std::optional<p2p::Handle> handle;
    std::optional<libp2p::MpscReceiver<Command>> commands;
};

TEST(NetFacade, DevnetBroadcastsToEveryMeshQueueAndReportsNothing) {
    MeshFixture m;
    Net net{Net::Devnet{m.mesh}};
    const Bytes frame{2, 0xAB, 0xCD};
    net.broadcast(frame);
    net.broadcast(get_blocks_frame(258));
    m.expect_every_queue({frame, get_blocks_frame(258)});
    net.report(GossipOrigin{Bytes(16, 7), peer(1)}, p2p::VERDICT_REJECT);
    net.report(std::nullopt, p2p::VERDICT_ACCEPT);
    EXPECT_EQ(net.peer_counts(), (PeerCounts{2, std::nullopt}));
}

TEST(NetFacade, Libp2pQueuesOneCommandPerCall) {
    HandleFixture h;
    Net net{Net::Libp2p{*h.handle}};
    net.broadcast(Bytes{1, 2, 3});
    net.report(std::nullopt, p2p::VERDICT_ACCEPT);  // no origin: nothing
    const Bytes id{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    for (std::uint8_t verdict : {p2p::VERDICT_ACCEPT, p2p::VERDICT_IGNORE, p2p::VERDICT_REJECT}) {
        net.report(GossipOrigin{id, peer(verdict)}, verdict);
    }
    const auto cmds = h.drain();
    ASSERT_EQ(cmds.size(), 4u);
    ASSERT_TRUE(std::holds_alternative<Command::Broadcast>(cmds[0].v));
    EXPECT_EQ(std::get<Command::Broadcast>(cmds[0].v).frame, (Bytes{1, 2, 3}));
    for (std::uint8_t verdict = 0; verdict < 3; ++verdict) {
        const auto* r = std::get_if<Command::Report>(&cmds[1 + verdict].v);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->message_id, id);
        EXPECT_EQ(r->propagation_source, peer(verdict));
        EXPECT_EQ(r->verdict, verdict);
    }
    h.handle->peer_count->store(5);
    EXPECT_EQ(net.peer_counts(), (PeerCounts{std::nullopt, 5}));
}

TEST(NetFacade, DualSendsAMeshCopyAndTheFrameToTheHandle) {
    MeshFixture m;
    HandleFixture h;
    Net net{Net::Dual{m.mesh, *h.handle}};
    const Bytes frame = get_blocks_frame(258);
    net.broadcast(frame);
    m.expect_every_queue({frame});
    auto cmds = h.drain();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<Command::Broadcast>(cmds[0].v).frame, frame);

    net.report(GossipOrigin{Bytes{9, 9}, peer(3)}, p2p::VERDICT_IGNORE);
    net.report(std::nullopt, p2p::VERDICT_IGNORE);
    cmds = h.drain();
    ASSERT_EQ(cmds.size(), 1u);
    const auto& r = std::get<Command::Report>(cmds[0].v);
    EXPECT_EQ(r.message_id, (Bytes{9, 9}));
    EXPECT_EQ(r.propagation_source, peer(3));
    EXPECT_EQ(r.verdict, p2p::VERDICT_IGNORE);
    h.handle->peer_count->store(1);
    EXPECT_EQ(net.peer_counts(), (PeerCounts{2, 1}));
}

TEST(NetFacade, ClosedCommandQueueDropsSilently) {
    MeshFixture m;
    HandleFixture h;
    Net net{Net::Dual{m.mesh, *h.handle}};
    h.commands.reset();
    net.broadcast(Bytes{4, 1});
    net.report(GossipOrigin{Bytes{1}, peer(1)}, p2p::VERDICT_ACCEPT);
    m.expect_every_queue({Bytes{4, 1}});  // the mesh still gets its copy

    HandleFixture h2;
    Net only{Net::Libp2p{*h2.handle}};
    h2.commands.reset();
    only.broadcast(Bytes{4, 2});
    only.report(GossipOrigin{Bytes{1}, peer(1)}, p2p::VERDICT_REJECT);
}

TEST(NetFacade, PeerCountFollowsLiveConnections) {
    DevnetMesh mesh;
    Net net{Net::Devnet{mesh}};
    EXPECT_EQ(net.peer_counts(), (PeerCounts{0, std::nullopt}));
    auto inbound_count = make_shared_u64();
    {
        auto a = std::make_shared<Connection>(mesh.peer_count, inbound_count, -1);
        auto b = std::make_shared<Connection>(mesh.peer_count, nullptr, -1);
        EXPECT_EQ(net.peer_counts(), (PeerCounts{2, std::nullopt}));
        EXPECT_EQ(inbound_count->load(), 1u);
        ConnectionHalf half(b);
        b.reset();
        EXPECT_EQ(net.peer_counts(), (PeerCounts{2, std::nullopt}));  // one half still holds it
    }
    EXPECT_EQ(net.peer_counts(), (PeerCounts{0, std::nullopt}));
    EXPECT_EQ(inbound_count->load(), 0u);
}

TEST(NetMesh, BroadcastPrunesDeadInboundPeersAndKeepsFullOnes) {
    MeshFixture m;  // inbound 0 and 1
    const std::size_t closed = m.add_inbound();
    const std::size_t writer_gone = m.add_inbound();
    const std::size_t connection_gone = m.add_inbound();
    const std::size_t full = m.add_inbound();
    ASSERT_EQ(m.inbound_size(), 6u);

    { ConnectionHalf half(m.connections[closed]); }  // a thread of that connection ended
    EXPECT_TRUE(m.connections[closed]->closed.load());
    { auto gone = std::move(m.inbound_rx[writer_gone]); }
    m.connections[connection_gone].reset();
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(m.mesh.inbound->peers[full].queue.try_send(Bytes{0}));
    // A dialled peer's full queue loses the frame too, without a word.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(m.mesh.outbound[1].try_send(Bytes{0}));

    m.mesh.broadcast(Bytes{1, 5});
    EXPECT_EQ(m.inbound_size(), 3u);  // 0, 1 and the full one
    for (std::size_t i : {std::size_t(0), std::size_t(1)}) {
        EXPECT_EQ(m.inbound_rx[i].try_recv().value(), (Bytes{1, 5}));
    }
    EXPECT_EQ(m.outbound_rx[0].try_recv().value(), (Bytes{1, 5}));
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(m.outbound_rx[1].try_recv().value(), Bytes{0});
        EXPECT_EQ(m.inbound_rx[full].try_recv().value(), Bytes{0});
    }
    EXPECT_FALSE(m.outbound_rx[1].try_recv());
    // The pruned peers' queues lost their sending end: their writers would end now.
    EXPECT_EQ(m.inbound_rx[closed].try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(m.inbound_rx[connection_gone].try_recv().error(), RecvError::Disconnected);

    // The full peer stays and gets the next frame once its writer has caught up.
    m.mesh.broadcast(Bytes{1, 6});
    EXPECT_EQ(m.inbound_rx[full].try_recv().value(), (Bytes{1, 6}));
    EXPECT_EQ(m.inbound_size(), 3u);
}

}  // namespace
}  // namespace pelun_pos::net
