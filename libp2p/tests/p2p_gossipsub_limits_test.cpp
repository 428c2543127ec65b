// What a peer can make gossipsub hold, against scripted peers over real swarms on 127.0.0.1: one
// inbound stream per peer, the time-out of an RPC that stopped arriving, the write deadline of a
// peer that does not read, the reopens of our stream to a peer that resets it, and no records for
// peers that are gone. Time limits run on a manual clock; the network parts wait for what they
// check.
#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/src/gossipsub/behaviour.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/src/varint.hpp"
#include "libp2p/tests/p2p_gossipsub_harness.hpp"
#include "libp2p/tests/p2p_relay.hpp"

namespace {

const std::string kBlocks = gs::g4::kBlocksTopic;
using libp2p::PeerId;
using libp2p::StreamPtr;

// A peer that speaks the gossip protocol ids only as far as streams go: it keeps the streams we
// open to it and reads them (or, with drain off, never reads a byte).
struct RawGossip : libp2p::ProtocolHandler {
    bool drain = true;
    libp2p::Host* host = nullptr;
    std::vector<StreamPtr> inbound;
    std::vector<std::string> protocols() const override { return {gs::g4::kProtocolV11, gs::g4::kProtocolV10}; }
    void attach(libp2p::Host& h) override { host = &h; }
    void on_inbound_stream(StreamPtr s) override {
        inbound.push_back(s);
        if (!drain) return;
        asio::co_spawn(host->executor(), [s]() -> libp2p::Task<void> {
            for (;;) {
                auto r = co_await s->read_some(1 << 16);
                if (!r || r->empty()) co_return;
            }
        }, asio::detached);
    }
};

struct Peer {
    std::shared_ptr<libp2p::Swarm> swarm;
    std::shared_ptr<gs::Gossipsub> gossip;   // the node under test only
    std::shared_ptr<RawGossip> raw;          // scripted peers only
    libp2p::Multiaddr addr;
    std::vector<libp2p::SwarmEvent> events;
    std::vector<gs::Delivery> delivered;     // the node under test only
    const PeerId& id() const { return swarm->local_peer_id(); }
};

// A stream the scripted peer opened, with a reader that notices when the other side resets it.
struct Opened {
    StreamPtr stream;
    std::shared_ptr<bool> reset = std::make_shared<bool>(false);
};

struct Limits : ::testing::Test {
    asio::io_context io;
    ManualClock clock;
    std::vector<std::unique_ptr<Peer>> peers;

    ~Limits() override {
        for (auto& p : peers) p->swarm->shutdown();
        io.run_for(50ms);
    }
    std::unique_ptr<Peer> base() {
        auto key = libp2p::Ed25519Keypair::generate();
        auto s = libp2p::Swarm::create(io, key, {});
        EXPECT_TRUE(s.ok());
        auto p = std::make_unique<Peer>();
        p->swarm = *s;
        return p;
    }
    void listen(Peer& p) {
        EXPECT_TRUE(p.swarm->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
        p.addr = p.swarm->listen_addresses().at(0);
    }
    // The node under test: gossipsub on the manual clock, subscribed to the blocks topic.
    Peer& node() {
        auto p = base();
        gs::GossipsubHandlers h;
        h.on_message = [raw = p.get()](const gs::Delivery& d) { raw->delivered.push_back(d); };
        auto g = gs::Gossipsub::create(test_config(), p->swarm->identity(), std::move(h), clock.fn());
        EXPECT_TRUE(g.ok());
        p->gossip = *g;
        p->swarm->add_handler(p->gossip);
        p->gossip->subscribe(kBlocks);
        listen(*p);
        peers.push_back(std::move(p));
        return *peers.back();
    }
    // A scripted peer connected to `to`.
    Peer& scripted(Peer& to, bool drain = true) {
        auto p = base();
        p->raw = std::make_shared<RawGossip>();
        p->raw->drain = drain;
        p->swarm->add_handler(p->raw);
        peers.push_back(std::move(p));
        Peer& s = *peers.back();
        EXPECT_TRUE(s.swarm->dial(to.addr.with_p2p(to.id())).ok());
        EXPECT_TRUE(run_until([&] { return to.gossip->has_peer(s.id()) && s.swarm->is_connected(to.id()); }));
        return s;
    }
    void pump() {
        for (auto& p : peers)
            while (auto e = p->swarm->try_next_event()) p->events.push_back(std::move(*e));
    }
    // Runs until pred() holds. The limit only bounds how long a failing test hangs.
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
    // Moves the clock on by `limit` and then by a millisecond, applying node's time limits after
    // each: `held()` must be true after the first step and false after the second.
    template <class F>
    void expect_limit(Peer& node, Millis limit, F held) {
        clock.advance(limit);
        node.gossip->enforce_time_limits();
        EXPECT_TRUE(held());
        clock.advance(1ms);
        node.gossip->enforce_time_limits();
        EXPECT_FALSE(held());
    }
    // A gossip stream from `from` to `to` (lazily negotiated, as peers do).
    Opened open(Peer& from, Peer& to) {
        Opened o;
        bool done = false;
        asio::co_spawn(io, [&]() -> libp2p::Task<void> {
            std::vector<std::string> ids{gs::g4::kProtocolV11};
            auto st = co_await from.swarm->open_stream(to.id(), std::move(ids));
            if (st) o.stream = *st;
            done = true;
        }, asio::detached);
        EXPECT_TRUE(run_until([&] { return done; }));
        EXPECT_TRUE(o.stream);
        if (!o.stream) return o;
        asio::co_spawn(io, [s = o.stream, flag = o.reset]() -> libp2p::Task<void> {
            auto r = co_await s->read_some(1);  // the node under test never writes on it
            if (!r) *flag = true;
        }, asio::detached);
        return o;
    }
    // `from` dials `to` through the relay.
    void dial_through(Peer& from, Peer& to, const libp2p::testing::Relay& relay) {
        const auto at = libp2p::Multiaddr::from_ip_port("127.0.0.1", relay.port());
        EXPECT_TRUE(from.swarm->dial(at.with_p2p(to.id())).ok());
        EXPECT_TRUE(run_until([&] { return from.gossip->has_peer(to.id()) && to.gossip->has_peer(from.id()); }));
    }
    // Queues fresh signed messages from `from` to `to`, one every 100 ms, until `to` is handed one
    // of them (not one queued by an earlier call).
    bool gets_through(Peer& from, Peer& to) {
        const std::uint64_t first = notes + 1;
        auto next = std::chrono::steady_clock::now();
        return run_until([&] {
            if (std::any_of(to.delivered.begin(), to.delivered.end(), [&](const gs::Delivery& d) { return d.seqno >= first; }))
                return true;
            if (std::chrono::steady_clock::now() >= next) {
                ++notes;
                (void)from.gossip->send(to.id(), rpc_publish(signed_msg(7, kBlocks, "note " + std::to_string(notes), notes)));
                next += 100ms;
            }
            return false;
        });
    }
    std::uint64_t notes = 0;
    void write(const Opened& o, const pelun::Bytes& bytes) {
        bool done = false;
        asio::co_spawn(io, [&]() -> libp2p::Task<void> {
            auto w = co_await o.stream->write(bytes);
            EXPECT_TRUE(w.ok());
            done = true;
        }, asio::detached);
        ASSERT_TRUE(run_until([&] { return done; }));
    }
};

// The first `n` bytes of an RPC announcing `len` bytes.
pelun::Bytes partial_rpc(std::size_t len, std::size_t n) {
    pelun::Bytes b = libp2p::uvarint(len);
    b.resize(b.size() + n, 0x0a);
    return b;
}

pelun::Bytes framed(const pb::RPC& rpc) {
    std::string enc = rpc.SerializeAsString();
    pelun::Bytes b = libp2p::uvarint(enc.size());
    b.insert(b.end(), enc.begin(), enc.end());
    return b;
}

TEST_F(Limits, NewerInboundStreamReplacesTheOneBefore) {
    Peer& a = node();
    Peer& x = scripted(a);
    Opened first = open(x, a);
    write(first, partial_rpc(100'000, 1'000));
    ASSERT_TRUE(run_until([&] { return a.gossip->receiving(x.id()); }));
    // The second stream takes the first one's place: the first is reset with its half message.
    Opened second = open(x, a);
    ASSERT_TRUE(run_until([&] { return *first.reset; }));
    EXPECT_FALSE(a.gossip->receiving(x.id()));
    write(second, framed(rpc_subscribe(kBlocks)));
    ASSERT_TRUE(run_until([&] { return a.gossip->router().known_topics() == 1; }));
    EXPECT_FALSE(*second.reset);

    // Twenty streams, each with a message begun: whichever reaches gossip last is kept.
    std::vector<Opened> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back(open(x, a));
        write(many.back(), partial_rpc(200'000, 100'000));
    }
    auto resets = [&] {
        int n = *second.reset ? 1 : 0;
        for (const auto& o : many) n += *o.reset ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(run_until([&] { return resets() == 20 && a.gossip->receiving(x.id()); }));
    EXPECT_TRUE(a.swarm->is_connected(x.id()));
}

TEST_F(Limits, RpcIsResetWhenItsBytesStopForTheMessageTimeout) {
    Peer& a = node();
    Peer& x = scripted(a);
    // The stream goes the message time-out after the last bytes came, not a millisecond sooner.
    auto reset_after_the_time_out = [&](const Opened& o) {
        expect_limit(a, gs::Gossipsub::kMessageTimeout, [&] { return a.gossip->receiving(x.id()); });
        EXPECT_TRUE(run_until([&] { return *o.reset; }));
    };
    Opened s = open(x, a);
    write(s, partial_rpc(1'000, 10));
    // Nothing waits to be written to x either, so only the message time-out can act.
    ASSERT_TRUE(run_until([&] { return a.gossip->receiving(x.id()) && a.gossip->queued_bytes(x.id()) == 0; }));
    reset_after_the_time_out(s);
    EXPECT_TRUE(a.swarm->is_connected(x.id()));  // only the stream goes

    // An RPC whose bytes keep coming, a piece every 20 s, is kept long past the time-out (as on a
    // slow link); once they stop, it goes the time-out after its last piece.
    Opened slow = open(x, a);
    auto piece_taken = [&] { return a.gossip->last_arrival(x.id()) == clock.now(); };
    write(slow, partial_rpc(100'000, 1'000));
    ASSERT_TRUE(run_until(piece_taken));
    for (int i = 0; i < 3; ++i) {
        clock.advance(20s);
        a.gossip->enforce_time_limits();
        ASSERT_TRUE(a.gossip->receiving(x.id())) << i;
        write(slow, pelun::Bytes(1'000, 0x0a));
        ASSERT_TRUE(run_until(piece_taken)) << i;
    }
    reset_after_the_time_out(slow);

    // A new stream works; an RPC completed within the time-out is taken, and once it is complete
    // the time that passes costs nothing.
    Opened again = open(x, a);
    pelun::Bytes rpc = framed(rpc_subscribe(kBlocks));
    write(again, pelun::Bytes(rpc.begin(), rpc.begin() + 3));
    ASSERT_TRUE(run_until([&] { return a.gossip->receiving(x.id()) && a.gossip->queued_bytes(x.id()) == 0; }));
    clock.advance(gs::Gossipsub::kMessageTimeout);
    a.gossip->enforce_time_limits();
    write(again, pelun::Bytes(rpc.begin() + 3, rpc.end()));
    ASSERT_TRUE(run_until([&] { return a.gossip->router().known_topics() == 1 && !a.gossip->receiving(x.id()); }));
    clock.advance(gs::Gossipsub::kMessageTimeout + 1ms);
    a.gossip->enforce_time_limits();
    EXPECT_FALSE(*again.reset);
}

TEST_F(Limits, PeerThatDoesNotReadIsDroppedAtTheWriteDeadline) {
    Peer& a = node();
    Peer& reader = scripted(a);
    Peer& stuck = scripted(a, /*drain=*/false);
    ASSERT_TRUE(run_until([&] { return reader.raw->inbound.size() == 1 && stuck.raw->inbound.size() == 1; }));
    // 1 MB to each: the reader takes it; the other's stream window (256 KiB) fills and stays full.
    pb::RPC big;
    big.add_publish()->set_data(std::string(1'000'000, 'b'));
    ASSERT_TRUE(a.gossip->send(reader.id(), big));
    ASSERT_TRUE(a.gossip->send(stuck.id(), big));
    ASSERT_TRUE(run_until([&] { return a.gossip->queued_bytes(reader.id()) == 0; }));
    EXPECT_GT(a.gossip->queued_bytes(stuck.id()), 1'000'000u);

    expect_limit(a, gs::Gossipsub::kWriteDeadline, [&] { return a.swarm->is_connected(stuck.id()); });
    // Dropped at once, its queue freed; the reader, with nothing waiting, stays.
    EXPECT_FALSE(a.gossip->has_peer(stuck.id()));
    EXPECT_EQ(a.gossip->queued_bytes(stuck.id()), 0u);
    EXPECT_TRUE(a.swarm->is_connected(reader.id()));
    // The owner of the swarm learns why from the close.
    ASSERT_TRUE(run_until([&] { return !stuck.swarm->is_connected(a.id()); }));
    std::optional<std::string> cause;
    for (const auto& e : a.events)
        if (auto* c = std::get_if<libp2p::ConnectionClosed>(&e); c && c->peer == stuck.id()) cause = c->cause;
    EXPECT_EQ(cause, std::optional<std::string>("gossip: peer did not read our messages within 30 s"));
}

TEST_F(Limits, PeerThatReadsSlowlyIsKeptUntilItStops) {
    Peer& a = node();
    Peer& slow = scripted(a, /*drain=*/false);
    ASSERT_TRUE(run_until([&] { return slow.raw->inbound.size() == 1; }));
    // 24 RPCs of 200 kB queued at once, far more than the stream window lets through unread.
    pb::RPC rpc;
    rpc.add_publish()->set_data(std::string(200'000, 's'));
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(a.gossip->send(slow.id(), rpc));
    // The peer reads a piece at a time, every 20 s until one more RPC has been written: they wait
    // 60 s, twice the write deadline, yet the peer takes our bytes and stays.
    auto reading = std::make_shared<bool>(false);
    auto read_a_piece = [&] {
        if (*reading) return;
        *reading = true;
        asio::co_spawn(io, [in = slow.raw->inbound[0], reading]() -> libp2p::Task<void> {
            (void)co_await in->read_some(16 * 1024);
            *reading = false;
        }, asio::detached);
    };
    for (int i = 0; i < 3; ++i) {
        clock.advance(20s);
        a.gossip->enforce_time_limits();
        ASSERT_TRUE(a.gossip->has_peer(slow.id())) << i;
        const std::size_t before = a.gossip->queued_bytes(slow.id());
        ASSERT_TRUE(run_until([&] {
            read_a_piece();
            return a.gossip->queued_bytes(slow.id()) < before;
        })) << i;
    }
    // Then it stops: the write deadline counts from the last bytes it took.
    ASSERT_GT(a.gossip->queued_bytes(slow.id()), 0u);
    expect_limit(a, gs::Gossipsub::kWriteDeadline, [&] { return a.swarm->is_connected(slow.id()); });
    EXPECT_EQ(a.gossip->queued_bytes(slow.id()), 0u);
}

// a gossips to b through a relay; b resets a's stream, and a opens another a second later. A reset
// by b's message time-out, which can only come once the stream has carried a's RPCs that long,
// leaves a's reopens as they were however often it happens; resets sooner than that (here b
// refusing an RPC over its transmit size) use them up, and after kMaxReopens a gives up on b.
TEST_F(Limits, ResetsByTheMessageTimeoutDoNotUseUpReopens) {
    for (const bool timed_out : {true, false}) {
        SCOPED_TRACE(timed_out ? "b's message time-out" : "b refusing a large RPC");
        Peer& a = node();
        Peer& b = node();
        libp2p::testing::Relay relay(io, libp2p::tcp_target(b.addr)->port);
        dial_through(a, b, relay);
        ASSERT_TRUE(gets_through(a, b));
        for (int round = 1; round <= gs::Gossipsub::kMaxReopens + 1; ++round) {
            SCOPED_TRACE(round);
            if (timed_out) {
                // b is handed the start of an RPC and then nothing, until its time-out resets the
                // stream. a's part is written (nothing waits for its write deadline).
                relay.hold();
                pb::RPC stalled;
                stalled.add_publish()->set_data(std::string(150'000, 't'));
                ASSERT_TRUE(a.gossip->send(b.id(), stalled));
                ASSERT_TRUE(run_until([&] { return a.gossip->queued_bytes(b.id()) == 0 && relay.held() >= 150'000; }))
                    << a.gossip->queued_bytes(b.id()) << " bytes queued, " << relay.held() << " held";
                ASSERT_TRUE(run_until([&] {
                    relay.let_through(4096);
                    return b.gossip->receiving(a.id());
                }));
                clock.advance(gs::Gossipsub::kMessageTimeout + 1ms);
                b.gossip->enforce_time_limits();
                ASSERT_FALSE(b.gossip->receiving(a.id()));
                relay.release();
            } else {
                pb::RPC huge;
                huge.add_publish()->set_data(std::string(gs::g4::kMaxTransmitSize, 'h'));
                ASSERT_TRUE(a.gossip->send(b.id(), huge));
            }
            // a learns of the reset at its next write; what it queued for the dead stream is lost,
            // and the messages after that go through the new one.
            if (!timed_out && round > gs::Gossipsub::kMaxReopens) {
                ASSERT_TRUE(run_until([&] { return !a.gossip->has_peer(b.id()); }));
                EXPECT_TRUE(a.swarm->is_connected(b.id()));
            } else {
                ASSERT_TRUE(gets_through(a, b));
            }
        }
    }
}

// A stream that is not on any connection of ours.
struct Orphan : libp2p::Stream {
    PeerId who;
    bool was_reset = false;
    explicit Orphan(PeerId p) : who(std::move(p)) {}
    const PeerId& peer() const override { return who; }
    libp2p::ConnectionId connection() const override { return 999; }
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> write(pelun::ByteView) override { co_return pelun::Unit{}; }
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> close_write() override { co_return pelun::Unit{}; }
    void reset() override { was_reset = true; }

protected:
    libp2p::Task<libp2p::StreamResult<pelun::Bytes>> read_chunk() override { co_return pelun::Bytes{}; }
};

TEST_F(Limits, NoRecordForAPeerWhoseConnectionsHaveClosed) {
    Peer& a = node();
    Peer& x = scripted(a);
    a.events.clear();
    const auto remote = *libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
    x.swarm->disconnect(a.id());
    ASSERT_TRUE(run_until([&] { return !a.swarm->is_connected(x.id()); }));
    EXPECT_FALSE(a.gossip->has_peer(x.id()));
    // The owner handles the connection's events after the close: the endpoint finds no record.
    a.gossip->note_endpoint(x.id(), false, remote);
    EXPECT_FALSE(a.gossip->has_peer(x.id()));
    // A stream negotiated after the close is refused.
    auto late = std::make_shared<Orphan>(x.id());
    a.gossip->on_inbound_stream(late);
    EXPECT_TRUE(late->was_reset);
    EXPECT_FALSE(a.gossip->has_peer(x.id()));
    EXPECT_EQ(a.gossip->publish(kBlocks, bytes_of("to nobody")), gs::PublishOutcome::NoPeers);
}

}  // namespace
