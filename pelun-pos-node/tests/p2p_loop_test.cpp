// The peer-to-peer event loop over a recording swarm seam, with an injected monotonic clock: the
// handlers one item at a time, and the whole loop (its choice among ready sources and its end).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <malloc.h>
#include <map>
#include <stdexcept>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <tuple>
#include <variant>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/p2p/event_loop.hpp"
#include "pelun-pos-node/src/p2p/trace.hpp"
#include "pelun-pos-node/tests/net_test_util.hpp"
#include "pelun-pos-node/tests/p2p_test_util.hpp"
#include "pelun-pos-node/tests/store_test_util.hpp"

extern char** environ;

namespace {

using namespace pelun_pos;
using namespace pelun_pos::p2p;
using namespace pelun_pos::p2p::testing;
using libp2p::SwarmEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Records what the loop asks of the swarm; serves queued swarm events (or an endless supply).
class FakeSeam : public SwarmSeam {
public:
    explicit FakeSeam(const asio::any_io_executor& ex) : sig_(ex) {}
    std::vector<Multiaddr> dials;
    std::set<Multiaddr> refuse;  // dials refused at once
    std::vector<std::tuple<std::string, pelun::Bytes, std::string>> published;
    std::vector<std::tuple<gs::MessageId, PeerId, gs::ValidationResult>> reports;
    std::vector<std::tuple<PeerId, bool, Multiaddr>> endpoints;
    std::vector<PeerId> connected;
    std::vector<std::pair<PeerId, pelun::Bytes>> requests;
    std::vector<std::pair<libp2p::RequestId, pelun::Bytes>> responses;
    // Answers written as their blocks are read, as the swarm took them (see Fixture::write).
    std::vector<std::pair<libp2p::RequestId, std::shared_ptr<libp2p::ResponseBody>>> bodies;
    std::set<libp2p::RequestId> not_waiting;  // requesters that gave up: their responses are refused
    std::deque<std::function<void()>> jobs;   // blocking jobs, run when the test says so
    std::deque<SwarmEvent> queue;
    std::deque<gs::Delivery> deliveries;  // received gossip messages to check
    bool endless = false;  // next_event and next_delivery always have one ready
    bool broken = false;   // next_event throws

    void push(SwarmEvent e) {
        queue.push_back(std::move(e));
        sig_.notify();
    }
    void push_delivery(gs::Delivery d) {
        deliveries.push_back(std::move(d));
        sig_.notify();
    }
    pelun::Result<pelun::Unit, std::string> dial(const Multiaddr& a) override {
        dials.push_back(a);
        if (refuse.contains(a)) return pelun::Err(std::string("refused at once"));
        return pelun::Unit{};
    }
    std::vector<PeerId> connected_peers() const override { return connected; }
    void publish(const std::string& topic, pelun::Bytes payload, std::string_view label) override {
        published.emplace_back(topic, std::move(payload), std::string(label));
    }
    void report(const gs::MessageId& id, const PeerId& source, gs::ValidationResult v) override {
        reports.emplace_back(id, source, v);
    }
    void note_endpoint(const PeerId& peer, bool dialer, const Multiaddr& remote) override {
        endpoints.emplace_back(peer, dialer, remote);
    }
    std::optional<SwarmEvent> try_next_event() override {
        if (queue.empty()) return std::nullopt;
        SwarmEvent e = std::move(queue.front());
        queue.pop_front();
        return e;
    }
    void send_request(const PeerId& peer, pelun::Bytes request) override {
        requests.emplace_back(peer, std::move(request));
    }
    bool send_response(const libp2p::ResponseChannel& channel, pelun::Bytes response) override {
        if (not_waiting.contains(channel.id)) return false;
        responses.emplace_back(channel.id, std::move(response));
        return true;
    }
    bool send_response_body(const libp2p::ResponseChannel& channel,
                            std::shared_ptr<libp2p::ResponseBody> body) override {
        if (not_waiting.contains(channel.id)) return false;
        bodies.emplace_back(channel.id, std::move(body));
        return true;
    }
    void run_blocking(std::function<void()> job) override { jobs.push_back(std::move(job)); }
    libp2p::Task<SwarmEvent> next_event() override {
        if (broken) throw std::runtime_error("event queue broken");
        while (queue.empty() && !endless) co_await sig_.wait();
        if (queue.empty()) co_return libp2p::ExpiredListenAddr{};
        SwarmEvent e = std::move(queue.front());
        queue.pop_front();
        co_return e;
    }
    libp2p::Task<gs::Delivery> next_delivery() override {
        while (deliveries.empty() && !endless) co_await sig_.wait();
        if (deliveries.empty()) co_return gs::Delivery{gs::MessageId(16, 0), peer_n(0), "other topic", {}, peer_n(0), 0};
        gs::Delivery d = std::move(deliveries.front());
        deliveries.pop_front();
        co_return d;
    }

private:
    libp2p::Signal sig_;
};

net::testing::Gen& gen() {
    static net::testing::Gen g(20260526);
    return g;
}

pelun::Bytes block_payload(std::uint64_t slot) {
    auto e = gen().envelope(600);
    e.header.slot = slot;
    return codec::encode_envelope(e);
}
pelun::Bytes frame_of(std::uint8_t kind, const pelun::Bytes& payload) {
    pelun::Bytes f(1 + payload.size());
    f[0] = kind;
    std::copy(payload.begin(), payload.end(), f.begin() + 1);
    return f;
}
pelun::Bytes att_payload() {
    pelun::Bytes f = net::att_frame(gen().attestation());
    return pelun::Bytes(f.begin() + 1, f.end());
}
pelun::Bytes tx_payload() { return gen().transaction().canonical_bytes(); }

gs::Delivery gossip(const std::string& topic, pelun::Bytes data, const PeerId& from, std::uint8_t id_byte = 1) {
    gs::Delivery d;
    d.message_id = gs::MessageId(16, id_byte);
    d.propagation_source = from;
    d.topic = topic;
    d.data = std::move(data);
    d.author = from;
    return d;
}

// A swarm event or a gossip message, handed to the loop by its own handler.
using Item = std::variant<SwarmEvent, gs::Delivery>;
bool feed(EventLoop& loop, Item item) {
    if (auto* d = std::get_if<gs::Delivery>(&item)) return loop.on_gossip(*d);
    return loop.on_swarm_event(std::move(std::get<SwarmEvent>(item)));
}

libp2p::ConnectionEstablished established(const PeerId& p, std::size_t n, bool dialer, const Multiaddr& addr) {
    libp2p::ConnectedPoint ep;
    ep.dialer = dialer;
    if (dialer) {
        ep.address = addr;
    } else {
        ep.address = ma("/ip4/127.0.0.1/tcp/1");
        ep.send_back = addr;
    }
    return {p, n, ep, n};
}
libp2p::ConnectionClosed closed(const PeerId& p, std::size_t remaining, std::optional<std::string> cause = {}) {
    return {p, 1, {}, remaining, std::move(cause)};
}

// One loop's handlers over a fake seam, a movable clock, captured lines and the forwarder channel.
struct Fixture {
    explicit Fixture(Config cfg = {}) : seam(std::make_shared<FakeSeam>(io.get_executor())) {
        auto [tx, rx] = net::unbounded<net::NetEvent>();
        events.emplace(std::move(rx));
        peer_count = net::make_shared_u64(0);
        head = net::make_shared_u64(0);
        loop.emplace(seam, std::move(tx), cfg, head, peer_count, captured.lines(), [this] { return now; });
        auto [stx, srx] = libp2p::make_mpsc<ServeResult>(io.get_executor());
        served.emplace(std::move(srx));
        loop->serve_to(std::move(stx));
    }
    // Runs the held blocking jobs, then hands every queued serve result to the loop.
    std::size_t finish_serving() {
        while (!seam->jobs.empty()) {
            auto j = std::move(seam->jobs.front());
            seam->jobs.pop_front();
            j();
        }
        return take_serve_results();
    }
    // Writes a streamed answer as the swarm does, for a requester that reads: each piece asked for
    // once the one before is written, the pool's jobs run as they come. `pieces`: at most so many
    // (none: to its end). The bytes, or the error that ended it.
    struct Written {
        pelun::Bytes bytes;
        std::size_t pieces = 0;
        bool ended = false;
        std::optional<libp2p::StreamError> error;
    };
    Written write(const std::shared_ptr<libp2p::ResponseBody>& body, std::optional<std::size_t> pieces = {}) {
        auto w = std::make_shared<Written>();
        bool done = false;
        asio::co_spawn(io, [body, w, pieces, &done]() -> libp2p::Task<void> {
            while (!pieces || w->pieces < *pieces) {
                auto p = co_await body->next(std::numeric_limits<std::size_t>::max());
                if (!p) {
                    w->error = p.error();
                    break;
                }
                if (p->empty()) {
                    w->ended = true;
                    break;
                }
                w->bytes.insert(w->bytes.end(), p->begin(), p->end());
                ++w->pieces;
            }
            done = true;
        }, asio::detached);
        for (int turns = 0; !done && turns < 1'000'000; ++turns) {
            io.restart();
            io.poll();
            if (done) break;
            if (!seam->jobs.empty()) {
                auto j = std::move(seam->jobs.front());
                seam->jobs.pop_front();
                j();
            }
        }
        EXPECT_TRUE(done);
        return *w;
    }
    std::size_t take_serve_results() {
        std::size_t n = 0;
        while (auto r = served->try_recv()) {
            loop->on_serve_result(std::move(*r));
            ++n;
        }
        return n;
    }
    std::vector<net::NetEvent> drain() {
        std::vector<net::NetEvent> v;
        while (auto e = events->try_recv()) v.push_back(std::move(e).value());
        return v;
    }
    // The peer counts as connected from now, inbound (as after its first ConnectionEstablished,
    // without the first sync request that event sends).
    void connect(const PeerId& p) { loop->record().connected.try_emplace(p, Loop::ConnectedPeer{now, false}); }
    std::size_t published_on(const std::string& label) const {
        std::size_t n = 0;
        for (const auto& p : seam->published) n += std::get<2>(p) == label;
        return n;
    }
    asio::io_context io;
    std::shared_ptr<FakeSeam> seam;
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    CapturedLines captured;
    std::optional<net::Receiver<net::NetEvent>> events;
    net::SharedU64 peer_count;
    net::HeadSlot head;
    std::optional<libp2p::MpscReceiver<ServeResult>> served;
    std::optional<EventLoop> loop;
};

Command broadcast(pelun::Bytes frame) { return Command{Command::Broadcast{std::move(frame)}}; }

TEST(P2pLoop, BroadcastFramesAndTheSeenBlockCache) {
    const PeerId src = peer_n(1);
    const Topics t;
    {
        SCOPED_TRACE("a block noted by gossip 10 s earlier is not published; 31 s after a note it is");
        Fixture f;
        const pelun::Bytes b = block_payload(7);
        ASSERT_TRUE(f.loop->on_gossip(gossip(t.blocks, b, src)));
        f.now += seconds(10);
        ASSERT_TRUE(f.loop->on_command(broadcast(frame_of(net::KIND_BLOCK, b))));
        EXPECT_EQ(f.published_on("blocks"), 0u);
        f.now += seconds(31);  // 31 s after the last note (the broadcast above noted it again)
        ASSERT_TRUE(f.loop->on_command(broadcast(frame_of(net::KIND_BLOCK, b))));
        ASSERT_EQ(f.seam->published.size(), 1u);
        EXPECT_EQ(std::get<0>(f.seam->published[0]), "pelun-g4/blocks/1");
        EXPECT_EQ(std::get<1>(f.seam->published[0]), b);
    }
    {
        SCOPED_TRACE("a frame broadcast every 20 s is published once");
        Fixture f;
        const pelun::Bytes b = block_payload(9);
        for (int i = 0; i < 5; ++i, f.now += seconds(20)) ASSERT_TRUE(f.loop->on_command(broadcast(frame_of(1, b))));
        EXPECT_EQ(f.published_on("blocks"), 1u);
    }
    {
        SCOPED_TRACE("a gossip block delivered again is emitted again");
        Fixture f;
        const pelun::Bytes b = block_payload(11);
        ASSERT_TRUE(f.loop->on_gossip(gossip(t.blocks, b, src)));
        ASSERT_TRUE(f.loop->on_gossip(gossip(t.blocks, b, src)));
        EXPECT_EQ(f.drain().size(), 2u);
    }
    {
        SCOPED_TRACE("kinds 0, 3 and 5 and the empty frame change nothing; the others go to their topics");
        Fixture f;
        for (const pelun::Bytes& fr : {pelun::Bytes{}, pelun::Bytes{0, 1, 2}, pelun::Bytes{5, 1, 2},
                                       net::get_blocks_frame(3), pelun::Bytes{3}})
            ASSERT_TRUE(f.loop->on_command(broadcast(fr)));
        EXPECT_TRUE(f.seam->published.empty());
        EXPECT_TRUE(f.captured.err().empty());
        const pelun::Bytes junk{0xde, 0xad};  // an undecodable block is published all the same
        const pelun::Bytes a = att_payload(), x = tx_payload();
        ASSERT_TRUE(f.loop->on_command(broadcast(frame_of(1, junk))));
        ASSERT_TRUE(f.loop->on_command(broadcast(frame_of(1, junk))));
        ASSERT_TRUE(f.loop->on_command(broadcast(frame_of(2, a))));
        ASSERT_TRUE(f.loop->on_command(broadcast(frame_of(4, x))));
        using P = std::tuple<std::string, pelun::Bytes, std::string>;
        const std::vector<P> want{{t.blocks, junk, "blocks"},
                                  {t.blocks, junk, "blocks"},
                                  {t.attestations, a, "attestations"},
                                  {t.txs, x, "txs"}};
        EXPECT_EQ(f.seam->published, want);
        EXPECT_TRUE(f.seam->reports.empty());
    }
}

TEST(P2pLoop, GossipIngressAndVerdicts) {
    const PeerId src = peer_n(2);
    const Topics t;
    Fixture f;
    f.connect(src);
    pelun::Bytes att = att_payload();
    att.push_back(0);
    struct Row {
        const char* name;
        std::string topic;
        pelun::Bytes data;
        std::string line;  // "" for none
        std::optional<gs::ValidationResult> verdict;
        bool event;
    };
    const std::string from = " from " + src.to_base58() + ": ";
    const std::vector<Row> rows{
        {"attestation with a byte too many", t.attestations, att,
         "p2p: undecodable attestation" + from + "decode error: trailing bytes", gs::ValidationResult::Reject, false},
        {"a fourth topic", "pelun-g4/other/1", tx_payload(), "", gs::ValidationResult::Ignore, false},
        {"undecodable transaction", t.txs, pelun::Bytes{}, "p2p: undecodable transaction" + from + "transaction truncated",
         gs::ValidationResult::Reject, false},
        {"undecodable block", t.blocks, pelun::Bytes{1, 2, 3}, "p2p: undecodable block" + from + "decode error: truncated",
         gs::ValidationResult::Reject, false},
        {"transaction", t.txs, tx_payload(), "", std::nullopt, true},
        {"attestation", t.attestations, att_payload(), "", std::nullopt, true},
        {"block", t.blocks, block_payload(5), "", std::nullopt, true},
    };
    std::uint8_t id = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        f.seam->reports.clear();
        const std::size_t lines_before = f.captured.err().size();
        ++id;
        ASSERT_TRUE(f.loop->on_gossip(gossip(r.topic, r.data, src, id)));
        const auto err = f.captured.err();
        if (r.line.empty()) {
            EXPECT_EQ(err.size(), lines_before);
        } else {
            ASSERT_EQ(err.size(), lines_before + 1);
            EXPECT_EQ(err.back(), r.line);
        }
        if (r.verdict) {
            ASSERT_EQ(f.seam->reports.size(), 1u);
            EXPECT_EQ(f.seam->reports[0], std::make_tuple(gs::MessageId(16, id), src, *r.verdict));
        } else {
            EXPECT_TRUE(f.seam->reports.empty());
        }
        auto evs = f.drain();
        ASSERT_EQ(evs.size(), r.event ? 1u : 0u);
        if (r.event) {
            EXPECT_EQ(evs[0].origin(), (net::GossipOrigin{gs::MessageId(16, id), src}));
            EXPECT_EQ(net::queued_bytes(evs[0]), r.data.size());
        }
    }
    EXPECT_EQ(f.loop->record().peer_best_slot.at(src), 5u);  // raised by the gossip block

    // Verdicts 0, 1, 2 reach gossip as Accept, Ignore, Reject.
    f.seam->reports.clear();
    for (std::uint8_t v : {0, 1, 2})
        ASSERT_TRUE(f.loop->on_command(Command{Command::Report{gs::MessageId(16, v), src, v}}));
    using R = std::tuple<gs::MessageId, PeerId, gs::ValidationResult>;
    const std::vector<R> want{{gs::MessageId(16, 0), src, gs::ValidationResult::Accept},
                              {gs::MessageId(16, 1), src, gs::ValidationResult::Ignore},
                              {gs::MessageId(16, 2), src, gs::ValidationResult::Reject}};
    EXPECT_EQ(f.seam->reports, want);
    EXPECT_FALSE(f.loop->on_command(std::nullopt));  // the command queue closed: the loop ends
}

TEST(P2pLoop, DialTargetsAndRedialPasses) {
    const PeerId a = peer_n(3), b = peer_n(4);
    Config cfg;
    cfg.listen = {ma("/ip4/127.0.0.1/tcp/4001")};
    const Multiaddr with_id = ma("/ip4/127.0.0.1/tcp/4002").with_p2p(a);
    const Multiaddr plain = ma("/ip4/127.0.0.1/tcp/4003");
    const Multiaddr refused = ma("/ip4/127.0.0.1/tcp/4004");
    cfg.peers = {cfg.listen[0], with_id, plain, plain, refused};
    Fixture f(cfg);
    f.seam->refuse.insert(refused);
    const std::vector<Multiaddr> targets{with_id, plain, plain, refused};
    EXPECT_EQ(f.loop->dial_targets(), targets);  // the listen address is never dialled, duplicates kept

    f.loop->first_dials();
    EXPECT_EQ(f.seam->dials, targets);
    EXPECT_EQ(f.captured.err(),
              std::vector<std::string>{"p2p: dial /ip4/127.0.0.1/tcp/4004: refused at once"});

    // Nobody connected: every target again, a refusal now silent.
    f.seam->dials.clear();
    f.loop->redial_pass();
    EXPECT_EQ(f.seam->dials, targets);
    EXPECT_EQ(f.captured.err().size(), 1u);

    // a connected: its /p2p target is skipped; the plain target only once the map names a connected peer.
    f.seam->connected = {a};
    f.seam->dials.clear();
    f.loop->redial_pass();
    EXPECT_EQ(f.seam->dials, (std::vector<Multiaddr>{plain, plain, refused}));
    ASSERT_TRUE(f.loop->on_swarm_event(established(b, 1, true, plain)));
    f.seam->dials.clear();
    f.loop->redial_pass();  // the map names b, which is not in the snapshot
    EXPECT_EQ(f.seam->dials, (std::vector<Multiaddr>{plain, plain, refused}));
    f.seam->connected = {a, b};
    f.seam->dials.clear();
    f.loop->redial_pass();
    EXPECT_EQ(f.seam->dials, (std::vector<Multiaddr>{refused}));
}

TEST(P2pLoop, ConnectionsAndTheirLines) {
    const PeerId a = peer_n(5), b = peer_n(6);
    const Multiaddr a_addr = ma("/ip4/127.0.0.1/tcp/5001"), b_remote = ma("/ip4/127.0.0.1/tcp/5002");
    Fixture f;
    auto& ev = *f.loop;
    ASSERT_TRUE(ev.on_swarm_event(libp2p::NewListenAddr{1, ma("/ip4/127.0.0.1/tcp/5000")}));
    ASSERT_TRUE(ev.on_swarm_event(established(a, 1, true, a_addr)));
    ASSERT_TRUE(ev.on_swarm_event(established(a, 2, false, b_remote)));  // a second connection
    EXPECT_EQ(*f.peer_count, 1u);
    ASSERT_TRUE(ev.on_swarm_event(established(b, 1, false, b_remote)));
    EXPECT_EQ(*f.peer_count, 2u);
    using E = std::tuple<PeerId, bool, Multiaddr>;
    EXPECT_EQ(f.seam->endpoints, (std::vector<E>{{a, true, a_addr}, {a, false, b_remote}, {b, false, b_remote}}));
    EXPECT_EQ(ev.record().dialed.at(a_addr), a);  // only the dialled address is noted

    // Identify's listen addresses are noted as the peer's.
    libp2p::IdentifyReceived idr{a, 1, {}};
    idr.info.listen_addrs = {ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/10.0.0.2/tcp/1")};
    ASSERT_TRUE(ev.on_swarm_event(idr));
    EXPECT_EQ(ev.record().dialed.size(), 3u);

    ASSERT_TRUE(ev.on_swarm_event(closed(a, 1, std::string("ignored"))));  // one of two: nothing
    EXPECT_EQ(*f.peer_count, 2u);
    ASSERT_TRUE(ev.on_swarm_event(closed(a, 0)));
    EXPECT_EQ(*f.peer_count, 1u);
    EXPECT_TRUE(ev.record().dialed.empty());  // every address of a goes
    EXPECT_TRUE(ev.record().dialed_order.empty());
    ASSERT_TRUE(ev.on_swarm_event(closed(b, 0, std::string("connection reset"))));
    ASSERT_TRUE(ev.on_swarm_event(closed(b, 0)));  // never below 0
    EXPECT_EQ(*f.peer_count, 0u);

    // Failed dials: the NO PEERS line only while no peer is connected.
    ASSERT_TRUE(ev.on_swarm_event(libp2p::OutgoingConnectionError{a, a_addr, "connection refused"}));
    ASSERT_TRUE(ev.on_swarm_event(libp2p::OutgoingConnectionError{std::nullopt, a_addr, "timed out"}));
    f.seam->connected = {b};
    ASSERT_TRUE(ev.on_swarm_event(libp2p::OutgoingConnectionError{a, a_addr, "connection refused"}));
    ASSERT_TRUE(ev.on_swarm_event(libp2p::IncomingConnectionError{ma("/ip4/127.0.0.1/tcp/5000"), b_remote, "bad noise"}));

    const std::string A = a.to_base58(), B = b.to_base58();
    EXPECT_EQ(f.captured.out(), (std::vector<std::string>{
                                    "p2p: listening on /ip4/127.0.0.1/tcp/5000",
                                    "p2p: connected " + A,
                                    "p2p: connected " + A,
                                    "p2p: connected " + B,
                                    "p2p: disconnected " + A + " (closed cleanly)",
                                    "p2p: disconnected " + B + ": connection reset",
                                    "p2p: disconnected " + B + " (closed cleanly)",
                                }));
    std::vector<std::string> want_err{
        "p2p: NO PEERS — dial failed (" + A + "): connection refused",
        "p2p: NO PEERS — dial failed (unknown peer): timed out",
    };
    if (trace::ON()) want_err.push_back("p2p: dial failed (" + A + "): connection refused");
    want_err.push_back("p2p: inbound connection from /ip4/127.0.0.1/tcp/5002 failed: bad noise");
    EXPECT_EQ(f.captured.err(), want_err);
}

// A peer that reconnects in a loop gets the first five lines of a minute, as they always read, and
// one line with the count of the rest when the minute is over; each address is counted apart.
TEST(P2pLoop, InboundFailureLinesAreLimitedPerAddress) {
    Fixture f;
    auto fail = [&](const std::string& ip, int port) {
        ASSERT_TRUE(f.loop->on_swarm_event(libp2p::IncomingConnectionError{
            ma("/ip4/127.0.0.1/tcp/4000"), ma("/ip4/" + ip + "/tcp/" + std::to_string(port)), "noise: bad"}));
    };
    for (int i = 0; i < 1000; ++i) fail("10.0.0.7", 30000 + i);
    for (int i = 0; i < 6; ++i) fail("10.0.0.8", 40000 + i);
    const auto err = f.captured.err();
    ASSERT_EQ(err.size(), 10u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(err[static_cast<std::size_t>(i)],
                  "p2p: inbound connection from /ip4/10.0.0.7/tcp/" + std::to_string(30000 + i) + " failed: noise: bad");
    EXPECT_EQ(err[5], "p2p: inbound connection from /ip4/10.0.0.8/tcp/40000 failed: noise: bad");
    f.now += seconds(59);
    f.loop->flush_lines();
    EXPECT_EQ(f.captured.err().size(), 10u);
    f.now += seconds(1);
    f.loop->flush_lines();
    const auto after = f.captured.err();
    EXPECT_EQ(std::vector<std::string>(after.begin() + 10, after.end()),
              (std::vector<std::string>{
                  "p2p: inbound connection from /ip4/10.0.0.7 failed: … and 995 more like this in the last 60 s",
                  "p2p: inbound connection from /ip4/10.0.0.8 failed: … and 1 more like this in the last 60 s"}));
}

// Error texts of the libp2p layer may quote what a peer sent; the lines show every byte of them
// outside printable ASCII escaped, and an all-ASCII text as it is.
TEST(P2pLoop, RemoteBytesInLinesAreEscaped) {
    const PeerId p = peer_n(9);
    const std::string sent = "multistream: unexpected header \"\xC2\x85\xC2\x9B[2J\xE2\x80\xAE\xFF\"";
    const std::string shown = "multistream: unexpected header \"\\u{85}\\u{9b}[2J\\u{202e}\\xff\"";
    Fixture f;
    f.connect(p);
    ASSERT_TRUE(f.loop->on_swarm_event(
        libp2p::IncomingConnectionError{ma("/ip4/127.0.0.1/tcp/4000"), ma("/ip4/10.0.0.9/tcp/5"), sent}));
    ASSERT_TRUE(f.loop->on_swarm_event(libp2p::OutgoingConnectionError{p, ma("/ip4/10.0.0.9/tcp/6"), sent}));
    ASSERT_TRUE(f.loop->on_swarm_event(
        libp2p::OutboundFailure{SYNC_PROTOCOL, p, 3, libp2p::OutboundFailureKind::UnsupportedProtocols, sent}));
    ASSERT_TRUE(f.loop->on_swarm_event(established(p, 1, true, ma("/ip4/10.0.0.9/tcp/7"))));
    ASSERT_TRUE(f.loop->on_swarm_event(closed(p, 0, sent)));
    ASSERT_TRUE(f.loop->on_swarm_event(libp2p::IncomingConnectionError{ma("/ip4/127.0.0.1/tcp/4000"),
                                                                       ma("/ip4/10.0.0.9/tcp/8"), "plain \"ascii\" \\ text"}));
    const auto err = f.captured.err();
    const auto out = f.captured.out();
    ASSERT_EQ(err.size(), 4u);
    EXPECT_EQ(err[0], "p2p: inbound connection from /ip4/10.0.0.9/tcp/5 failed: " + shown);
    EXPECT_EQ(err[1], "p2p: NO PEERS — dial failed (" + p.to_base58() + "): " + shown);
    EXPECT_EQ(err[2].rfind("p2p: sync request to " + p.to_base58() + " failed: ", 0), 0u);
    EXPECT_EQ(err[2].substr(err[2].size() - shown.size()), shown);
    EXPECT_EQ(err[3], "p2p: inbound connection from /ip4/10.0.0.9/tcp/8 failed: plain \"ascii\" \\ text");
    EXPECT_EQ(out.back(), "p2p: disconnected " + p.to_base58() + ": " + shown);
}

TEST(P2pLoop, DialedAddressMapHolds512) {
    Fixture f;
    Loop& r = f.loop->record();
    auto addr = [](int i) { return ma("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i)); };
    for (int i = 0; i < 512; ++i) r.note_dialed(addr(i), peer_n(1));
    r.note_dialed(addr(0), peer_n(2));  // re-noting keeps its place (still the oldest)
    EXPECT_EQ(r.dialed.at(addr(0)), peer_n(2));
    r.note_dialed(addr(512), peer_n(1));  // the 513th evicts the oldest
    EXPECT_EQ(r.dialed.size(), 512u);
    EXPECT_FALSE(r.dialed.contains(addr(0)));
    EXPECT_TRUE(r.dialed.contains(addr(1)));
    EXPECT_EQ(r.dialed_order.front(), addr(1));
    EXPECT_EQ(r.dialed_order.back(), addr(512));
}

// With PELUN_P2P_TRACE (run by TraceLinesInAChild): the block trace line.
TEST(P2pLoop, TraceLinesChild) {
    if (!trace::ON()) GTEST_SKIP() << "runs in a child with PELUN_P2P_TRACE";
    Fixture f;
    const PeerId src = peer_n(7);
    ASSERT_TRUE(f.loop->on_gossip(gossip(Topics{}.blocks, block_payload(42), src)));
    EXPECT_EQ(f.captured.err(), std::vector<std::string>{"p2p: ← block slot 42 from " + src.to_base58()});
}

TEST(P2pLoop, TraceLinesInAChild) {
    if (trace::ON()) GTEST_SKIP();
    std::string filter = "--gtest_filter=P2pLoop.TraceLinesChild:P2pLoop.ConnectionsAndTheirLines";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    std::vector<std::string> env_s{"PELUN_P2P_TRACE=1"};
    std::vector<char*> env{env_s[0].data()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- The whole loop --------------------------------------------------------------------------------

struct LoopRun {
    asio::io_context io;
    std::shared_ptr<FakeSeam> seam = std::make_shared<FakeSeam>(io.get_executor());
    CapturedLines captured;
    bool done = false;
    bool failure_expected = false;
    std::exception_ptr failure;
    void start(Config cfg, net::Sender<net::NetEvent> events, libp2p::MpscReceiver<Command> commands,
               LoopOptions o) {
        o.lines = captured.lines();
        asio::co_spawn(io,
                       run_loop(seam, std::move(events), std::move(cfg), std::move(commands), net::make_shared_u64(0),
                                net::make_shared_u64(0), std::move(o)),
                       [this](std::exception_ptr e) {
                           if (!failure_expected) {
                               EXPECT_FALSE(e);
                           }
                           failure = e;
                           done = true;
                           io.stop();
                       });
    }
};

TEST(P2pLoop, EverySourceGetsItsShareWhenAllAreReady) {
    const std::uint64_t seed = 0x5eed0001;
    LoopRun run;
    run.seam->endless = true;
    auto [ctx, crx] = libp2p::make_mpsc<Command>(run.io.get_executor());
    for (int i = 0; i < 5000; ++i) ctx.send(broadcast(pelun::Bytes{0}));
    auto serve = libp2p::make_mpsc<ServeResult>(run.io.get_executor());
    for (int i = 0; i < 5000; ++i) serve.first.send(ServeResult{});
    auto [etx, erx] = net::unbounded<net::NetEvent>();
    auto clock = std::make_shared<Clock::time_point>();
    LoopOptions o;
    o.rng_seed = seed;
    o.clock = [clock] { return *clock += seconds(11); };  // the redial timer is always due
    o.serve.emplace(std::move(serve));
    std::map<Source, int> taken;
    int turns = 0;
    o.on_turn = [&](Source s) {
        ++taken[s];
        return ++turns < 4000;
    };
    run.start({}, etx, std::move(crx), std::move(o));
    run.io.run();
    ASSERT_TRUE(run.done);
    for (Source s : {Source::Swarm, Source::Commands, Source::Serve, Source::Timer, Source::Gossip}) {
        EXPECT_GE(taken[s], 600) << "seed " << seed << " source " << int(s);
        EXPECT_LE(taken[s], 1000) << "seed " << seed << " source " << int(s);
    }
}

TEST(P2pLoop, EndsWhenTheCommandQueueCloses) {
    LoopRun run;
    auto [ctx, crx] = libp2p::make_mpsc<Command>(run.io.get_executor());
    auto [etx, erx] = net::unbounded<net::NetEvent>();
    ctx.send(broadcast(pelun::Bytes{0}));
    run.start({}, etx, std::move(crx), {});
    { auto drop = std::move(ctx); }
    run.io.run();
    EXPECT_TRUE(run.done);
    EXPECT_TRUE(run.captured.out().empty());
    EXPECT_TRUE(run.captured.err().empty());
}

// A source that fails (here the swarm's event queue) ends the loop with its exception, for the
// peer-to-peer thread to report; the command queue's receiving end goes with the loop.
TEST(P2pLoop, EndsWithTheExceptionOfAFailedSource) {
    LoopRun run;
    run.failure_expected = true;
    run.seam->broken = true;
    auto [ctx, crx] = libp2p::make_mpsc<Command>(run.io.get_executor());
    auto [etx, erx] = net::unbounded<net::NetEvent>();
    run.start({}, etx, std::move(crx), {});
    run.io.run();
    ASSERT_TRUE(run.done);
    ASSERT_TRUE(run.failure);
    try {
        std::rethrow_exception(run.failure);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "event queue broken");
    }
    EXPECT_FALSE(ctx.send(broadcast(pelun::Bytes{0})));
}

// The running loop writes the count when the window ends, without waiting for another event.
TEST(P2pLoop, TheRunningLoopReportsAWindowWhenItEnds) {
    LoopRun run;
    auto [ctx, crx] = libp2p::make_mpsc<Command>(run.io.get_executor());
    auto [etx, erx] = net::unbounded<net::NetEvent>();
    for (int i = 0; i < 7; ++i)
        run.seam->push(libp2p::IncomingConnectionError{ma("/ip4/127.0.0.1/tcp/4000"),
                                                       ma("/ip4/10.1.2.3/tcp/" + std::to_string(5000 + i)), "x"});
    LoopOptions o;
    // Every reading of the clock is 100 ms later, and the redial tick always due: the loop turns
    // without sleeping until the window of the seven failures has ended.
    auto clock = std::make_shared<Clock::time_point>(Clock::time_point() + std::chrono::hours(1));
    o.clock = [clock] { return *clock += std::chrono::milliseconds(100); };
    o.redial_period = std::chrono::milliseconds(1);
    const std::string report = "p2p: inbound connection from /ip4/10.1.2.3 failed: … and 2 more like this in the last 60 s";
    o.on_turn = [&](Source) { return CapturedLines::count(run.captured.err(), report) == 0; };
    run.start({}, etx, std::move(crx), std::move(o));
    run.io.run();
    ASSERT_TRUE(run.done);
    const auto err = run.captured.err();
    ASSERT_EQ(err.size(), 6u);
    EXPECT_EQ(err[5], report);
}

// Likewise for the connection lines, on standard output: the report comes when the window ends
// with no line of any kind pending but these.
TEST(P2pLoop, TheRunningLoopReportsAWindowOfConnectionLinesWhenItEnds) {
    LoopRun run;
    auto [ctx, crx] = libp2p::make_mpsc<Command>(run.io.get_executor());
    auto [etx, erx] = net::unbounded<net::NetEvent>();
    const PeerId p = peer_n(52);
    for (std::size_t i = 1; i <= 7; ++i) run.seam->push(established(p, i, false, ma("/ip4/10.1.2.4/tcp/5000")));
    LoopOptions o;
    auto clock = std::make_shared<Clock::time_point>(Clock::time_point() + std::chrono::hours(1));
    o.clock = [clock] { return *clock += std::chrono::milliseconds(100); };
    o.redial_period = std::chrono::milliseconds(1);
    const std::string report = "p2p: connected " + p.to_base58() + " … and 2 more like this in the last 60 s";
    int turns = 0;
    o.on_turn = [&](Source) { return CapturedLines::count(run.captured.out(), report) == 0 && ++turns < 100'000; };
    run.start({}, etx, std::move(crx), std::move(o));
    run.io.run();
    ASSERT_TRUE(run.done);
    const auto out = run.captured.out();
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(CapturedLines::count(out, "p2p: connected " + p.to_base58()), 6u);
    EXPECT_EQ(out[5], report);
    EXPECT_TRUE(run.captured.err().empty());
}

TEST(P2pLoop, EndsAtTheNextGossipMessageOnceTheForwarderIsGone) {
    LoopRun run;
    auto [ctx, crx] = libp2p::make_mpsc<Command>(run.io.get_executor());
    auto [etx, erx] = net::unbounded<net::NetEvent>();
    std::optional<net::Receiver<net::NetEvent>> forwarder(std::move(erx));
    run.seam->push_delivery(gossip(Topics{}.txs, tx_payload(), peer_n(8), 1));
    run.seam->push(libp2p::NewListenAddr{1, ma("/ip4/127.0.0.1/tcp/6000")});
    LoopOptions o;
    bool first_handled = false;
    o.on_turn = [&](Source s) {
        // Once the first message went through (its turn has come and gone), the forwarder goes.
        if (first_handled && forwarder) forwarder.reset();
        if (s == Source::Gossip) first_handled = true;
        return true;
    };
    run.start({}, etx, std::move(crx), std::move(o));
    while (run.captured.out().empty() && !run.done) run.io.run_one();
    EXPECT_FALSE(run.done);  // still running with the forwarder gone, no message yet
    EXPECT_EQ(run.captured.out(), std::vector<std::string>{"p2p: listening on /ip4/127.0.0.1/tcp/6000"});
    run.seam->push_delivery(gossip(Topics{}.txs, tx_payload(), peer_n(8), 2));
    run.io.restart();
    run.io.run();
    EXPECT_TRUE(run.done);
    EXPECT_TRUE(run.captured.err().empty());
}

}  // namespace

// ---- Block sync over the seam ------------------------------------------------------------------------

namespace {

pelun::Bytes le_request(std::uint64_t from, std::uint32_t max) {
    pelun::Bytes b{0x01};
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(from >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(max >> (8 * i)));
    return b;
}

libp2p::InboundRequest inbound(const PeerId& p, libp2p::RequestId id, std::uint32_t max = 128,
                               std::uint64_t from = 5) {
    return {SYNC_PROTOCOL, p, 1, id, le_request(from, max), libp2p::ResponseChannel{SYNC_PROTOCOL, id}};
}

pelun::Bytes get_blocks(std::uint64_t from) {
    pelun::Bytes f{net::KIND_GET_BLOCKS};
    pelun::put_u64(f, from);
    return f;
}

// Block envelopes of distinct slots; a few kept and reused (making them is slow).
const pelun::Bytes& envelope_at(std::uint64_t slot) {
    static std::map<std::uint64_t, pelun::Bytes> cache;
    auto it = cache.find(slot);
    if (it == cache.end()) it = cache.emplace(slot, block_payload(slot)).first;
    return it->second;
}

// The swarm's word that the answer to request `id` has been written, or has failed.
libp2p::ResponseSent written(const PeerId& p, libp2p::RequestId id) { return {SYNC_PROTOCOL, p, id}; }
libp2p::InboundFailure failed(const PeerId& p, libp2p::RequestId id) {
    return {SYNC_PROTOCOL, p, id, libp2p::InboundFailureKind::ConnectionClosed, ""};
}

// A data directory whose log holds slots 1 to 8: a request from slot 5 is answered with slots 6, 7
// and 8, each a 316-byte encoding (304 bytes, then three u32 counts), so the answer takes
// 5 + 3 x (4 + 316) = 965 bytes.
struct EightBlocks {
    EightBlocks() {
        pelun::Bytes log;
        for (std::uint64_t s = 1; s <= 8; ++s) pelun::put_raw(log, testutil::frame_of(testutil::make_encoding(s)));
        testutil::write_bytes(dir.file("blocks.log"), log);
        config.data_dir = dir.path;
    }
    testutil::TempDir dir;
    Config config;
};

std::vector<PeerId> request_peers(const FakeSeam& s) {
    std::vector<PeerId> v;
    for (const auto& r : s.requests) v.push_back(r.first);
    return v;
}

}  // namespace

TEST(P2pSync, FirstRequestAndTargets) {
    {
        SCOPED_TRACE("a new peer is asked from the head slot, a second connection asks nothing");
        Fixture f;
        f.head->store(42);
        const PeerId a = peer_n(11);
        ASSERT_TRUE(f.loop->on_swarm_event(established(a, 1, true, ma("/ip4/127.0.0.1/tcp/4001"))));
        ASSERT_TRUE(f.loop->on_swarm_event(established(a, 2, false, ma("/ip4/127.0.0.1/tcp/4002"))));
        ASSERT_EQ(f.seam->requests.size(), 1u);
        EXPECT_EQ(f.seam->requests[0].first, a);
        EXPECT_EQ(f.seam->requests[0].second, le_request(42, 128));
    }
    {
        SCOPED_TRACE("sync peer order: 50, 50 (smaller id bytes first), 10, none");
        std::vector<PeerId> p{peer_n(12), peer_n(13), peer_n(14), peer_n(15)};
        std::unordered_map<PeerId, std::uint64_t, SeededHash> best{{p[0], 10}, {p[1], 50}, {p[2], 50}};
        const auto order = sync_peer_order(p, best);
        const bool lower = p[1].bytes() < p[2].bytes();
        ASSERT_EQ(order.size(), 4u);
        EXPECT_EQ(order[0], lower ? p[1] : p[2]);
        EXPECT_EQ(order[1], lower ? p[2] : p[1]);
        EXPECT_EQ(order[2], p[0]);
        EXPECT_EQ(order[3], p[3]);
    }
    {
        SCOPED_TRACE("five peers at 10, 40, none, 40, 7: the two at 40, then the one at 10");
        Fixture f;
        std::vector<PeerId> p{peer_n(21), peer_n(22), peer_n(23), peer_n(24), peer_n(25)};
        f.seam->connected = p;
        const std::uint64_t slots[] = {10, 40, 0, 40, 7};
        for (std::size_t i = 0; i < p.size(); ++i)
            if (slots[i] != 0) f.loop->record().peer_best_slot[p[i]] = slots[i];
        ASSERT_TRUE(f.loop->on_command(broadcast(get_blocks(300))));
        const bool lower = p[1].bytes() < p[3].bytes();
        const std::vector<PeerId> want{lower ? p[1] : p[3], lower ? p[3] : p[1], p[0]};
        EXPECT_EQ(request_peers(*f.seam), want);
        for (const auto& r : f.seam->requests) EXPECT_EQ(r.second, le_request(300, 128));
    }
    {
        SCOPED_TRACE("a 10-byte frame, or no connected peer: no request; one peer: one");
        Fixture f;
        ASSERT_TRUE(f.loop->on_command(broadcast(get_blocks(1))));
        f.seam->connected = {peer_n(26)};
        pelun::Bytes ten = get_blocks(1);
        ten.push_back(0);
        ten.push_back(0);
        ASSERT_TRUE(f.loop->on_command(broadcast(ten)));
        EXPECT_TRUE(f.seam->requests.empty());
        ASSERT_TRUE(f.loop->on_command(broadcast(get_blocks(1))));
        EXPECT_EQ(f.seam->requests.size(), 1u);
        EXPECT_TRUE(f.seam->published.empty());
    }
}

TEST(P2pSync, ResponsesAndChasing) {
    const PeerId p = peer_n(31);
    auto response = [&](std::vector<pelun::Bytes> entries) {
        return libp2p::ResponseReceived{SYNC_PROTOCOL, p, 1, response_of(entries)};
    };
    {
        SCOPED_TRACE("128 entries up to slot 500: every block emitted in order without origin, then a follow-up");
        Fixture f;
        f.connect(p);
        std::vector<pelun::Bytes> entries;
        for (std::uint64_t s = 373; s <= 500; ++s) entries.push_back(envelope_at(s));
        ASSERT_EQ(entries.size(), 128u);
        ASSERT_TRUE(f.loop->on_swarm_event(response(entries)));
        const auto evs = f.drain();
        ASSERT_EQ(evs.size(), 128u);
        for (std::size_t i = 0; i < evs.size(); ++i) {
            const auto& b = std::get<net::NetEvent::Block>(evs[i].v);
            EXPECT_EQ(b.envelope.header.slot, 373 + i);
            EXPECT_FALSE(b.origin.has_value());
        }
        EXPECT_EQ(f.loop->record().peer_best_slot.at(p), 500u);
        ASSERT_EQ(f.seam->requests.size(), 1u);
        EXPECT_EQ(f.seam->requests[0], std::make_pair(p, le_request(500, 128)));
        EXPECT_TRUE(f.captured.err().empty());
    }
    {
        SCOPED_TRACE("127 entries: no follow-up");
        Fixture f;
        f.connect(p);
        std::vector<pelun::Bytes> entries;
        for (std::uint64_t s = 1; s <= 127; ++s) entries.push_back(envelope_at(s));
        ASSERT_TRUE(f.loop->on_swarm_event(response(entries)));
        EXPECT_EQ(f.drain().size(), 127u);
        EXPECT_TRUE(f.seam->requests.empty());
    }
    {
        SCOPED_TRACE("128 undecodable entries: five lines and the count, nothing emitted, no follow-up");
        Fixture f;
        f.connect(p);
        ASSERT_TRUE(f.loop->on_swarm_event(response(std::vector<pelun::Bytes>(128))));
        EXPECT_TRUE(f.drain().empty());
        EXPECT_TRUE(f.seam->requests.empty());
        const std::string from_p = "p2p: undecodable block in sync response from " + p.to_base58() + ":";
        EXPECT_EQ(CapturedLines::count(f.captured.err(), from_p + " decode error: "), 5u);
        f.now += seconds(60);
        f.loop->flush_lines();
        const auto err = f.captured.err();
        ASSERT_EQ(err.size(), 6u);
        EXPECT_EQ(err.back(), from_p + " … and 123 more like this in the last 60 s");
        EXPECT_FALSE(f.loop->record().peer_best_slot.contains(p));
    }
    {
        SCOPED_TRACE("the forwarder gone: the loop ends at the first block");
        Fixture f;
        f.connect(p);
        f.events.reset();
        EXPECT_FALSE(f.loop->on_swarm_event(response({envelope_at(3), envelope_at(4)})));
    }
}

TEST(P2pSync, ChaseBudgetPerHeadSlot) {
    Fixture f;
    const PeerId p = peer_n(32);
    auto& rec = f.loop->record();
    f.head->store(0);
    for (int i = 1; i <= 64; ++i) ASSERT_TRUE(rec.may_chase_page(p)) << i;
    EXPECT_FALSE(rec.may_chase_page(p));
    f.head->store(7);
    EXPECT_TRUE(rec.may_chase_page(p));
    EXPECT_EQ(rec.chase_budget.at(p), std::make_pair(std::uint64_t{7}, std::uint32_t{1}));
    for (int i = 2; i <= 64; ++i) ASSERT_TRUE(rec.may_chase_page(p)) << i;
    EXPECT_FALSE(rec.may_chase_page(p));

    // Through full pages: the 65th page at one head value is not followed up.
    Fixture g;
    g.connect(p);
    g.head->store(100);
    std::vector<pelun::Bytes> entries;
    for (std::uint64_t s = 1; s <= 128; ++s) entries.push_back(envelope_at(s));
    const libp2p::ResponseReceived full{SYNC_PROTOCOL, p, 1, response_of(entries)};
    for (int i = 1; i <= 65; ++i) ASSERT_TRUE(g.loop->on_swarm_event(full));
    EXPECT_EQ(g.seam->requests.size(), 64u);
    g.head->store(101);
    ASSERT_TRUE(g.loop->on_swarm_event(full));
    EXPECT_EQ(g.seam->requests.size(), 65u);
    EXPECT_EQ(g.loop->record().chase_budget.at(p).second, 1u);
}

// The engine's queue holds 4,096 events: a follow-up page may start at most 4,096 - 2 x 128 = 3,840
// slots above the engine's head, else it waits until the head has risen that close.
TEST(P2pSync, FollowUpWaitsForTheEngineHead) {
    const PeerId p = peer_n(34);
    auto full_page_to = [&](std::uint64_t highest) {
        std::vector<pelun::Bytes> entries;
        for (std::uint64_t s = highest - 127; s <= highest; ++s) entries.push_back(envelope_at(s));
        return libp2p::ResponseReceived{SYNC_PROTOCOL, p, 1, response_of(entries)};
    };
    {
        SCOPED_TRACE("a page ending 3,840 above the head: followed up at once");
        Fixture f;
        f.connect(p);
        f.head->store(10);
        ASSERT_TRUE(f.loop->on_swarm_event(full_page_to(3850)));
        ASSERT_EQ(f.seam->requests.size(), 1u);
        EXPECT_EQ(f.seam->requests[0], std::make_pair(p, le_request(3850, 128)));
        EXPECT_FALSE(f.loop->chases_waiting());
    }
    {
        SCOPED_TRACE("3,841 above: sent once the head has risen by one, and only once");
        Fixture f;
        f.connect(p);
        f.head->store(10);
        ASSERT_TRUE(f.loop->on_swarm_event(full_page_to(3851)));
        EXPECT_EQ(f.drain().size(), 128u);  // the blocks go to the engine all the same
        EXPECT_TRUE(f.seam->requests.empty());
        EXPECT_TRUE(f.loop->chases_waiting());
        f.loop->send_due_chases();
        EXPECT_TRUE(f.seam->requests.empty());
        f.head->store(11);
        f.loop->send_due_chases();
        ASSERT_EQ(f.seam->requests.size(), 1u);
        EXPECT_EQ(f.seam->requests[0], std::make_pair(p, le_request(3851, 128)));
        f.head->store(500);
        f.loop->send_due_chases();
        EXPECT_EQ(f.seam->requests.size(), 1u);
        EXPECT_FALSE(f.loop->chases_waiting());
    }
    {
        SCOPED_TRACE("the peer gone while its follow-up waits: nothing is sent");
        Fixture f;
        f.connect(p);
        f.head->store(0);
        ASSERT_TRUE(f.loop->on_swarm_event(full_page_to(5000)));
        ASSERT_TRUE(f.loop->on_swarm_event(closed(p, 0)));
        f.head->store(5000);
        f.loop->send_due_chases();
        EXPECT_TRUE(f.seam->requests.empty());
        EXPECT_FALSE(f.loop->chases_waiting());
    }
}

// The swarm may queue a connection's last response, message or request after its close (a response,
// its end and the responder's hang-up arriving together): none of them brings back what the close
// forgot, and the blocks still reach the engine.
TEST(P2pSync, EventsAfterTheLastCloseCreateNoBookkeeping) {
    const PeerId p = peer_n(35);
    const Topics t;
    std::vector<pelun::Bytes> entries;
    for (std::uint64_t s = 4873; s <= 5000; ++s) entries.push_back(envelope_at(s));
    const libp2p::ResponseReceived page{SYNC_PROTOCOL, p, 1, response_of(entries)};
    Fixture f;
    const Multiaddr addr = ma("/ip4/127.0.0.1/tcp/4100");
    ASSERT_TRUE(f.loop->on_swarm_event(established(p, 1, true, addr)));
    ASSERT_EQ(f.seam->requests.size(), 1u);  // the first request
    ASSERT_TRUE(f.loop->on_swarm_event(closed(p, 0)));
    ASSERT_EQ(*f.peer_count, 0u);

    ASSERT_TRUE(f.loop->on_swarm_event(page));
    ASSERT_TRUE(f.loop->on_gossip(gossip(t.blocks, envelope_at(6000), p)));
    ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 40)));
    EXPECT_EQ(f.drain().size(), 129u);
    const Loop& rec = f.loop->record();
    EXPECT_FALSE(rec.peer_best_slot.contains(p));
    EXPECT_FALSE(rec.chase_budget.contains(p));
    EXPECT_FALSE(f.loop->chases_waiting());
    EXPECT_FALSE(rec.serving.contains(p));
    EXPECT_EQ(f.seam->requests.size(), 1u);
    EXPECT_TRUE(f.seam->jobs.empty());
    EXPECT_EQ(f.take_serve_results(), 0u);
    EXPECT_TRUE(f.captured.err().empty());

    // Connected again, the peer is a peer like any other.
    ASSERT_TRUE(f.loop->on_swarm_event(established(p, 1, true, addr)));
    ASSERT_TRUE(f.loop->on_swarm_event(page));
    EXPECT_EQ(rec.peer_best_slot.at(p), 5000u);
    EXPECT_TRUE(f.loop->chases_waiting());
    ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 41)));
    EXPECT_EQ(f.seam->jobs.size(), 1u);
}

// A follow-up whose start the engine's head never comes near (a page of made-up slots) is dropped
// after 30 s, so the loop stops looking at the head every 10 ms for it.
TEST(P2pSync, AFollowUpThatNeverComesDueIsDroppedAfterThirtySeconds) {
    const PeerId p = peer_n(36);
    std::vector<pelun::Bytes> entries;
    for (std::uint64_t s = 9873; s <= 10000; ++s) entries.push_back(envelope_at(s));
    Fixture f;
    f.connect(p);
    f.head->store(10);
    ASSERT_TRUE(f.loop->on_swarm_event(libp2p::ResponseReceived{SYNC_PROTOCOL, p, 1, response_of(entries)}));
    ASSERT_TRUE(f.loop->chases_waiting());
    f.now += seconds(30) - Clock::duration(1);
    f.loop->send_due_chases();
    EXPECT_TRUE(f.loop->chases_waiting());
    f.now += Clock::duration(1);
    f.loop->send_due_chases();
    EXPECT_FALSE(f.loop->chases_waiting());
    f.head->store(10000);
    f.loop->send_due_chases();
    EXPECT_TRUE(f.seam->requests.empty());
}

TEST(P2pSync, AdmissionBucketAndInFlight) {
    const PeerId p = peer_n(33);
    const std::string refusing = "p2p: refusing get-blocks from " + p.to_base58() + ": ";
    {
        SCOPED_TRACE("a third request while two are served: TooManyInFlight with a full bucket, no token spent");
        Fixture f;
        f.connect(p);
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 1)));
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 2)));
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 3)));
        EXPECT_EQ(f.seam->jobs.size(), 2u);
        EXPECT_EQ(CapturedLines::count(f.captured.err(), refusing), 1u);
        EXPECT_EQ(CapturedLines::count(f.captured.err(), refusing + "TooManyInFlight"), 1u);
        EXPECT_EQ(f.loop->record().serving.at(p).tokens, 30.0);
        EXPECT_EQ(f.take_serve_results(), 1u);  // the refusal's empty list
        ASSERT_EQ(f.seam->responses.size(), 1u);
        EXPECT_EQ(f.seam->responses[0], std::make_pair(libp2p::RequestId{3}, pelun::Bytes{1, 0, 0, 0, 0}));
        EXPECT_EQ(f.loop->record().serving.at(p).in_flight, 2u);
    }
    {
        SCOPED_TRACE("back to back: 32 admitted, the 33rd RateLimited, admitted again 1/8 s after the first");
        Fixture f;
        f.connect(p);
        // Each request comes once the answer to the one before has been written, as a requester
        // that waits for its answers asks.
        for (libp2p::RequestId i = 1; i <= 32; ++i) {
            ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, i)));
            EXPECT_EQ(f.finish_serving(), 1u);
            ASSERT_TRUE(f.loop->on_swarm_event(written(p, i)));
        }
        EXPECT_EQ(CapturedLines::count(f.captured.err(), refusing), 0u);
        f.now += std::chrono::milliseconds(124);
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 33)));
        EXPECT_TRUE(f.seam->jobs.empty());
        EXPECT_EQ(CapturedLines::count(f.captured.err(), refusing), 1u);
        EXPECT_EQ(CapturedLines::count(f.captured.err(), refusing + "RateLimited"), 1u);
        EXPECT_EQ(f.take_serve_results(), 1u);
        EXPECT_EQ(f.seam->responses.back(), std::make_pair(libp2p::RequestId{33}, pelun::Bytes{1, 0, 0, 0, 0}));
        f.now += std::chrono::milliseconds(1);  // 125 ms after the first: one whole token
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 34)));
        EXPECT_EQ(f.seam->jobs.size(), 1u);
        EXPECT_EQ(CapturedLines::count(f.captured.err(), refusing), 1u);
    }
    {
        SCOPED_TRACE("max 1,000 is served as 128, from the loop's data directory");
        testutil::TempDir d;
        pelun::Bytes log;
        for (std::uint64_t s = 1; s <= 140; ++s) pelun::put_raw(log, testutil::frame_of(testutil::make_encoding(s)));
        testutil::write_bytes(d.file("blocks.log"), log);
        Config cfg;
        cfg.data_dir = d.path;
        Fixture f(cfg);
        f.connect(p);
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 5, 1000)));
        EXPECT_EQ(f.finish_serving(), 1u);
        ASSERT_EQ(f.seam->bodies.size(), 1u);
        const auto written = f.write(f.seam->bodies[0].second);
        EXPECT_TRUE(written.ended);
        auto r = SyncResponse::decode(written.bytes);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->blocks().size(), 128u);
        EXPECT_EQ(r->blocks()[0], testutil::make_encoding(6));  // after slot 5
        EXPECT_TRUE(f.captured.err().empty());
    }
    {
        SCOPED_TRACE("a peer gone with a request in flight keeps its record until the permit comes back");
        Fixture f;
        f.connect(p);
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 7)));
        ASSERT_TRUE(f.loop->on_swarm_event(closed(p, 0)));
        ASSERT_TRUE(f.loop->record().serving.contains(p));
        EXPECT_TRUE(f.loop->record().serving.at(p).gone);
        f.seam->not_waiting.insert(7);
        EXPECT_EQ(f.finish_serving(), 1u);
        EXPECT_FALSE(f.loop->record().serving.contains(p));
        EXPECT_TRUE(f.seam->responses.empty());
        // The failed send says nothing.
        EXPECT_EQ(CapturedLines::count(f.captured.err(), "p2p: serving"), f.captured.err().size());
    }
    {
        SCOPED_TRACE("a peer gone with nothing in flight loses its record at once");
        Fixture f;
        f.connect(p);
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 8)));
        f.finish_serving();
        ASSERT_TRUE(f.loop->on_swarm_event(written(p, 8)));
        ASSERT_TRUE(f.loop->on_swarm_event(closed(p, 0)));
        EXPECT_FALSE(f.loop->record().serving.contains(p));
    }
}

// Refusals of a peer that keeps asking: five lines a minute, then the count.
TEST(P2pSync, RefusalLinesAreLimitedPerPeer) {
    const PeerId p = peer_n(37), q = peer_n(38);
    EightBlocks data;
    Fixture f(data.config);
    f.connect(p);
    f.connect(q);
    for (libp2p::RequestId i = 1; i <= 2; ++i) ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, i)));
    // Chosen and being written: p's two permits are held, and q has two of its own.
    EXPECT_EQ(f.finish_serving(), 2u);
    for (libp2p::RequestId i = 3; i <= 1002; ++i) ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, i)));
    for (libp2p::RequestId i = 2000; i < 2040; ++i) ASSERT_TRUE(f.loop->on_swarm_event(inbound(q, i)));
    EXPECT_EQ(f.take_serve_results(), 1000u + 38u);  // every refusal is answered, printed or not
    const std::string from_p = "p2p: refusing get-blocks from " + p.to_base58() + ": ";
    const std::string from_q = "p2p: refusing get-blocks from " + q.to_base58() + ": ";
    EXPECT_EQ(CapturedLines::count(f.captured.err(), from_p + "TooManyInFlight"), 5u);
    EXPECT_EQ(CapturedLines::count(f.captured.err(), from_q + "TooManyInFlight"), 5u);  // 2 served, 38 refused
    f.now += seconds(60);
    f.loop->flush_lines();
    const auto err = f.captured.err();
    ASSERT_EQ(err.size(), 12u);
    EXPECT_EQ(err[10], from_p + "… and 995 more like this in the last 60 s");
    EXPECT_EQ(err[11], from_q + "… and 33 more like this in the last 60 s");
}

// A served request keeps its permit until the swarm has written its answer or given up on it, or
// nobody waits for it when it is built: until then the swarm holds the answer. Request 1's permit
// goes back exactly once, whatever order its result and the swarm's word come in; request 2 stays
// in flight throughout, so a permit given back twice would let the peer have three served at once.
TEST(P2pSync, APermitIsHeldUntilItsAnswerIsWrittenOrHasFailed) {
    enum class Step {
        Built,           // the serving task's result comes, and the swarm takes the answer
        BuiltUnwanted,   // the result comes, and send_response answers false
        Written,         // ResponseSent
        Failed,          // InboundFailure
    };
    struct Row {
        const char* name;
        std::vector<std::pair<Step, bool>> steps;  // each step, and whether request 1 holds its permit after it
    };
    const std::vector<Row> rows{
        {"written", {{Step::Built, true}, {Step::Written, false}}},
        {"failed while being written", {{Step::Built, true}, {Step::Failed, false}}},
        {"not wanted when built", {{Step::BuiltUnwanted, false}}},
        // The connection closed while the answer was being built: it takes its memory until built.
        {"failed while being built, then built", {{Step::Failed, true}, {Step::Built, false}}},
        {"failed while being built, then built unwanted", {{Step::Failed, true}, {Step::BuiltUnwanted, false}}},
        // The swarm may report its failure after send_response has answered false.
        {"not wanted when built, then the swarm's failure", {{Step::BuiltUnwanted, false}, {Step::Failed, false}}},
    };
    const PeerId p = peer_n(39);
    const std::string too_many = "p2p: refusing get-blocks from " + p.to_base58() + ": TooManyInFlight";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EightBlocks data;
        Fixture f(data.config);
        f.connect(p);
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 1)));
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 2)));
        ASSERT_EQ(f.seam->jobs.size(), 2u);
        auto job_of_1 = std::move(f.seam->jobs.front());
        f.seam->jobs.pop_front();
        libp2p::RequestId next = 100;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const auto [step, held] = row.steps[i];
            SCOPED_TRACE(i);
            switch (step) {
                case Step::Built:
                case Step::BuiltUnwanted:
                    if (step == Step::BuiltUnwanted) f.seam->not_waiting.insert(1);
                    job_of_1();
                    ASSERT_EQ(f.take_serve_results(), 1u);
                    break;
                case Step::Written: ASSERT_TRUE(f.loop->on_swarm_event(written(p, 1))); break;
                case Step::Failed: ASSERT_TRUE(f.loop->on_swarm_event(failed(p, 1))); break;
            }
            EXPECT_EQ(f.loop->record().serving.at(p).in_flight, held ? 2u : 1u);
            if (held) {
                // Meanwhile a third request is refused, and answered with the empty list.
                ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, next++)));
                EXPECT_EQ(CapturedLines::count(f.captured.err(), too_many), ++refused);
                EXPECT_EQ(f.seam->jobs.size(), 1u);
                EXPECT_EQ(f.take_serve_results(), 1u);
                EXPECT_EQ(f.seam->responses.back().second, (pelun::Bytes{1, 0, 0, 0, 0}));
            }
        }
        // Back once: one more request is admitted, the next refused.
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 50)));
        EXPECT_EQ(f.seam->jobs.size(), 2u);
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, 51)));
        EXPECT_EQ(f.seam->jobs.size(), 2u);
        EXPECT_EQ(CapturedLines::count(f.captured.err(), too_many), refused + 1);
        EXPECT_EQ(f.loop->record().serving.at(p).in_flight, 2u);
        // Events of a refused request (51) change nothing.
        ASSERT_TRUE(f.loop->on_swarm_event(written(p, 51)));
        ASSERT_TRUE(f.loop->on_swarm_event(failed(p, 51)));
        EXPECT_EQ(f.loop->record().serving.at(p).in_flight, 2u);
        EXPECT_EQ(CapturedLines::count(f.captured.err(), "p2p: serving"), 0u);
    }
}

// Requesters that never read are no one else's problem: each holds its own two answers, and each
// answer holds at most a piece being written and a few read ahead, whatever its size. Here 40
// identities each have two answers of eight 1,000,000-byte blocks (8,000,037 bytes) begun and never
// read further, 80 pages that whole would take 640 MB; a requester that reads is admitted and served
// all the same, and the others are refused only by their own limit.
TEST(P2pSync, UnreadAnswersHoldAPieceEachAndRefuseNobodyElse) {
    testutil::TempDir d;
    std::vector<pelun::Bytes> blocks;
    pelun::Bytes log;
    for (std::uint64_t s = 1; s <= 9; ++s) {
        blocks.push_back(testutil::make_encoding(s, 1'000'000 - 320));
        pelun::put_raw(log, testutil::frame_of(blocks.back()));
    }
    testutil::write_bytes(d.file("blocks.log"), log);
    Config cfg;
    cfg.data_dir = d.path;
    Fixture f(cfg);
    std::vector<PeerId> idle;
    for (std::uint8_t i = 0; i < 40; ++i) idle.push_back(peer_n(static_cast<std::uint8_t>(100 + i)));
    const PeerId reader = peer_n(99);
    for (const auto& p : idle) f.connect(p);
    f.connect(reader);
    libp2p::RequestId id = 1;
    for (const auto& p : idle) {
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, id++, 128, 0)));
        ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, id++, 128, 0)));
    }
    EXPECT_EQ(f.finish_serving(), 80u);
    ASSERT_EQ(f.seam->bodies.size(), 80u);
    // Each answer's first piece is written; its requester reads no more. The writer of each waits on
    // its stream with that piece, and the answer reads ahead once more, then stops.
    for (const auto& [rid, body] : f.seam->bodies) {
        const auto w = f.write(body, 1);
        ASSERT_EQ(w.pieces, 1u);
        EXPECT_EQ(w.bytes.size(), SYNC_PIECE_BYTES);
        EXPECT_EQ(pelun::Bytes(w.bytes.begin(), w.bytes.begin() + 5), (pelun::Bytes{1, 8, 0, 0, 0}));
        EXPECT_EQ(f.seam->jobs.size(), 1u) << "a read ahead";
        f.seam->jobs.front()();
        f.seam->jobs.pop_front();
        f.io.restart();
        f.io.poll();
        EXPECT_TRUE(f.seam->jobs.empty()) << "and no more";
    }
    // A third request of each is refused by its own limit.
    for (const auto& p : idle) ASSERT_TRUE(f.loop->on_swarm_event(inbound(p, id++, 128, 0)));
    EXPECT_EQ(CapturedLines::count(f.captured.err(), "p2p: refusing get-blocks from "), idle.size());
    for (const auto& p : idle) {
        EXPECT_EQ(CapturedLines::count(f.captured.err(),
                                       "p2p: refusing get-blocks from " + p.to_base58() + ": TooManyInFlight"),
                  1u);
    }
    // The reader asks, is admitted and gets the whole page: eight blocks, the ninth over the budget.
    const std::size_t bodies = f.seam->bodies.size();
    ASSERT_TRUE(f.loop->on_swarm_event(inbound(reader, 1000, 128, 0)));
    EXPECT_EQ(f.finish_serving(), 1u + idle.size());  // its blocks, and the refusals' empty lists
    ASSERT_EQ(f.seam->bodies.size(), bodies + 1);
    EXPECT_EQ(f.seam->bodies.back().first, 1000u);
    const auto w = f.write(f.seam->bodies.back().second);
    EXPECT_TRUE(w.ended);
    EXPECT_EQ(w.bytes, response_of(std::vector<pelun::Bytes>(blocks.begin(), blocks.begin() + 8)));
    ASSERT_TRUE(f.loop->on_swarm_event(written(reader, 1000)));
    EXPECT_EQ(f.loop->record().serving.at(reader).in_flight, 0u);
    EXPECT_EQ(CapturedLines::count(f.captured.err(), "p2p: refusing get-blocks from " + reader.to_base58()), 0u);
    EXPECT_EQ(CapturedLines::count(f.captured.err(), "p2p: serving"), 0u);
}

TEST(P2pSync, OutboundFailurePrintsOnce) {
    Fixture f;
    const PeerId p = peer_n(34);
    ASSERT_TRUE(f.loop->on_swarm_event(
        libp2p::OutboundFailure{SYNC_PROTOCOL, p, 9, libp2p::OutboundFailureKind::Timeout, ""}));
    ASSERT_TRUE(f.loop->on_swarm_event(libp2p::InboundFailure{SYNC_PROTOCOL, p, 10,
                                                              libp2p::InboundFailureKind::Io, "x"}));
    ASSERT_TRUE(f.loop->on_swarm_event(libp2p::ResponseSent{SYNC_PROTOCOL, p, 11}));
    const auto err = f.captured.err();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(CapturedLines::count(err, "p2p: sync request to " + p.to_base58() + " failed: "), 1u);
    EXPECT_TRUE(f.seam->requests.empty());
}

// The other lines of remote cause (undecodable gossip of each kind, failed sync requests,
// undecodable entries of sync answers): a peer that repeats one gets five lines a minute as they
// always read, then the count; the lines of another peer, or of another cause, are not held back.
TEST(P2pLoop, LinesOfRemoteCausesAreLimitedPerCauseAndPeer) {
    const PeerId p = peer_n(40), q = peer_n(41);
    const Topics t;
    pelun::Bytes att = att_payload();
    att.push_back(0);
    struct Row {
        const char* name;
        std::function<Item(const PeerId&, std::uint32_t)> event;  // the i-th occurrence from a peer
        std::string line;     // with {} for the peer
        std::string summary;  // likewise
    };
    const std::vector<Row> rows{
        {"undecodable block gossip",
         [&](const PeerId& from, std::uint32_t) { return gossip(t.blocks, pelun::Bytes{1, 2, 3}, from); },
         "p2p: undecodable block from {}: decode error: truncated", "p2p: undecodable block from {}:"},
        {"undecodable attestation gossip",
         [&](const PeerId& from, std::uint32_t) { return gossip(t.attestations, att, from); },
         "p2p: undecodable attestation from {}: decode error: trailing bytes", "p2p: undecodable attestation from {}:"},
        {"undecodable transaction gossip",
         [&](const PeerId& from, std::uint32_t) { return gossip(t.txs, pelun::Bytes{}, from); },
         "p2p: undecodable transaction from {}: transaction truncated", "p2p: undecodable transaction from {}:"},
        {"failed sync request",
         [](const PeerId& to, std::uint32_t i) {
             return libp2p::OutboundFailure{SYNC_PROTOCOL, to, i, libp2p::OutboundFailureKind::Timeout, ""};
         },
         "p2p: sync request to {} failed: Timeout while waiting for a response", "p2p: sync request to {} failed:"},
        {"undecodable entry of a sync answer",
         [](const PeerId& from, std::uint32_t i) {
             return libp2p::ResponseReceived{SYNC_PROTOCOL, from, i, response_of({pelun::Bytes{1, 2, 3}})};
         },
         "p2p: undecodable block in sync response from {}: decode error: truncated",
         "p2p: undecodable block in sync response from {}:"},
    };
    auto with = [](const std::string& pattern, const PeerId& peer) {
        return fmt::format(fmt::runtime(pattern), peer.to_base58());
    };
    const std::string tail995 = " … and 995 more like this in the last 60 s";
    const std::string tail1 = " … and 1 more like this in the last 60 s";
    // One loop for every row: the windows of one cause do not hold back the lines of the next.
    Fixture f;
    f.connect(p);
    f.connect(q);
    std::vector<std::string> want, reports;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(feed(*f.loop, r.event(p, i)));
        for (std::uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(feed(*f.loop, r.event(q, 2000 + i)));
        for (int i = 0; i < 5; ++i) want.push_back(with(r.line, p));
        for (int i = 0; i < 5; ++i) want.push_back(with(r.line, q));
        EXPECT_EQ(f.captured.err(), want);
        reports.push_back(with(r.summary, p) + tail995);
        reports.push_back(with(r.summary, q) + tail1);
    }
    EXPECT_EQ(f.seam->reports.size(), 3u * 1006u);  // every undecodable message is rejected, printed or not
    f.now += seconds(60) - std::chrono::nanoseconds(1);
    f.loop->flush_lines();
    EXPECT_EQ(f.captured.err(), want);
    f.now += std::chrono::nanoseconds(1);
    f.loop->flush_lines();
    want.insert(want.end(), reports.begin(), reports.end());
    EXPECT_EQ(f.captured.err(), want);
    // A new minute: the first lines read as before.
    for (const Row& r : rows) ASSERT_TRUE(feed(*f.loop, r.event(p, 5000)));
    const auto err = f.captured.err();
    ASSERT_EQ(err.size(), want.size() + rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(err[want.size() + i], with(rows[i].line, p));
}

// Every message from a fresh identity: the limit follows 128 peers at a time, and the rest share
// one count per cause, so neither the lines nor the limit's own record grow with the identities.
TEST(P2pLoop, FreshIdentitiesShareOneCountBeyondTheFollowedPeers) {
    Fixture f;
    auto fresh = [](std::uint32_t n) {
        pelun::Bytes key(32, 0x5A);
        for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        return PeerId::from_public_key(libp2p::PublicKey{libp2p::KeyType::Ed25519, key});
    };
    for (std::uint32_t n = 0; n < 1000; ++n)
        ASSERT_TRUE(f.loop->on_gossip(gossip(Topics{}.blocks, pelun::Bytes{1, 2, 3}, fresh(n))));
    auto err = f.captured.err();
    ASSERT_EQ(err.size(), 128u + 5u);
    for (std::uint32_t n = 0; n < 133; ++n)
        EXPECT_EQ(err[n], "p2p: undecodable block from " + fresh(n).to_base58() + ": decode error: truncated");
    f.now += seconds(60);
    f.loop->flush_lines();
    err = f.captured.err();
    ASSERT_EQ(err.size(), 134u);
    EXPECT_EQ(err.back(), "p2p: undecodable block (other peers) … and 867 more like this in the last 60 s");
}

// ---- Connection lines ----------------------------------------------------------------------------

// A peer id of its own for every n (an Ed25519 key made up, not derived: far faster than keygen).
PeerId fresh_peer(std::uint32_t n) {
    pelun::Bytes key(32, 0xC3);
    for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return PeerId::from_public_key(libp2p::PublicKey{libp2p::KeyType::Ed25519, key});
}

// One fresh identity of a flood: an inbound connection that closes at once.
void come_and_go(Fixture& f, const PeerId& p) {
    ASSERT_TRUE(f.loop->on_swarm_event(established(p, 1, false, ma("/ip4/10.66.0.1/tcp/40000"))));
    ASSERT_TRUE(f.loop->on_swarm_event(closed(p, 0, std::string("eof"))));
}

// A host making fresh identities, each connecting and leaving at once, evenly within a minute: two
// lines each as they read while the connection lines follow fewer than 128 keys (64 identities),
// then five of each kind for all the other identities together, and at the end of that window one
// report of each kind. However many identities come, the minute has at most 138 lines and two
// reports. The loop is told when the first window ends, with nothing but connection lines pending.
TEST(P2pLoop, AFloodOfFreshIdentitiesWritesABoundedNumberOfConnectionLines) {
    struct Row {
        std::uint32_t identities;  // in the minute
        std::uint32_t written;     // of them, those whose two lines are written
        std::string suppressed;    // of each kind, in the reports ("": no report)
    };
    const std::vector<Row> rows{
        {10, 10, ""},
        {64, 64, ""},
        {69, 69, ""},  // 64 in keys of their own, 5 under "(other peers)"
        {70, 69, "1"},
        {345, 69, "276"},
        {5000, 69, "4,931"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.identities);
        Fixture f;
        const Clock::time_point t0 = f.now;
        const auto at = [&](std::uint32_t i) { return t0 + std::chrono::microseconds(60'000'000ll * i / r.identities); };
        for (std::uint32_t i = 0; i < r.identities; ++i) {
            f.now = at(i);
            come_and_go(f, fresh_peer(i));
        }
        std::vector<std::string> want;
        for (std::uint32_t i = 0; i < r.written; ++i) {
            const std::string id = fresh_peer(i).to_base58();
            want.push_back("p2p: connected " + id);
            want.push_back("p2p: disconnected " + id + ": eof");
        }
        EXPECT_EQ(f.captured.out(), want);
        EXPECT_TRUE(f.captured.err().empty());
        EXPECT_EQ(f.loop->flush_lines(), t0 + seconds(60));  // the first identity's window

        // The window of "(other peers)" began with the 65th identity.
        const Clock::time_point others_end = at(64) + seconds(60);
        f.now = others_end - std::chrono::nanoseconds(1);
        f.loop->flush_lines();
        EXPECT_EQ(f.captured.out(), want);
        f.now = others_end;
        f.loop->flush_lines();
        if (!r.suppressed.empty()) {
            want.push_back("p2p: connected (other peers) … and " + r.suppressed + " more like this in the last 60 s");
            want.push_back("p2p: disconnected (other peers) … and " + r.suppressed +
                           " more like this in the last 60 s");
        }
        EXPECT_EQ(f.captured.out(), want);
        f.now += seconds(60);
        EXPECT_FALSE(f.loop->flush_lines().has_value());  // nothing followed any more
        EXPECT_EQ(f.captured.out().size(), want.size());
    }
}

// A flood that goes on: in every minute of it, at most 128 lines under keys of their own and, for
// each kind, the five lines of two windows of "(other peers)" and a report.
TEST(P2pLoop, AFloodThatGoesOnStaysBoundedEveryMinute) {
    for (std::uint32_t per_minute : {345u, 6000u}) {
        SCOPED_TRACE(per_minute);
        Fixture f;
        const Clock::time_point t0 = f.now;
        constexpr std::uint32_t MINUTES = 4;
        std::vector<std::size_t> lines_by_minute;
        std::size_t before = 0;
        auto minute_ends = [&](Clock::time_point t) {
            f.now = t;
            f.loop->flush_lines();
            lines_by_minute.push_back(f.captured.out().size() - before);
            before = f.captured.out().size();
        };
        for (std::uint32_t i = 0; i < per_minute * MINUTES; ++i) {
            const auto t = t0 + std::chrono::microseconds(60'000'000ll * i / per_minute);
            if (i % per_minute == 0 && i != 0) minute_ends(t);
            f.now = t;
            come_and_go(f, fresh_peer(i));
        }
        minute_ends(t0 + seconds(60) * MINUTES);
        ASSERT_EQ(lines_by_minute.size(), MINUTES);
        for (std::size_t m = 0; m < lines_by_minute.size(); ++m) {
            EXPECT_LE(lines_by_minute[m], 128u + 2u * (5u + 5u + 1u)) << "minute " << m;
            EXPECT_GE(lines_by_minute[m], 128u) << "minute " << m;  // the keys are taken again as they free
        }
    }
}

// Honest peers beside a flood: their lines read as always, a peer that comes back again and again
// gets five lines of each kind and a report, a peer whose key is still followed keeps its lines
// however many identities came since, and the flood takes none of the keys of the error lines: an
// honest peer's failed inbound connection and failed sync request are written as they read.
TEST(P2pLoop, HonestPeersKeepTheirLinesThroughAFlood) {
    const PeerId h = peer_n(50), busy = peer_n(51);
    const std::string H = h.to_base58(), BUSY = busy.to_base58();
    Fixture f;
    const Clock::time_point t0 = f.now;
    ASSERT_TRUE(f.loop->on_swarm_event(established(h, 1, true, ma("/ip4/10.0.0.50/tcp/9000"))));
    ASSERT_TRUE(f.loop->on_swarm_event(closed(h, 0, std::string("connection reset"))));
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(f.loop->on_swarm_event(established(busy, 1, false, ma("/ip4/10.0.0.51/tcp/9000"))));
        ASSERT_TRUE(f.loop->on_swarm_event(closed(busy, 0)));
    }
    for (std::uint32_t i = 0; i < 2000; ++i) {
        f.now = t0 + seconds(1) + std::chrono::milliseconds(10) * i;
        come_and_go(f, fresh_peer(i));
    }
    f.now = t0 + seconds(40);
    ASSERT_TRUE(f.loop->on_swarm_event(established(h, 1, true, ma("/ip4/10.0.0.50/tcp/9000"))));
    ASSERT_TRUE(f.loop->on_swarm_event(libp2p::IncomingConnectionError{
        ma("/ip4/127.0.0.1/tcp/4000"), ma("/ip4/10.0.0.52/tcp/31000"), "noise: bad"}));
    ASSERT_TRUE(f.loop->on_swarm_event(
        libp2p::OutboundFailure{SYNC_PROTOCOL, h, 3, libp2p::OutboundFailureKind::Timeout, ""}));
    ASSERT_TRUE(f.loop->on_swarm_event(closed(h, 0)));

    const auto out = f.captured.out();
    EXPECT_EQ(out[0], "p2p: connected " + H);
    EXPECT_EQ(out[1], "p2p: disconnected " + H + ": connection reset");
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[2 + i], (i % 2 == 0 ? "p2p: connected " : "p2p: disconnected ") + BUSY +
                                  (i % 2 == 0 ? "" : " (closed cleanly)"));
    EXPECT_EQ(CapturedLines::count(out, "p2p: connected " + BUSY), 5u);
    EXPECT_EQ(out[out.size() - 2], "p2p: connected " + H);
    EXPECT_EQ(out.back(), "p2p: disconnected " + H + " (closed cleanly)");
    EXPECT_EQ(f.captured.err(),
              (std::vector<std::string>{
                  "p2p: inbound connection from /ip4/10.0.0.52/tcp/31000 failed: noise: bad",
                  "p2p: sync request to " + H + " failed: Timeout while waiting for a response",
              }));

    f.now = t0 + seconds(60);
    f.loop->flush_lines();
    const auto after = f.captured.out();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(out.size()), after.end()),
              (std::vector<std::string>{"p2p: connected " + BUSY + " … and 2 more like this in the last 60 s",
                                        "p2p: disconnected " + BUSY + " … and 2 more like this in the last 60 s"}));
    f.now = t0 + seconds(101);  // every window of the flood has ended; none had an error line
    f.loop->flush_lines();
    EXPECT_EQ(f.captured.err().size(), 2u);
}

// ---- Settled peers ------------------------------------------------------------------------------

// When a peer is settled: once the node has dialled one of its connections, or 60 s after the first
// of its connections that have been open without a break; never again once its last one closed.
TEST(P2pLoop, APeerIsSettledByTheNodesDialOrBySixtySecondsConnected) {
    const PeerId p = peer_n(61);
    const Multiaddr addr = ma("/ip4/10.0.0.61/tcp/9000");
    struct Step {
        const char* what;
        Clock::duration at;
        std::optional<SwarmEvent> event;
        bool settled;  // afterwards
    };
    const std::vector<Step> steps{
        {"inbound", seconds(0), established(p, 1, false, addr), false},
        {"a second inbound connection", seconds(30), established(p, 2, false, addr), false},
        {"the first closes, the second stays", seconds(40), closed(p, 1), false},
        {"a tick before 60 s", seconds(60) - Clock::duration(1), std::nullopt, false},
        {"60 s after the first connection", seconds(60), std::nullopt, true},
        {"the last one closes", seconds(70), closed(p, 0), false},
        {"back, inbound: counted afresh", seconds(71), established(p, 1, false, addr), false},
        {"a connection the node dialled", seconds(80), established(p, 2, true, addr), true},
        {"which closes while the inbound one stays", seconds(85), closed(p, 1), true},
        {"the last one closes again", seconds(90), closed(p, 0), false},
        {"dialled from the start", seconds(91), established(p, 1, true, addr), true},
    };
    Fixture f;
    const Clock::time_point t0 = f.now;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        f.now = t0 + s.at;
        if (s.event) {
            ASSERT_TRUE(f.loop->on_swarm_event(*s.event));
        }
        EXPECT_EQ(f.loop->record().settled(p), s.settled);
    }
}

// One fresh identity of a flood as the node sees it: connected, its gossip undecodable, the sync
// request the node sent it failed (it speaks none of the node's protocols), gone.
void junk_and_go(Fixture& f, const PeerId& p, libp2p::RequestId id) {
    ASSERT_TRUE(f.loop->on_swarm_event(established(p, 1, false, ma("/ip4/10.66.0.1/tcp/40000"))));
    ASSERT_TRUE(f.loop->on_gossip(gossip(Topics{}.blocks, pelun::Bytes{1, 2, 3}, p)));
    ASSERT_TRUE(f.loop->on_swarm_event(
        libp2p::OutboundFailure{SYNC_PROTOCOL, p, id, libp2p::OutboundFailureKind::UnsupportedProtocols, ""}));
    ASSERT_TRUE(f.loop->on_swarm_event(closed(p, 0, std::string("eof"))));
}

// A flood of fresh identities fills the keys of both limits (each identity has lines of two causes
// and two kinds), and then an honest peer has an undecodable gossip message, a failed sync request
// and a connection that breaks. Settled, its lines read as they are beside the flood's bounded
// ones, and so does its line when the node dials it again; a peer a millisecond short of settled
// shares the count of the flood.
TEST(P2pLoop, SettledPeersKeepTheirLinesThroughAFloodThatFillsTheKeys) {
    struct Row {
        const char* name;
        bool dialled;                // the node dialled h's connection
        Clock::duration connected;   // how long before its lines h connected
        bool settled;
    };
    const std::vector<Row> rows{
        {"dialled by the node a second before", true, seconds(1), true},
        {"inbound, connected for 60 s", false, seconds(60), true},
        {"inbound, connected for 10 minutes", false, std::chrono::minutes(10), true},
        {"inbound, a millisecond short of 60 s", false, seconds(60) - std::chrono::milliseconds(1), false},
    };
    const PeerId h = peer_n(60);
    const std::string H = h.to_base58();
    const std::vector<std::string> honest_err{
        "p2p: undecodable block from " + H + ": decode error: truncated",
        "p2p: sync request to " + H + " failed: Timeout while waiting for a response",
    };
    const std::string honest_out = "p2p: disconnected " + H + ": connection reset";
    constexpr std::uint32_t FLOOD = 200;  // in the half second before h's lines
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        const Clock::time_point t0 = f.now;
        ASSERT_TRUE(f.loop->on_swarm_event(established(h, 1, r.dialled, ma("/ip4/10.0.0.60/tcp/9000"))));
        const Clock::time_point at = t0 + r.connected;
        for (std::uint32_t i = 0; i < FLOOD; ++i) {
            f.now = at - std::chrono::milliseconds(500) + std::chrono::microseconds(2500) * i;
            junk_and_go(f, fresh_peer(i), 100 + i);
        }
        f.now = at;
        ASSERT_TRUE(f.loop->on_gossip(gossip(Topics{}.blocks, pelun::Bytes{1, 2, 3}, h)));
        ASSERT_TRUE(f.loop->on_swarm_event(
            libp2p::OutboundFailure{SYNC_PROTOCOL, h, 1, libp2p::OutboundFailureKind::Timeout, ""}));
        ASSERT_TRUE(f.loop->on_swarm_event(closed(h, 0, std::string("connection reset"))));
        f.now = at + seconds(1);
        ASSERT_TRUE(f.loop->on_swarm_event(established(h, 1, true, ma("/ip4/10.0.0.60/tcp/9000"))));

        // The flood: its first 64 identities under keys of their own (two causes each fill the 128
        // keys of the rest), then five lines of each cause for all the others together.
        const auto err = f.captured.err();
        ASSERT_EQ(err.size(), 64u * 2u + 5u + 5u + (r.settled ? 2u : 0u));
        EXPECT_EQ(CapturedLines::count(err, "p2p: undecodable block from "), 64u + 5u + (r.settled ? 1u : 0u));
        EXPECT_EQ(CapturedLines::count(err, "p2p: sync request to "), 64u + 5u + (r.settled ? 1u : 0u));
        if (r.settled) {
            EXPECT_EQ(std::vector<std::string>(err.end() - 2, err.end()), honest_err);
        } else {
            EXPECT_EQ(CapturedLines::count(err, "p2p: undecodable block from " + H), 0u);
        }
        const auto out = f.captured.out();
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.back(), "p2p: connected " + H);  // dialled again: settled at once
        EXPECT_EQ(CapturedLines::count(out, honest_out), r.settled ? 1u : 0u);
        if (r.settled) {
            EXPECT_EQ(out[out.size() - 2], honest_out);
        }
        std::size_t flood_out = 0;
        for (const auto& l : out) flood_out += l.find(H) == std::string::npos;
        EXPECT_LE(flood_out, 128u + 5u + 5u);

        // Every window has ended: the flood's shared counts, with the lines of the peer that was
        // not settled among them; none of the settled pool.
        f.now = at + seconds(61);
        f.loop->flush_lines();
        const std::string beyond = std::to_string(FLOOD - 69 + (r.settled ? 0 : 1));
        const auto err_after = f.captured.err();
        const std::vector<std::string> reports(err_after.begin() + static_cast<long>(err.size()), err_after.end());
        EXPECT_EQ(reports, (std::vector<std::string>{
                               "p2p: undecodable block (other peers) … and " + beyond + " more like this in the last 60 s",
                               "p2p: sync request failed (other peers) … and " + beyond +
                                   " more like this in the last 60 s",
                           }));
        EXPECT_EQ(CapturedLines::count(f.captured.out(), "p2p: disconnected (other peers) … and "), 1u);
        for (const auto& l : f.captured.out()) EXPECT_EQ(l.find("settled"), std::string::npos) << l;
    }
}

// A sanitizer build brings its own allocator: glibc's heap, its arenas and mallinfo2 are not used.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZER_MALLOC = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZER_MALLOC = true;
#else
constexpr bool SANITIZER_MALLOC = false;
#endif
#else
constexpr bool SANITIZER_MALLOC = false;
#endif

// What a burst built on the loop's thread (sync answers, messages) and freed goes back to the
// system on the redial tick, with the heap keeping freed memory as p2p::start sets it up.
TEST(P2pLoop, TheRedialTickGivesBackWhatTheLoopThreadFreed) {
    if (SANITIZER_MALLOC) GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's heap";
    std::size_t before = 0, after = 0;
    std::thread loop_thread([&] {
        ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_BYTES));
        std::vector<pelun::Bytes> burst;
        burst.reserve(256);  // below the blocks: freed, they join the arena's top
        for (int i = 0; i < 256; ++i) burst.emplace_back(64 * 1024, std::uint8_t(i));
        while (!burst.empty()) burst.pop_back();
        before = ::mallinfo2().arena;
        give_back_free_memory();
        after = ::mallinfo2().arena;
    });
    loop_thread.join();
    EXPECT_GE(before, after + 15 * 1024 * 1024) << "heap bytes " << before << " -> " << after;
}
