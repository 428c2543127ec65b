// What a peer can make gossipsub hold, against scripted peers over real swarms on 127.0.0.1: one
// inbound stream per peer, the time limits of an RPC that stops or trickles, the budget of all
// unfinished RPCs, the write deadline of a peer that does not read, what is kept back for a peer
// that reads slowly, the caps of the send queues, the reopens of our stream to a peer that resets
// it, and no records for peers that are gone. Time limits run on a manual clock; the network parts
// wait for what they check.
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

// A scripted peer that reads the node's stream to it a piece at a time, and what it has read.
struct SlowReader {
    Peer* peer;
    pelun::Bytes got;
};

// A stream the scripted peer opened, with a reader that notices when the other side resets it.
struct Opened {
    StreamPtr stream;
    std::shared_ptr<bool> reset = std::make_shared<bool>(false);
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

// An RPC of one message: by `author` (ours, when it is the node's id) or by nobody we know.
pb::RPC message(const std::string& data, const std::optional<PeerId>& author = std::nullopt) {
    pb::RPC rpc;
    auto* m = rpc.add_publish();
    m->set_data(data);
    if (author) m->set_from(str_of(*author));
    return rpc;
}

// The messages' data in the RPCs of a stream's bytes, in order; whole frames only.
std::vector<std::string> messages_in(const pelun::Bytes& stream) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size();) {
        auto len = libp2p::read_uvarint(pelun::ByteView(stream).subspan(at));
        if (!len || at + len->size + len->value > stream.size()) break;
        pb::RPC rpc;
        EXPECT_TRUE(rpc.ParseFromArray(stream.data() + at + len->size, static_cast<int>(len->value)));
        for (const auto& m : rpc.publish()) out.push_back(m.data());
        at += len->size + len->value;
    }
    return out;
}

const std::string kBehind = "gossip: peer fell behind our messages for 30 s";
const std::string kQueueFull = "gossip: our messages to the peer passed the send queue's cap";

struct Limits : ::testing::Test {
    asio::io_context io;
    ManualClock clock;
    std::vector<std::unique_ptr<Peer>> peers;

    ~Limits() override {
        for (auto& p : peers) p->swarm->shutdown();
        io.run_for(50ms);
    }
    // With a fixed window, a stream's receive window stays at its first size however the peer
    // reads: a peer that takes a piece of its stream lets exactly that much more come.
    std::unique_ptr<Peer> base(bool fixed_window = false) {
        auto key = libp2p::Ed25519Keypair::generate();
        libp2p::SwarmConfig cfg;
        if (fixed_window) cfg.yamux.max_stream_window = cfg.yamux.initial_window;
        auto s = libp2p::Swarm::create(io, key, cfg);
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
    Peer& scripted(Peer& to, bool drain = true, bool fixed_window = false) {
        auto p = base(fixed_window);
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
    // The scripted peer reads `n` bytes of the node's stream to it (they must be there to read).
    void read(SlowReader& r, std::size_t n) {
        bool done = false;
        asio::co_spawn(io, [&]() -> libp2p::Task<void> {
            auto b = co_await r.peer->raw->inbound.at(0)->read_exact(n);
            EXPECT_TRUE(b.ok());
            if (b) r.got.insert(r.got.end(), b->begin(), b->end());
            done = true;
        }, asio::detached);
        ASSERT_TRUE(run_until([&] { return done; }));
    }
    // A scripted peer that reads nothing unless told to, its stream window fixed, once the node's
    // stream to it has carried the node's subscriptions (read here): nothing of the node's own
    // then waits behind what a test queues.
    SlowReader slow_reader(Peer& node) {
        Peer& p = scripted(node, /*drain=*/false, /*fixed_window=*/true);
        EXPECT_TRUE(run_until([&] { return p.raw->inbound.size() == 1; }));
        SlowReader r{&p, {}};
        read(r, framed(rpc_subscribe(kBlocks)).size());
        EXPECT_TRUE(messages_in(r.got).empty());
        return r;
    }
    // The peer takes half its (fixed) stream window, and `node` writes the next step into it.
    void take_step(Peer& node, SlowReader& r) {
        read(r, libp2p::YamuxConfig{}.initial_window / 2);
        ASSERT_TRUE(run_until([&] { return node.gossip->last_step(r.peer->id()) == clock.now(); }));
    }
    // The cause of the close of the node's connection to `peer`.
    std::optional<std::string> close_cause(Peer& node, const Peer& peer) {
        EXPECT_TRUE(run_until([&] { return !peer.swarm->is_connected(node.id()); }));
        for (const auto& e : node.events)
            if (auto* c = std::get_if<libp2p::ConnectionClosed>(&e); c && c->peer == peer.id()) return c->cause;
        return std::nullopt;
    }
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

    // An RPC whose bytes keep coming at 20 kB/s, a piece every 20 s, is kept long past the time-out
    // (as on a slow link); once they stop, it goes the time-out after its last piece.
    Opened slow = open(x, a);
    auto piece_taken = [&] { return a.gossip->last_arrival(x.id()) == clock.now(); };
    write(slow, partial_rpc(2'000'000, 1'000));
    ASSERT_TRUE(run_until(piece_taken));
    for (int i = 0; i < 3; ++i) {
        clock.advance(20s);
        a.gossip->enforce_time_limits();
        ASSERT_TRUE(a.gossip->receiving(x.id())) << i;
        write(slow, pelun::Bytes(400'000, 0x0a));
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

// A peer that sends all but a little of its RPC and then a byte every 29 s never meets the time-out
// without bytes; its RPC goes once it is not whole the time-out plus its size at 16 KiB/s after its
// first byte (4,194,000 bytes: 30 + 249.98 s), not a millisecond sooner.
TEST_F(Limits, TrickledRpcGoesWhenItsSizeAtTheFloorRateHasPassed) {
    Peer& a = node();
    Peer& x = scripted(a);
    for (const std::size_t size : {std::size_t{100'000}, std::size_t{4'194'000}}) {
        SCOPED_TRACE(size);
        const Millis start = clock.now();
        const Millis deadline = start + 30s + Millis(size * 1000 / 16'384);
        Opened o = open(x, a);
        write(o, partial_rpc(size, size - 1'000));
        ASSERT_TRUE(run_until([&] { return a.gossip->last_arrival(x.id()) == start; }));
        // A byte every 29 s while the next one still comes before the deadline.
        while (clock.now() + 29s < deadline) {
            clock.advance(29s);
            a.gossip->enforce_time_limits();
            ASSERT_TRUE(a.gossip->receiving(x.id()));
            write(o, pelun::Bytes(1, 0x0a));
            ASSERT_TRUE(run_until([&] { return a.gossip->last_arrival(x.id()) == clock.now(); }));
        }
        expect_limit(a, deadline - clock.now(), [&] { return a.gossip->receiving(x.id()); });
        EXPECT_TRUE(run_until([&] { return *o.reset; }));
        EXPECT_EQ(a.gossip->partial_bytes(), 0u);
    }
    EXPECT_TRUE(a.swarm->is_connected(x.id()));
}

// The unfinished RPCs of all peers hold at most the budget. One that stopped gives up its bytes
// for one that keeps coming, and its stream goes on: the rest of it is thrown away and the next
// RPC on the stream is taken.
TEST_F(Limits, PartialBudgetGoesToTheRpcsThatMove) {
    Peer& a = node();
    a.gossip->set_budgets(1'000'000, gs::Gossipsub::kMaxQueuedBytesTotal);
    Peer& stalled = scripted(a);
    Peer& moving = scripted(a);
    Opened s = open(stalled, a);
    write(s, partial_rpc(800'000, 700'000));
    ASSERT_TRUE(run_until([&] { return a.gossip->partial_bytes(stalled.id()) >= 700'000; }));
    EXPECT_LE(a.gossip->partial_bytes(), 1'000'000u);
    clock.advance(10s);

    // 400 kB of 500 kB from the other peer: together more than the budget; the stalled RPC gives way.
    Opened m = open(moving, a);
    pelun::Bytes rpc = framed(rpc_publish(signed_msg(7, kBlocks, std::string(500'000, 'm'), 1)));
    write(m, pelun::Bytes(rpc.begin(), rpc.begin() + 400'000));
    ASSERT_TRUE(run_until([&] { return a.gossip->partial_bytes(moving.id()) >= 400'000; }));
    EXPECT_EQ(a.gossip->partial_bytes(stalled.id()), 0u);
    EXPECT_TRUE(a.gossip->receiving(stalled.id()));
    EXPECT_EQ(a.gossip->partials_dropped(), 1u);
    EXPECT_LE(a.gossip->partial_bytes(), 1'000'000u);
    write(m, pelun::Bytes(rpc.begin() + 400'000, rpc.end()));
    ASSERT_TRUE(run_until([&] { return a.delivered.size() == 1; }));
    EXPECT_EQ(a.delivered[0].data.size(), 500'000u);

    // The stalled stream's rest is read and dropped, and what it sends next is taken.
    write(s, pelun::Bytes(100'000, 0x0a));
    write(s, framed(rpc_subscribe(kBlocks)));
    ASSERT_TRUE(run_until(
        [&] { return a.gossip->router().known_topics() == 1 && !a.gossip->receiving(stalled.id()); }));
    EXPECT_FALSE(*s.reset);
    EXPECT_EQ(a.gossip->partial_bytes(), 0u);
    EXPECT_EQ(a.delivered.size(), 1u);
}

// A large RPC arrives into a mapping, kept for the next one when it is done with; the pages it
// wrote stay resident and count for the next RPC from the moment it takes the mapping, before any
// of its bytes have come.
TEST_F(Limits, ReusedMappingCountsItsResidentPagesAtOnce) {
    Peer& a = node();
    Peer& x = scripted(a);
    Opened o = open(x, a);
    const pelun::Bytes first = framed(message(std::string(300'000, 'f')));
    write(o, first);
    ASSERT_TRUE(run_until([&] { return !a.gossip->receiving(x.id()); }));
    // The next RPC's length alone: 300,000 bytes of data made an RPC of 300,008, on 74 pages.
    write(o, libp2p::uvarint(200'000));
    ASSERT_TRUE(run_until([&] { return a.gossip->partial_bytes(x.id()) > 0; }));
    EXPECT_EQ(a.gossip->partial_bytes(x.id()), 74u * 4096);
    EXPECT_EQ(a.gossip->partial_bytes(), 74u * 4096);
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

// A peer that takes a step of a large RPC every 20 s keeps it moving: the small messages queued
// behind it wait as long as it would take at 16 KiB/s, then 30 s more, and are dropped; a control
// RPC among them is never dropped, and a peer that has left one waiting that long is disconnected.
// Without one, the peer goes once it has stayed behind for 30 s more.
TEST_F(Limits, KeptBackMessagesAreDroppedByAgeAndAPeerThatStaysBehindGoes) {
    for (const bool control : {false, true}) {
        SCOPED_TRACE(control ? "a control RPC kept back" : "messages only");
        Peer& a = node();
        SlowReader r = slow_reader(a);
        Peer& slow = *r.peer;
        const pb::RPC big = message(std::string(2'000'000, 'b'));
        ASSERT_TRUE(a.gossip->send(slow.id(), big));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.gossip->send(slow.id(), message(std::string(10'000, 'k'))));
        if (control) {
            ASSERT_TRUE(a.gossip->send(slow.id(), rpc_subscribe(kBlocks)));
        }
        ASSERT_TRUE(run_until([&] { return a.gossip->last_step(slow.id()) == clock.now(); }));
        const Millis due = clock.now() + Millis(big.ByteSizeLong() * 1000 / 16'384) + 30s;
        // A step every 20 s: the write deadline never comes.
        while (clock.now() + 20s < due) {
            clock.advance(20s);
            a.gossip->enforce_time_limits();
            take_step(a, r);
        }
        expect_limit(a, due - clock.now(), [&] { return a.gossip->drops().forwarded == 0; });
        EXPECT_EQ(a.gossip->drops().forwarded, 5u);
        EXPECT_EQ(a.gossip->drops().own, 0u);
        if (!control) {
            // The large RPC still moves, but the peer stays behind: it goes 30 s after the drops.
            EXPECT_TRUE(a.swarm->is_connected(slow.id()));
            take_step(a, r);
            clock.advance(20s);
            a.gossip->enforce_time_limits();
            take_step(a, r);
            expect_limit(a, due + 1ms + 30s - clock.now(), [&] { return a.swarm->is_connected(slow.id()); });
        }
        EXPECT_FALSE(a.gossip->has_peer(slow.id()));
        EXPECT_EQ(a.gossip->queued_bytes(), 0u);
        EXPECT_EQ(close_cause(a, slow), std::optional<std::string>(kBehind));
        // What did reach it is the large message's start, nothing after it.
        EXPECT_TRUE(messages_in(r.got).empty());
    }
}

// A peer that takes our bytes at 24 KiB a second, half again the floor rate, is sent a burst of 60
// messages of 20 kB (more than it takes in 30 s: dropping some is right), then 29 s later a 2 MB
// message and a small one behind it. The large one takes it about 80 s: while it comes at that
// pace the peer is not behind for the burst's drops, the small one behind it is not dropped, and
// once it has taken everything kept back it is behind no more. Both arrive whole and it stays.
TEST_F(Limits, PeerTakingALargeMessageAtAnHonestPaceStays) {
    Peer& a = node();
    SlowReader r = slow_reader(a);
    Peer& peer = *r.peer;
    // Reads what it is allowed, as it comes.
    struct Pace {
        std::size_t allowance = 0;
        pelun::Bytes got;
        bool ended = false;
    };
    auto pace = std::make_shared<Pace>();
    auto wake = std::make_shared<libp2p::Signal>(io.get_executor());
    asio::co_spawn(io, [in = peer.raw->inbound.at(0), pace, wake]() -> libp2p::Task<void> {
        for (;;) {
            if (pace->allowance == 0) {
                co_await wake->wait();
                continue;
            }
            auto b = co_await in->read_some(pace->allowance);
            if (!b || b->empty()) break;
            pace->allowance -= b->size();
            pace->got.insert(pace->got.end(), b->begin(), b->end());
        }
        pace->ended = true;
    }, asio::detached);

    const std::string big(2'000'000, 'B'), last = "the one behind it";
    auto arrived = [&] {
        const auto m = messages_in(pace->got);
        return !m.empty() && m.back() == last;
    };
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(a.gossip->send(peer.id(), message(std::to_string(i) + std::string(20'000, 'p'))));
    for (int second = 1; second <= 300 && !arrived() && !pace->ended; ++second) {
        if (second == 29) {
            ASSERT_TRUE(a.gossip->send(peer.id(), message(big)));
            ASSERT_TRUE(a.gossip->send(peer.id(), message(last)));
        }
        clock.advance(1s);
        a.gossip->enforce_time_limits();
        pace->allowance = 24 * 1024;
        wake->notify();
        ASSERT_TRUE(run_until([&] { return pace->allowance == 0 || arrived() || pace->ended; })) << second;
    }
    const auto got = messages_in(pace->got);
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(got[got.size() - 2] == big) << got[got.size() - 2].size() << " bytes instead";
    EXPECT_TRUE(got.back() == last);
    // Of the burst, what arrived came in order and the rest was dropped.
    const std::size_t burst = got.size() - 2;
    for (std::size_t i = 0; i < burst; ++i) EXPECT_TRUE(got[i] == std::to_string(i) + std::string(20'000, 'p')) << i;
    EXPECT_GT(a.gossip->drops().forwarded, 0u);
    EXPECT_EQ(a.gossip->drops().forwarded, 60 - burst);
    a.gossip->enforce_time_limits();
    EXPECT_TRUE(a.swarm->is_connected(peer.id()));
    EXPECT_TRUE(a.gossip->has_peer(peer.id()));
}

// A peer that reads nothing for 20 s and then reads fast is handed every message queued meanwhile,
// in order.
TEST_F(Limits, PeerThatReadsNothingFor20SecondsLosesNothing) {
    Peer& a = node();
    Peer& paused = *slow_reader(a).peer;
    std::vector<std::string> sent;
    for (int i = 0; i <= 20; ++i) {
        sent.push_back(std::to_string(i) + std::string(20'000, 'p'));
        ASSERT_TRUE(a.gossip->send(paused.id(), message(sent.back())));
        io.poll();
        if (i < 20) clock.advance(1s);
        a.gossip->enforce_time_limits();
    }
    ASSERT_GT(a.gossip->queued_bytes(paused.id()), 0u);
    // Now it reads everything, as fast as it comes.
    auto got = std::make_shared<pelun::Bytes>();
    asio::co_spawn(io, [in = paused.raw->inbound.at(0), got]() -> libp2p::Task<void> {
        for (;;) {
            auto b = co_await in->read_some(1 << 16);
            if (!b || b->empty()) co_return;
            got->insert(got->end(), b->begin(), b->end());
        }
    }, asio::detached);
    ASSERT_TRUE(run_until([&] { return messages_in(*got).size() >= sent.size(); }));
    EXPECT_EQ(messages_in(*got), sent);
    a.gossip->enforce_time_limits();
    EXPECT_EQ(a.gossip->drops().forwarded, 0u);
    EXPECT_TRUE(a.swarm->is_connected(paused.id()));
}

// A full queue (here its 1,024 RPCs kept back) makes room by dropping kept-back forwarded messages,
// the oldest first; our own messages give way only to control, which is never dropped but never
// queued past the cap either: a peer whose queue holds nothing but control is disconnected at once
// when more comes.
TEST_F(Limits, FullQueueGivesWayToForwardedMessagesAndNeverRefusesControl) {
    Peer& a = node();
    Peer& slow = *slow_reader(a).peer;
    ASSERT_TRUE(a.gossip->send(slow.id(), message(std::string(300'000, 'w'))));  // written, in part
    ASSERT_TRUE(run_until([&] { return a.gossip->last_step(slow.id()).has_value(); }));
    const std::size_t n = gs::Gossipsub::kMaxQueuedRpcs;
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(a.gossip->send(slow.id(), message("f" + std::to_string(i))));
    // Our own messages push out forwarded ones, the oldest first ...
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(a.gossip->send(slow.id(), message("o" + std::to_string(i), a.id()))) << i;
        ASSERT_EQ(a.gossip->drops().forwarded, i + 1);
    }
    // ... but not one another; nor does a forwarded message push out our own.
    EXPECT_FALSE(a.gossip->send(slow.id(), message("o-late", a.id())));
    EXPECT_FALSE(a.gossip->send(slow.id(), message("f-late")));
    EXPECT_EQ(a.gossip->drops().own, 1u);
    EXPECT_EQ(a.gossip->drops().forwarded, n + 1);
    // Control: queued, pushing out our oldest message, and so each control after it, until the
    // queue holds nothing but control; the next finds no room and the peer goes at once.
    ASSERT_TRUE(a.gossip->send(slow.id(), rpc_subscribe(kBlocks)));
    EXPECT_EQ(a.gossip->drops().own, 2u);
    a.gossip->enforce_time_limits();
    EXPECT_TRUE(a.swarm->is_connected(slow.id()));
    for (std::size_t i = 1; i < n; ++i) ASSERT_TRUE(a.gossip->send(slow.id(), rpc_subscribe(kBlocks))) << i;
    EXPECT_EQ(a.gossip->drops().own, n + 1);
    EXPECT_FALSE(a.gossip->send(slow.id(), rpc_subscribe(kBlocks)));
    EXPECT_EQ(a.gossip->queued_bytes(), 0u);  // let go of before the connection closes
    EXPECT_EQ(close_cause(a, slow), std::optional<std::string>(kQueueFull));
    EXPECT_FALSE(a.gossip->has_peer(slow.id()));
}

// The queues of all peers together hold at most their budget: room is made from the peer with the
// most kept back.
TEST_F(Limits, QueuesOfAllPeersTogetherGiveWayFromTheFullest) {
    Peer& a = node();
    a.gossip->set_budgets(gs::Gossipsub::kPartialBudget, 2'000'000);
    Peer& p1 = *slow_reader(a).peer;
    Peer& p2 = *slow_reader(a).peer;
    const pb::RPC blocker = message(std::string(300'000, 'w'));
    const pb::RPC piece = message(std::string(100'000, 'k'));
    for (Peer* p : {&p1, &p2}) ASSERT_TRUE(a.gossip->send(p->id(), blocker));
    ASSERT_TRUE(run_until([&] { return a.gossip->last_step(p1.id()) && a.gossip->last_step(p2.id()); }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.gossip->send(p1.id(), piece));
    EXPECT_EQ(a.gossip->drops().forwarded, 0u);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(a.gossip->send(p2.id(), piece)) << i;
    // p1 keeps as many pieces as fit beside the two blockers and p2's six (p1 keeps the most
    // back all along).
    const std::size_t b = blocker.ByteSizeLong(), k = piece.ByteSizeLong();
    const std::size_t kept = (2'000'000 - 2 * b - 6 * k) / k;
    ASSERT_LT(kept, 10u);
    EXPECT_EQ(a.gossip->drops().forwarded, 10 - kept);
    EXPECT_EQ(a.gossip->queued_bytes(p1.id()), b + kept * k);
    EXPECT_EQ(a.gossip->queued_bytes(p2.id()), b + 6 * k);
    EXPECT_LE(a.gossip->queued_bytes(), 2'000'000u);
    // A peer that leaves takes its queue with it.
    p1.swarm->disconnect(a.id());
    ASSERT_TRUE(run_until([&] { return !a.gossip->has_peer(p1.id()); }));
    EXPECT_EQ(a.gossip->queued_bytes(), a.gossip->queued_bytes(p2.id()));
}

// A message queued for several peers is held, and counted in the total, once. Control finds room
// in a full total as messages do, then by letting go of the peer that holds the most: another peer,
// or the one the control is for.
TEST_F(Limits, MessageForManyPeersIsHeldOnceAndControlNeverPassesTheTotal) {
    Peer& a = node();
    a.gossip->set_budgets(gs::Gossipsub::kPartialBudget, 1'000'000);
    Peer& p1 = *slow_reader(a).peer;
    Peer& p2 = *slow_reader(a).peer;
    // 600,000 bytes of data: the message's encoding is 600,004 bytes (tag, 3-byte length); each
    // RPC around it 4 bytes more.
    pb::Message m;
    m.set_data(std::string(600'000, 'm'));
    gs::OutRpc shared;
    shared.messages.push_back(gs::share(m, false));
    ASSERT_TRUE(a.gossip->send(p1.id(), shared));
    ASSERT_TRUE(a.gossip->send(p2.id(), shared));
    ASSERT_TRUE(run_until([&] { return a.gossip->last_step(p1.id()) && a.gossip->last_step(p2.id()); }));
    EXPECT_EQ(a.gossip->queued_bytes(p1.id()), 600'008u);
    EXPECT_EQ(a.gossip->queued_bytes(p2.id()), 600'008u);
    EXPECT_EQ(a.gossip->queued_bytes(), 600'004u + 2 * 4);

    // Control of 16,000 ids for p1 (288,000 bytes of ids) fits beside it; 11,000 more for p2 do
    // not: nothing may give way, and p1 holds the most. It goes; p2's control is queued.
    auto ihave = [](std::size_t n) {
        std::vector<gs::MessageId> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back(pelun::Bytes(16, static_cast<std::uint8_t>(i)));
        return rpc_ihave(kBlocks, ids);
    };
    ASSERT_TRUE(a.gossip->send(p1.id(), ihave(16'000)));
    ASSERT_TRUE(a.gossip->send(p2.id(), ihave(11'000)));
    EXPECT_EQ(close_cause(a, p1), std::optional<std::string>(kQueueFull));
    EXPECT_TRUE(a.swarm->is_connected(p2.id()));
    EXPECT_EQ(a.gossip->queued_bytes(), a.gossip->queued_bytes(p2.id()));
    // p2 now holds the most: control that does not fit costs p2 itself.
    EXPECT_FALSE(a.gossip->send(p2.id(), ihave(20'000)));
    EXPECT_EQ(close_cause(a, p2), std::optional<std::string>(kQueueFull));
    EXPECT_EQ(a.gossip->queued_bytes(), 0u);
}

// What a peer's control asks of us (a reply) is charged to that peer alone: it is queued where
// there is room as things stand, and otherwise dropped; nobody is disconnected for it, neither a
// peer that holds more (here b, taking a large message) nor the peer itself. Kept-back replies are
// the first to give way to anything else. (When replies were queued as control, the reply that did
// not fit the total disconnected b, which held the most of it alone.)
TEST_F(Limits, ReplyIsChargedToItsPeerAlone) {
    Peer& a = node();
    a.gossip->set_budgets(gs::Gossipsub::kPartialBudget, 1'100'000);
    SlowReader rb = slow_reader(a);
    Peer& b = *rb.peer;
    Peer& h1 = *slow_reader(a).peer;
    Peer& h2 = *slow_reader(a).peer;
    // Our IWANT for n made-up ids of 16 bytes: 18 bytes an id.
    auto reply = [](std::size_t n) {
        std::vector<gs::MessageId> ids;
        for (std::size_t i = 0; i < n; ++i) ids.push_back(pelun::Bytes(16, static_cast<std::uint8_t>(i)));
        return gs::OutRpc::of(rpc_iwant(ids));
    };
    const std::string big(600'000, 'b');
    ASSERT_TRUE(a.gossip->send(b.id(), message(big)));
    ASSERT_TRUE(a.gossip->send_reply(h1.id(), reply(20'000)));  // 360,008 bytes, being written
    ASSERT_TRUE(run_until([&] { return a.gossip->last_step(b.id()) && a.gossip->last_step(h1.id()); }));
    ASSERT_TRUE(a.gossip->send_reply(h1.id(), reply(5'000)));  // 90,008, kept back: 1,050,024 in all
    const std::size_t b_holds = a.gossip->queued_bytes(b.id()), h1_holds = a.gossip->queued_bytes(h1.id());
    ASSERT_EQ(a.gossip->queued_bytes(), b_holds + h1_holds);

    // 90,008 more do not fit the total: dropped, and everyone stays.
    EXPECT_FALSE(a.gossip->send_reply(h2.id(), reply(5'000)));
    EXPECT_EQ(a.gossip->drops().replies, 1u);
    EXPECT_EQ(a.gossip->queued_bytes(b.id()), b_holds);
    EXPECT_EQ(a.gossip->queued_bytes(h1.id()), h1_holds);
    EXPECT_TRUE(a.gossip->send_reply(h2.id(), reply(10)));  // what fits is queued

    // Our own control for h2, 108,0xx bytes, takes the room of h1's kept-back reply.
    std::vector<gs::MessageId> ours;
    for (int i = 0; i < 6'000; ++i) ours.push_back(pelun::Bytes(16, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(a.gossip->send(h2.id(), rpc_ihave(kBlocks, ours)));
    EXPECT_EQ(a.gossip->drops().replies, 2u);
    EXPECT_EQ(a.gossip->queued_bytes(b.id()), b_holds);
    EXPECT_EQ(a.gossip->queued_bytes(h1.id()), h1_holds - reply(5'000).byte_size());

    // h1's queue full of control (1,024 RPCs kept back): a reply for it is dropped, h1 stays.
    for (std::size_t i = 0; i < gs::Gossipsub::kMaxQueuedRpcs; ++i)
        ASSERT_TRUE(a.gossip->send(h1.id(), rpc_subscribe(kBlocks))) << i;
    const std::size_t h1_full = a.gossip->queued_bytes(h1.id());
    EXPECT_FALSE(a.gossip->send_reply(h1.id(), reply(1)));
    EXPECT_EQ(a.gossip->drops().replies, 3u);
    EXPECT_EQ(a.gossip->queued_bytes(h1.id()), h1_full);
    EXPECT_EQ(a.gossip->drops().forwarded + a.gossip->drops().own, 0u);

    // b gets its message whole.
    read(rb, framed(message(big)).size());
    EXPECT_EQ(messages_in(rb.got), std::vector<std::string>{big});
    for (Peer* p : {&b, &h1, &h2}) EXPECT_TRUE(a.gossip->has_peer(p->id()));
}

// Two peers ask for a message we published and never read it: it stays queued for both. An honest
// peer holds less, a message of its own. When our control finds no room in the total, the peer
// holding the most goes first, a shared message counted in full for each of its holders: the two
// go (the first frees nothing of the message, the second all of it), the honest peer stays. (When
// a shared message counted for none of its holders, the two held nearly nothing and the honest
// peer went.)
TEST_F(Limits, PeersPinningASharedMessageGoBeforeAPeerHoldingLess) {
    Peer& a = node();
    a.gossip->set_budgets(gs::Gossipsub::kPartialBudget, 1'150'000);
    Peer& sub = scripted(a);  // subscribed, reads everything
    write(open(sub, a), framed(rpc_subscribe(kBlocks)));
    ASSERT_TRUE(run_until([&] { return a.gossip->router().known_topics() == 1; }));
    SlowReader rb = slow_reader(a);
    Peer& honest = *rb.peer;
    Peer& p1 = *slow_reader(a).peer;
    Peer& p2 = *slow_reader(a).peer;
    const Opened to_p1 = open(p1, a), to_p2 = open(p2, a);

    const std::string own(500'000, 'h');
    ASSERT_TRUE(a.gossip->send(honest.id(), message(own)));  // 500,008 bytes, alone
    gs::MessageId id;
    ASSERT_EQ(a.gossip->publish(kBlocks, pelun::Bytes(600'000, 'p'), &id), gs::PublishOutcome::Published);
    ASSERT_TRUE(run_until([&] { return a.gossip->queued_bytes(sub.id()) == 0; }));
    write(to_p1, framed(rpc_iwant({id})));
    write(to_p2, framed(rpc_iwant({id})));
    ASSERT_TRUE(run_until([&] {
        return a.gossip->last_step(honest.id()) && a.gossip->last_step(p1.id()) && a.gossip->last_step(p2.id());
    }));
    const std::size_t pinned = a.gossip->queued_bytes(p1.id());
    ASSERT_GT(pinned, 600'000u);
    ASSERT_EQ(a.gossip->queued_bytes(p2.id()), pinned);
    ASSERT_LT(a.gossip->queued_bytes(), 1'150'000u);

    // 90,0xx bytes of our control for the subscriber pass the total; nothing queued may give way.
    std::vector<gs::MessageId> ours;
    for (int i = 0; i < 5'000; ++i) ours.push_back(pelun::Bytes(16, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(a.gossip->send(sub.id(), rpc_ihave(kBlocks, ours)));
    EXPECT_EQ(close_cause(a, p1), std::optional<std::string>(kQueueFull));
    EXPECT_EQ(close_cause(a, p2), std::optional<std::string>(kQueueFull));
    EXPECT_TRUE(a.gossip->has_peer(honest.id()));
    read(rb, framed(message(own)).size());
    EXPECT_EQ(messages_in(rb.got), std::vector<std::string>{own});
    EXPECT_TRUE(a.swarm->is_connected(honest.id()));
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
