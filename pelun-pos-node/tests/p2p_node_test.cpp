// The peer-to-peer thread in process: start and its failures, two nodes on 127.0.0.1 publishing to
// each other, peer scoring refused, the thread's end when the last handle goes, and the libp2p
// settings built from the run options.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pelun-pos-node/src/codec.hpp"
#include "libp2p/src/swarm.hpp"
#include "pelun-pos-node/src/p2p/start.hpp"
#include "pelun-pos-node/src/p2p/sync.hpp"
#include "pelun-pos-node/src/p2p/trace.hpp"
#include "pelun-pos-node/tests/net_test_util.hpp"
#include "pelun-pos-node/tests/p2p_test_util.hpp"
#include "pelun-pos-node/tests/store_test_util.hpp"

extern char** environ;

namespace {

using namespace pelun_pos;
using namespace pelun_pos::p2p;
using namespace pelun_pos::p2p::testing;
using std::chrono::seconds;
using libp2p::Multiaddr;
using libp2p::PeerId;

net::testing::Gen& gen() {
    static net::testing::Gen g(20260527);
    return g;
}

struct Node {
    CapturedLines captured;
    std::optional<net::Receiver<net::NetEvent>> events;
    std::optional<Handle> handle;
    std::optional<pelun::IoError> error;
    PeerId id;
    std::string listen;  // the first "listening on" address
    std::string data_dir;  // served from by block sync

    // Starts a node listening on `listen` and dialling `peers`.
    void start(std::vector<std::string> listen_texts, std::vector<std::string> peers = {},
               ScoringInstaller scoring = install_g4_scoring) {
        Config cfg;
        for (const auto& t : listen_texts) cfg.listen.push_back(ma(t));
        for (const auto& t : peers) cfg.peers.push_back(ma(t));
        cfg.max_peers = 64;
        cfg.data_dir = data_dir;
        auto key = libp2p::Ed25519Keypair::generate();
        id = PeerId::from_public_key(key.public_key());
        auto [tx, rx] = net::unbounded<net::NetEvent>();
        events.emplace(std::move(rx));
        StartOptions o;
        o.lines = captured.lines();
        o.install_scoring = std::move(scoring);
        auto h = p2p::start(std::move(cfg), std::move(key), std::move(tx), net::make_shared_u64(0), std::move(o));
        if (!h) {
            error = h.error();
            return;
        }
        handle.emplace(std::move(h).value());
        const std::string l = captured.wait_out("p2p: listening on ");
        listen = l.substr(std::string("p2p: listening on ").size());
    }
    // The next event from the forwarder channel within `limit`.
    std::optional<net::NetEvent> next_event(std::chrono::seconds limit = seconds(60)) {
        auto e = events->recv_timeout(limit);
        if (!e) return std::nullopt;
        return std::move(e).value();
    }
};

pelun::Bytes tx_frame() { return net::tx_frame(gen().transaction()); }

TEST(P2pNode, StartFailures) {
    Node first;
    first.start({"/ip4/127.0.0.1/tcp/0"});
    ASSERT_TRUE(first.handle);
    struct Row {
        const char* name;
        std::vector<std::string> listen;
        std::string error_start;
    };
    const std::vector<Row> rows{
        {"a listen address in use", {first.listen}, "Address already in use"},
        {"a second address in use, the first opened", {"/ip4/127.0.0.1/tcp/0", first.listen}, "Address already in use"},
        {"an unsupported transport", {"/ip4/127.0.0.1/udp/1/quic-v1"},
         "Multiaddr is not supported: /ip4/127.0.0.1/udp/1/quic-v1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Node n;
        n.start(r.listen);
        ASSERT_TRUE(n.error);
        EXPECT_EQ(n.error->kind, pelun::IoKind::Other);
        EXPECT_EQ(n.error->message.rfind(r.error_start, 0), 0u) << n.error->message;
        EXPECT_EQ(CapturedLines::count(n.captured.out(), "p2p: node identity"), 0u);
    }
    EXPECT_EQ(CapturedLines::count(first.captured.out(), "p2p: node identity " + first.id.to_base58()), 1u);
}

TEST(P2pNode, PublishingWithoutAndWithAPeer) {
    {
        SCOPED_TRACE("no peer");
        Node lone;
        lone.start({"/ip4/127.0.0.1/tcp/0"});
        ASSERT_TRUE(lone.handle);
        lone.handle->broadcast(net::att_frame(gen().attestation()));
        EXPECT_EQ(lone.captured.wait_err("p2p: publish "), "p2p: publish attestations: insufficient peers");
    }
    Node a, b;
    a.start({"/ip4/127.0.0.1/tcp/0"});
    ASSERT_TRUE(a.handle);
    b.start({"/ip4/127.0.0.1/tcp/0"}, {a.listen});
    ASSERT_TRUE(b.handle);
    EXPECT_EQ(a.captured.wait_out("p2p: connected "), "p2p: connected " + b.id.to_base58());
    EXPECT_EQ(b.captured.wait_out("p2p: connected "), "p2p: connected " + a.id.to_base58());
    // Until b has learnt a's subscriptions its publications find nobody: send until one arrives.
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 600) << "a never received b's gossip";
        b.handle->broadcast(tx_frame());
        if (a.next_event(seconds(1))) break;
    }
    while (a.events->try_recv()) {
    }
    const std::size_t b_err = CapturedLines::count(b.captured.err(), "p2p: publish ");

    // The same transaction frame twice: published once, silently the second time.
    const pelun::Bytes tx = tx_frame(), later = tx_frame();
    b.handle->broadcast(tx);
    b.handle->broadcast(tx);
    b.handle->broadcast(later);
    auto first = a.next_event();
    auto second = a.next_event();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(net::tx_frame(std::get<net::NetEvent::Transaction>(first->v).tx), tx);
    EXPECT_EQ(net::tx_frame(std::get<net::NetEvent::Transaction>(second->v).tx), later);
    EXPECT_EQ(first->origin()->propagation_source, b.id);
    EXPECT_EQ(CapturedLines::count(b.captured.err(), "p2p: publish "), b_err);

    // The largest block payload that fits the transmit size goes out; one byte more does not.
    pelun::Bytes big(1 + 4'194'159, 0xee);
    big[0] = net::KIND_BLOCK;
    b.handle->broadcast(big);
    EXPECT_EQ(a.captured.wait_err("p2p: undecodable block from "),
              "p2p: undecodable block from " + b.id.to_base58() + ": decode error: length over cap");
    big.push_back(0xee);
    b.handle->broadcast(big);
    EXPECT_EQ(b.captured.wait_err("p2p: publish blocks: "), "p2p: publish blocks: message too large");

    // With tracing (a child of its own): the published line.
    if (trace::ON()) {
        pelun::Bytes block(1 + 5000, 0xab);
        block[0] = net::KIND_BLOCK;
        b.handle->broadcast(block);
        EXPECT_EQ(b.captured.wait_err("p2p: → published 5000"), "p2p: → published 5000 bytes on blocks");
    }
}

// A node serving 300 blocks from its log, and a fresh node dialling it: the first request (from 0)
// and the chased pages of 128, 128 and 44 bring every block, in log order, without gossip origin.
TEST(P2pNode, BlockSyncFirstRequestAndChasedPages) {
    testutil::TempDir served_dir, empty_dir;
    std::vector<pelun::Bytes> encs;
    pelun::Bytes log;
    for (std::uint64_t s = 1; s <= 300; ++s) {
        auto e = gen().envelope(400);
        e.header.slot = s;
        encs.push_back(codec::encode_envelope(e));
        pelun::put_raw(log, testutil::frame_of(encs.back()));
    }
    testutil::write_bytes(served_dir.file("blocks.log"), log);

    Node server, client;
    server.data_dir = served_dir.path;
    server.start({"/ip4/127.0.0.1/tcp/0"});
    ASSERT_TRUE(server.handle);
    client.data_dir = empty_dir.path;
    client.start({"/ip4/127.0.0.1/tcp/0"}, {server.listen});
    ASSERT_TRUE(client.handle);
    for (std::size_t i = 0; i < encs.size(); ++i) {
        auto ev = client.next_event();
        ASSERT_TRUE(ev) << "block " << i + 1 << " never came";
        const auto* b = std::get_if<net::NetEvent::Block>(&ev->v);
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(b->origin.has_value());
        ASSERT_EQ(codec::encode_envelope(b->envelope), encs[i]) << i;
    }
    EXPECT_EQ(CapturedLines::count(client.captured.err(), "p2p: sync request to "), 0u);
}

// One request on a stream of its own, the writing side closed; everything until the end.
libp2p::Task<libp2p::StreamResult<pelun::Bytes>> ask_sync(libp2p::Swarm& client, PeerId server, pelun::Bytes req) {
    std::vector<std::string> protocols{SYNC_PROTOCOL};
    auto st = co_await client.open_stream(server, protocols);
    if (!st) co_return pelun::Err(st.error());
    (void)co_await (*st)->write(req);
    (void)co_await (*st)->close_write();
    co_return co_await (*st)->read_to_end(8 << 20);
}

// Our node as the server of a plain libp2p client: a 1 MiB request has its stream reset with no
// response; the next well-formed request (max 500) gets the stored blocks after slot 0.
TEST(P2pNode, BlockSyncServerRefusesAnOversizedRequestAndAnswersTheNext) {
    testutil::TempDir dir;
    std::vector<pelun::Bytes> encs;
    pelun::Bytes log;
    for (std::uint64_t s = 0; s <= 9; ++s) {
        encs.push_back(testutil::make_encoding(s));
        pelun::put_raw(log, testutil::frame_of(encs.back()));
    }
    testutil::write_bytes(dir.file("blocks.log"), log);
    Node server;
    server.data_dir = dir.path;
    server.start({"/ip4/127.0.0.1/tcp/0"});
    ASSERT_TRUE(server.handle);

    asio::io_context io;
    auto client = libp2p::Swarm::create(io, libp2p::Ed25519Keypair::generate(), libp2p::SwarmConfig{});
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->dial(ma(server.listen)).ok());
    std::optional<libp2p::StreamResult<pelun::Bytes>> oversized, answer;
    asio::co_spawn(
        io,
        [&]() -> libp2p::Task<void> {
            // Waits for the connection by retrying the first open.
            std::vector<std::string> protocols{SYNC_PROTOCOL};
            for (;;) {
                auto st = co_await (*client)->open_stream(server.id, protocols);
                if (st) {
                    (*st)->reset();
                    break;
                }
                asio::steady_timer t(io, std::chrono::milliseconds(20));
                co_await t.async_wait(asio::use_awaitable);
            }
            pelun::Bytes mib(1 << 20, 0x00);
            mib[0] = 0x01;
            oversized = co_await ask_sync(**client, server.id, mib);
            pelun::Bytes req{0x01};
            pelun::put_u64(req, 0);
            pelun::put_u32(req, 500);
            answer = co_await ask_sync(**client, server.id, req);
        },
        asio::detached);
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (!answer && std::chrono::steady_clock::now() < end) {
        io.run_for(std::chrono::milliseconds(10));
        while ((*client)->try_next_event()) {
        }
    }
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(oversized.has_value());
    EXPECT_FALSE(oversized->ok());
    ASSERT_TRUE(answer->ok()) << libp2p::describe(answer->error());
    // Laid out by hand: tag, count 9, then each stored encoding after slot 0 with its length.
    pelun::Bytes want{0x01};
    pelun::put_u32(want, 9);
    for (std::size_t i = 1; i < encs.size(); ++i) pelun::put_bytes_u32(want, encs[i]);
    EXPECT_EQ(**answer, want);
    (*client)->shutdown();
    io.run_for(std::chrono::milliseconds(50));
}

TEST(P2pNode, PublishingTracedInAChild) {
    if (trace::ON()) GTEST_SKIP();
    std::string filter = "--gtest_filter=P2pNode.PublishingWithoutAndWithAPeer";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    std::string on = "PELUN_P2P_TRACE=1";
    std::vector<char*> env{on.data()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(P2pNode, ScoringRefusedStartUpGoesOn) {
    Node n;
    n.start({"/ip4/127.0.0.1/tcp/0"}, {}, [](gs::Gossipsub& g, bool behind_proxy) {
        // The layer's own refusal: a second installation.
        (void)install_g4_scoring(g, behind_proxy);
        return install_g4_scoring(g, behind_proxy);
    });
    ASSERT_TRUE(n.handle);
    const auto err = n.captured.err();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].rfind("p2p: peer scoring DISABLED (", 0), 0u);
    EXPECT_NE(err[0].find(") — rejections carry no penalty"), std::string::npos);
    EXPECT_EQ(CapturedLines::count(n.captured.out(), "p2p: node identity " + n.id.to_base58()), 1u);
}

// The thread's failures: before its start-up report the start fails with "p2p thread died before it
// started"; after it one line says why, and the peer count the engine reads falls to 0.
TEST(P2pNode, FailuresOfTheThread) {
    {
        SCOPED_TRACE("an exception while the swarm is built");
        Node n;
        n.start({"/ip4/127.0.0.1/tcp/0"}, {}, [](gs::Gossipsub&, bool) -> std::optional<std::string> {
            throw std::bad_alloc();
        });
        ASSERT_TRUE(n.error);
        EXPECT_EQ(n.error->kind, pelun::IoKind::Other);
        EXPECT_EQ(n.error->message, "p2p thread died before it started");
        EXPECT_TRUE(n.captured.out().empty());
        EXPECT_TRUE(n.captured.err().empty());
    }
    SCOPED_TRACE("an exception in the running loop, with a peer connected");
    Node a;
    a.start({"/ip4/127.0.0.1/tcp/0"});
    ASSERT_TRUE(a.handle);
    // b prints through lines that fail when its second connection to a is reported, while its
    // peer count is 1 (the count moves with a peer's first and last connection only). A dialer's
    // connection is up before the listener has read the end of the handshake: the lines wait until
    // a has b connected too, so that a has a connection to lose.
    CapturedLines b_lines;
    Config cfg;
    cfg.listen = {ma("/ip4/127.0.0.1/tcp/0")};
    cfg.peers = {ma(a.listen), ma(a.listen)};
    cfg.max_peers = 64;
    auto [tx, rx] = net::unbounded<net::NetEvent>();
    StartOptions o;
    o.lines = b_lines.lines();
    o.lines.out = [inner = o.lines.out, connected = std::make_shared<int>(0), &a](std::string_view l) {
        inner(l);
        if (l.rfind("p2p: connected ", 0) == 0 && ++*connected == 2) {
            (void)a.captured.wait_out("p2p: connected ");
            throw std::runtime_error("lines refused");
        }
    };
    auto b = p2p::start(std::move(cfg), libp2p::Ed25519Keypair::generate(), std::move(tx), net::make_shared_u64(0),
                        std::move(o));
    ASSERT_TRUE(b);
    EXPECT_EQ(b_lines.wait_err("p2p: the peer-to-peer thread stopped: "),
              "p2p: the peer-to-peer thread stopped: lines refused");
    EXPECT_EQ(b->peer_count->load(), 0u);
    EXPECT_EQ(CapturedLines::count(b_lines.out(), "p2p: connected "), 2u);
    // The connections went with the thread; commands are dropped without a word.
    ASSERT_NE(a.captured.wait_out("p2p: connected "), "");
    EXPECT_NE(a.captured.wait_out("p2p: disconnected "), "");
    b->broadcast(tx_frame());
    EXPECT_EQ(b_lines.err().size(), 1u);
}

// This process's own view of its threads and sockets, which no other process can change: the task
// ids of its threads named `name`, and the socket inodes its descriptors refer to.
std::set<std::string> threads_named(const std::string& name) {
    std::set<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (std::getline(comm, n) && n == name) out.insert(task.path().filename().string());
    }
    return out;
}

std::set<std::string> own_sockets() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) out.insert(target);
    }
    return out;
}

// "socket:[inode]" of the TCP socket listening on 127.0.0.1:port, from /proc/net/tcp.
std::string listening_socket(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, loc, rem, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> loc >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (loc == local && state == "0A") return "socket:[" + inode + "]";
    }
    return "";
}

template <class P>
bool within_a_minute(P done) {
    for (auto end = std::chrono::steady_clock::now() + seconds(60); std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(P2pNode, DroppingTheLastHandleEndsTheThread) {
    const auto before = threads_named("pelun-p2p");
    Node n;
    n.start({"/ip4/127.0.0.1/tcp/0"});
    ASSERT_TRUE(n.handle);
    // The node's threads (the loop's and the two of its blocking pool, which take its name) and its
    // listening socket, among this process's own.
    std::set<std::string> threads;
    for (const auto& t : threads_named("pelun-p2p"))
        if (!before.count(t)) threads.insert(t);
    ASSERT_FALSE(threads.empty());
    const int port = std::stoi(n.listen.substr(n.listen.rfind('/') + 1));
    const std::string listener = listening_socket(port);
    ASSERT_FALSE(listener.empty());
    ASSERT_TRUE(own_sockets().count(listener));

    Handle copy = *n.handle;
    n.handle.reset();
    copy.broadcast(tx_frame());  // still running: one handle is left
    { auto last = std::move(copy); }
    // The thread's end drops its sending end of the forwarder channel.
    auto e = n.events->recv_timeout(seconds(60));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), net::RecvError::Disconnected);
    // Every one of its threads ends, and the listener goes with the swarm.
    EXPECT_TRUE(within_a_minute([&] {
        for (const auto& t : threads)
            if (std::filesystem::exists("/proc/self/task/" + t)) return false;
        return true;
    }));
    EXPECT_TRUE(within_a_minute([&] { return !own_sockets().count(listener); }));
    EXPECT_EQ(n.captured.err(), std::vector<std::string>{"p2p: publish txs: insufficient peers"});
}

TEST(P2pNode, ConfigFromRunOptions) {
    engine::Config run;
    run.data_dir = "/nonexistent/data";
    run.p2p_listen = {"/ip4/127.0.0.1/tcp/0"};
    run.p2p_peers = {"/ip4/127.0.0.1/tcp/9/p2p/" + peer_n(1).to_base58()};
    run.max_peers = 2'147'483'647;
    run.behind_proxy = true;
    auto c = config_from(run);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->listen, std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/0")});
    EXPECT_EQ(c->peers.at(0).p2p_peer(), peer_n(1));
    EXPECT_EQ(c->max_peers, 2'147'483'647u);
    EXPECT_EQ(c->data_dir, run.data_dir);
    EXPECT_TRUE(c->behind_proxy);

    struct Row {
        const char* name;
        std::vector<std::string> listen, peers;
        std::uint64_t max_peers;
        std::string message_start;
    };
    const std::vector<Row> rows{
        {"max-peers one above", {}, {}, 2'147'483'648,
         "--max-peers 2147483648 is above 2147483647, the largest this node can honour"},
        {"max-peers 3000000000", {}, {}, 3'000'000'000,
         "--max-peers 3000000000 is above 2147483647, the largest this node can honour"},
        {"a bad listen address", {"/ip4/1.2.3"}, {}, 64, "--p2p-listen `/ip4/1.2.3` is not a multiaddr: "},
        {"a bad second peer, before max-peers", {}, {"/ip4/127.0.0.1/tcp/1", "nonsense"}, 3'000'000'000,
         "--p2p-peer `nonsense` is not a multiaddr: "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        engine::Config x;
        x.p2p_listen = r.listen;
        x.p2p_peers = r.peers;
        x.max_peers = r.max_peers;
        auto e = config_from(x);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind, pelun::IoKind::InvalidInput);
        EXPECT_EQ(e.error().message.rfind(r.message_start, 0), 0u) << e.error().message;
    }
}

}  // namespace
