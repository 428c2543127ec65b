// The development mesh in one process: the request bucket against a hand-moved clock, the bind
// error of the mesh start, and two meshes exchanging frames in both directions while the engine's
// thread broadcasts (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <netinet/in.h>
#include <thread>

#include "pelun-pos-node/src/net/devnet.hpp"

namespace {

using namespace pelun_pos::net;
using namespace std::chrono_literals;
using pelun::Bytes;

TEST(RequestBucket, BurstRefillAndCap) {
    const MonoTime t0{};
    RequestBucket b(t0);
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(b.take(t0)) << i;
    EXPECT_FALSE(b.take(t0));
    // One second gives 8 tokens.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(b.take(t0 + 1s)) << i;
    EXPECT_FALSE(b.take(t0 + 1s));
    // Half a token is not enough, but the time keeps counting across the refused request.
    EXPECT_FALSE(b.take(t0 + 1s + 62500us));
    EXPECT_TRUE(b.take(t0 + 1s + 125ms));
    EXPECT_FALSE(b.take(t0 + 1s + 125ms));
    // A long pause fills the bucket to 32, no further.
    const MonoTime later = t0 + 1h;
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(b.take(later)) << i;
    EXPECT_FALSE(b.take(later));
    // A clock reading before the last refill adds nothing.
    EXPECT_FALSE(b.take(t0));
}

TEST(MeshStart, BindErrorIsReturned) {
    auto taken = listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    auto [inbox, events] = unbounded<NetEvent>();
    auto mesh = start<NetEvent>("127.0.0.1", local_port(taken->get()), {}, "/nonexistent", nullptr, inbox,
                                make_shared_u64(), QueueBudget::create());
    ASSERT_FALSE(mesh.ok());
    EXPECT_EQ(mesh.error().kind, pelun::IoKind::AddrInUse) << mesh.error().message;
}

TEST(MeshStart, PeerTexts) {
    struct Case {
        const char* text;
        int family;  // 0: refused
        std::uint16_t port;
    } cases[] = {
        {"127.0.0.1:9", AF_INET, 9},
        {"[::1]:65535", AF_INET6, 65535},
        {"127.0.0.1:65536", 0, 0},
        {"127.0.0.1:", 0, 0},
        {"127.0.0.1:+1", 0, 0},
        {"127.0.0.1", 0, 0},
    };
    for (const auto& c : cases) {
        auto r = resolve_host_port(c.text);
        if (c.family == 0) {
            EXPECT_FALSE(r.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
        ASSERT_EQ(r->size(), 1u) << c.text;
        EXPECT_EQ((*r)[0].addr.ss_family, c.family) << c.text;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&(*r)[0].addr);
        EXPECT_EQ(ntohs(sin->sin_port), c.port) << c.text;  // the port sits at the same place in both
    }
}

Bytes block_frame_of(std::uint64_t slot) {
    pelun_pos_committee::header::BlockEnvelope e;
    e.header.version = 0x7E3A0005;
    e.header.slot = slot;
    e.signature.assign(100, static_cast<std::uint8_t>(slot));
    return block_frame(e);
}

std::uint64_t next_block_slot(Receiver<NetEvent>& events, QueueBudget& budget) {
    auto ev = events.recv_timeout(120s);
    if (!ev) return ~0ull;
    budget.release(*ev);
    auto* b = std::get_if<NetEvent::Block>(&ev->v);
    return b ? b->envelope.header.slot : ~0ull - 1;
}

template <class P>
bool wait_for(P pred) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(TwoMeshes, FramesBothWaysAndTheEndOfTheDialler) {
    // B serves A's get-blocks polls from an empty block log.
    char tmpl[] = "/tmp/pelun-devnet-XXXXXX";
    const std::string b_dir = ::mkdtemp(tmpl);
    std::ofstream(b_dir + "/blocks.log").close();
    auto budget_a = QueueBudget::create(), budget_b = QueueBudget::create();
    auto [inbox_a, events_a] = unbounded<NetEvent>();
    auto [inbox_b, events_b] = unbounded<NetEvent>();

    auto listener = listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    const std::string b_addr = "127.0.0.1:" + std::to_string(local_port(listener->get()));
    EventSink sink_b = [inbox = inbox_b, budget_b](NetEvent ev) { return send_to_engine(inbox, *budget_b, std::move(ev)); };
    DevnetMesh b = start_on(std::move(listener).value(), {}, b_dir, nullptr, sink_b, make_shared_u64());
    auto a = start<NetEvent>("127.0.0.1", 0, {b_addr}, "/nonexistent", nullptr, inbox_a, make_shared_u64(), budget_a);
    ASSERT_TRUE(a.ok()) << a.error().message;
    std::optional<DevnetMesh> mesh_a(std::move(a).value());

    // A's dialler writes A's broadcasts in order, including those queued before it connected.
    for (std::uint64_t s = 1; s <= 50; ++s) mesh_a->broadcast(block_frame_of(s));
    for (std::uint64_t s = 1; s <= 50; ++s) ASSERT_EQ(next_block_slot(events_b, *budget_b), s);
    ASSERT_TRUE(wait_for([&] { return b.peer_count->load() == 1 && mesh_a->peer_count->load() == 1; }));

    // B's inbound writer carries B's broadcasts back over the same connection.
    for (std::uint64_t s = 101; s <= 150; ++s) b.broadcast(block_frame_of(s));
    for (std::uint64_t s = 101; s <= 150; ++s) ASSERT_EQ(next_block_slot(events_a, *budget_a), s);

    // Dropping A's mesh ends its dialler at its next wait, and with it the connection on both sides.
    mesh_a.reset();
    EXPECT_TRUE(wait_for([&] { return b.peer_count->load() == 0; }));
    b.broadcast(block_frame_of(999));
    {
        std::lock_guard l(b.inbound->m);
        EXPECT_TRUE(b.inbound->peers.empty());
    }
    std::filesystem::remove_all(b_dir);
}

}  // namespace
