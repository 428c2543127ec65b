// Two swarms over 127.0.0.1 in one io_context: TCP, multistream-select, Noise, yamux, identify,
// request-response, limits and address refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>

#include "libp2p/src/multistream.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/tests/p2p_relay.hpp"

using namespace libp2p;
using pelun::Bytes;
using namespace std::chrono_literals;

namespace {

struct Node {
    std::shared_ptr<Swarm> swarm;
    std::vector<SwarmEvent> events;
    std::shared_ptr<RequestResponse> rr;
    Multiaddr addr;
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events)
            if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
        return out;
    }
    template <class T>
    bool has() const { return !all<T>().empty(); }
};

struct Pair : ::testing::Test {
    asio::io_context io;
    std::vector<Node*> nodes;
    ~Pair() override {
        for (auto* n : nodes) n->swarm->shutdown();
        io.run_for(50ms);
        ::unlink(resolv.c_str());
        ::unlink(hosts.c_str());
    }
    // Name resolution reads files of the test's own, so the host's configuration does not matter.
    std::string resolv = write_temp("nameserver 127.0.0.1\n"), hosts = write_temp("127.0.0.1 localhost test-host\n");
    static std::string write_temp(const std::string& text) {
        char path[] = "/tmp/p2p-swarm-test-XXXXXX";
        int fd = ::mkstemp(path);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
        return path;
    }
    Node make(SwarmConfig cfg = {}, bool echo = true, bool listen = true, std::chrono::milliseconds rr_timeout = 10s) {
        cfg.protocol_version = "/test/1.0.0";
        if (cfg.resolv_conf == SwarmConfig{}.resolv_conf) cfg.resolv_conf = resolv;
        cfg.hosts_file = hosts;
        auto s = Swarm::create(io, Ed25519Keypair::generate(), cfg);
        EXPECT_TRUE(s.ok());
        Node n;
        n.swarm = *s;
        if (echo) {
            RequestResponseConfig rc;
            rc.protocols = {"/echo/1"};
            rc.request_timeout = rr_timeout;
            n.rr = n.swarm->add_request_response(rc, std::make_shared<ReadToEndCodec>());
        }
        if (listen) {
            EXPECT_TRUE(n.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
            n.addr = n.swarm->listen_addresses().at(0);
        }
        return n;
    }
    void pump(std::initializer_list<Node*> ns) {
        for (auto* n : ns)
            while (auto e = n->swarm->try_next_event()) {
                // Echo server: answer every inbound request with its own bytes.
                if (auto* r = std::get_if<InboundRequest>(&*e); r && n->rr) n->rr->send_response(r->channel, r->request);
                n->events.push_back(std::move(*e));
            }
    }
    // Runs until pred() holds. The limit only bounds how long a failing test hangs: it is generous
    // so that a loaded machine never trips it.
    template <class F>
    bool run_until(std::initializer_list<Node*> ns, F pred, std::chrono::milliseconds limit = 30000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (io.stopped()) io.restart();
            io.run_for(5ms);
            pump(ns);
            if (pred()) return true;
        }
        return false;
    }
};

TEST_F(Pair, ConnectIdentifyAndRequestResponseBothWays) {
    Node a = make(), b = make();
    ASSERT_EQ(a.all<NewListenAddr>().size(), 0u);  // events are only collected by run_until
    ASSERT_TRUE(run_until({&a}, [&] { return a.has<NewListenAddr>(); }));
    ASSERT_EQ(a.all<NewListenAddr>().size(), 1u);
    EXPECT_EQ(a.all<NewListenAddr>()[0].address, a.addr);
    EXPECT_NE(tcp_target(a.addr)->port, 0);  // port 0 reports the port the system chose
    ASSERT_TRUE(a.swarm->dial(b.addr.with_p2p(b.swarm->local_peer_id())).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<IdentifyReceived>() && b.has<IdentifyReceived>(); }));
    auto ea = a.all<ConnectionEstablished>().at(0);
    EXPECT_EQ(ea.peer, b.swarm->local_peer_id());
    EXPECT_TRUE(ea.endpoint.dialer);
    EXPECT_EQ(ea.num_established, 1u);
    auto eb = b.all<ConnectionEstablished>().at(0);
    EXPECT_EQ(eb.peer, a.swarm->local_peer_id());
    EXPECT_FALSE(eb.endpoint.dialer);
    auto ia = a.all<IdentifyReceived>().at(0).info;
    EXPECT_EQ(ia.protocol_version, "/test/1.0.0");
    EXPECT_EQ(ia.public_key, b.swarm->identity().public_key());
    EXPECT_NE(std::find(ia.protocols.begin(), ia.protocols.end(), "/echo/1"), ia.protocols.end());
    EXPECT_NE(std::find(ia.protocols.begin(), ia.protocols.end(), "/ipfs/id/1.0.0"), ia.protocols.end());
    ASSERT_EQ(ia.listen_addrs.size(), 1u);
    EXPECT_EQ(ia.listen_addrs[0], b.addr);
    ASSERT_TRUE(b.all<IdentifyReceived>().at(0).info.observed_addr.has_value());

    Bytes big(300'000);
    randombytes_buf(big.data(), big.size());
    auto id1 = a.rr->send_request(b.swarm->local_peer_id(), pelun::to_bytes("hello"));
    auto id2 = b.rr->send_request(a.swarm->local_peer_id(), big);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ResponseReceived>() && b.has<ResponseReceived>(); }));
    auto ra = a.all<ResponseReceived>().at(0);
    EXPECT_EQ(ra.id, id1);
    EXPECT_EQ(ra.response, pelun::to_bytes("hello"));
    auto rb = b.all<ResponseReceived>().at(0);
    EXPECT_EQ(rb.id, id2);
    EXPECT_EQ(rb.response, big);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ResponseSent>() && b.has<ResponseSent>(); }));
    EXPECT_EQ(b.all<InboundRequest>().at(0).request, pelun::to_bytes("hello"));
}

TEST_F(Pair, IdentifyStreamOpenedWhileAnAnswerIsWrittenIsReset) {
    // a starts its streams with a 400-byte send window, which b, reading with the usual 256 KiB
    // window, refills only after much more: as with a peer that does not read, a's identify answer
    // (over 400 bytes through a list of protocols) stays half written. b's own answer fits.
    SwarmConfig ca;
    ca.yamux.initial_window = 400;
    ca.setup_timeout = 600s;  // a's answer stays half written for as long as the test runs
    Node a = make(ca, /*echo=*/false);
    RequestResponseConfig padding;
    for (int i = 0; i < 20; ++i) padding.protocols.push_back("/a/protocol/named/at/length/" + std::to_string(i));
    a.swarm->add_request_response(padding, std::make_shared<ReadToEndCodec>());
    SwarmConfig cb;
    cb.setup_timeout = 600s;  // b's own identify request keeps waiting for a's answer
    Node b = make(cb, /*echo=*/false, /*listen=*/false);
    ASSERT_TRUE(b.swarm->dial(a.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<IdentifyReceived>() && b.has<ConnectionEstablished>(); }));
    EXPECT_FALSE(b.has<IdentifyReceived>());

    // A second identify request on the connection is reset, not answered.
    const ConnectionId conn = b.all<ConnectionEstablished>().at(0).id;
    std::optional<StreamError::Kind> second;
    asio::co_spawn(io, [&]() -> Task<void> {
        std::vector<std::string> ps{kIdentifyProtocol};
        auto s = co_await b.swarm->open_stream_on(conn, ps);
        if (!s) co_return;
        (void)co_await (*s)->close_write();
        auto r = co_await (*s)->read_length_prefixed(kMaxIdentifyMessage);
        second = r ? StreamError::Kind::Io : r.error().kind;
    }, asio::detached);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return second.has_value(); }));
    EXPECT_EQ(*second, StreamError::Kind::Reset);
    EXPECT_FALSE(b.has<IdentifyReceived>());
}

// Streams of ours that carry nothing after their protocol proposal, and how each of them ended.
// Shared with the coroutines that watch them, which may run on after a test's end.
struct SilentState {
    std::vector<StreamPtr> streams;
    std::size_t negotiated = 0;                      // the remote accepted the proposal
    std::map<std::size_t, StreamError::Kind> ended;  // by index, once the stream ended
};
struct Silent {
    std::shared_ptr<SilentState> st = std::make_shared<SilentState>();
    std::vector<StreamPtr>& streams = st->streams;
    std::size_t& negotiated = st->negotiated;
    std::map<std::size_t, StreamError::Kind>& ended = st->ended;
    // Opens one lazily for `proto` and watches it: it waits for the remote's answer to the
    // proposal, then for anything after it.
    void open(asio::io_context& io, Node& from, const PeerId& to, std::string proto) {
        const std::size_t i = streams.size();
        streams.push_back(nullptr);
        std::weak_ptr<Swarm> w = from.swarm;
        asio::co_spawn(io, [st = st, w, to, proto, i]() -> Task<void> {
            auto sw = w.lock();
            if (!sw) co_return;
            std::vector<std::string> ps{proto};
            auto s = co_await sw->open_stream(to, ps);
            sw.reset();
            if (!s) {
                st->ended.emplace(i, s.error().kind);
                co_return;
            }
            st->streams[i] = *s;
            auto n = co_await (*s)->await_lazy_answer();
            if (!n) {
                st->ended.emplace(i, n.error().kind);
                co_return;
            }
            ++st->negotiated;
            auto r = co_await (*s)->read_some(1);
            st->ended.emplace(i, r ? StreamError::Kind::Eof : r.error().kind);
        }, asio::detached);
    }
    std::size_t count(StreamError::Kind k) const {
        return static_cast<std::size_t>(
            std::count_if(ended.begin(), ended.end(), [k](const auto& e) { return e.second == k; }));
    }
};

// The remote's streams in protocol negotiation are capped per connection: streams past the cap are
// reset as they open, and a slot comes free when a negotiation ends. Here the silent streams
// propose a protocol b does not speak: b answers "na" and waits for another proposal.
TEST_F(Pair, StreamsInNegotiationPastTheCapAreResetAsTheyOpen) {
    SwarmConfig cb;
    cb.max_negotiating_streams = 3;
    cb.stream_negotiation_timeout = 600s;  // only the cap is at work here
    Node a = make(), b = make(cb);
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<IdentifyReceived>() && b.has<IdentifyReceived>(); }));
    const PeerId bid = b.swarm->local_peer_id();
    Silent silent;
    for (int i = 0; i < 5; ++i) silent.open(io, a, bid, "/unknown/1");
    // Three were answered "na" (a refusal of the proposal, the stream still open at b); the last
    // two were reset at once.
    ASSERT_TRUE(run_until({&a, &b}, [&] { return silent.ended.size() == 5; }));
    EXPECT_EQ(silent.count(StreamError::Kind::Unsupported), 3u);
    EXPECT_EQ(silent.ended.at(3), StreamError::Kind::Reset);
    EXPECT_EQ(silent.ended.at(4), StreamError::Kind::Reset);
    // A request meanwhile finds no room either.
    a.rr->send_request(bid, pelun::to_bytes("crowded out"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<OutboundFailure>(); }));
    EXPECT_FALSE(a.has<ResponseReceived>());
    // Once the negotiation of one of the three ends (a proposes what b speaks, b's echo tells it
    // has), the next stream is negotiated and served.
    std::optional<std::string> echoed;
    asio::co_spawn(io, [&, s = silent.streams.at(0)]() -> Task<void> {
        if (!co_await s->write(multistream::encode("/echo/1"))) co_return;
        auto m = co_await multistream::read_message(*s);
        echoed = m ? *m : "";
    }, asio::detached);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return echoed.has_value(); }));
    EXPECT_EQ(*echoed, "/echo/1");
    a.rr->send_request(bid, pelun::to_bytes("served"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ResponseReceived>(); }));
    EXPECT_EQ(a.all<ResponseReceived>().at(0).response, pelun::to_bytes("served"));
}

// Requests of a fixed length, as block sync's are, whose codec tells when their bytes are in,
// before the requester's end; answers run to the stream's end.
class FixedLengthCodec : public ReadToEndCodec {
public:
    explicit FixedLengthCodec(std::size_t len) : len_(len) {}
    Task<StreamResult<Bytes>> read_request(const std::string&, Stream& s, RequestWhole whole) override {
        Bytes got;
        while (got.size() <= len_) {
            auto r = co_await s.read_some(len_ + 1 - got.size());
            if (!r) co_return pelun::Err(r.error());
            if (r->empty()) break;
            const bool was_short = got.size() < len_;
            got.insert(got.end(), r->begin(), r->end());
            if (was_short && got.size() == len_) whole();
        }
        if (got.size() != len_) co_return pelun::Err(StreamError{StreamError::Kind::InvalidData, "not a request"});
        co_return got;
    }

private:
    std::size_t len_;
};

// b's echo behaviour with its own limits on streams whose request has not arrived.
Node with_request_limits(Pair& t, std::chrono::milliseconds arrival, std::size_t undelivered,
                         std::shared_ptr<RequestResponseCodec> codec = std::make_shared<ReadToEndCodec>(),
                         std::size_t awaiting_end = RequestResponseConfig{}.max_awaiting_end_streams) {
    Node b = t.make({}, /*echo=*/false);
    RequestResponseConfig rc;
    rc.protocols = {"/echo/1"};
    rc.request_timeout = 600s;  // only the limits on arrival are at work here
    rc.request_arrival_timeout = arrival;
    rc.max_undelivered_streams = undelivered;
    rc.max_awaiting_end_streams = awaiting_end;
    b.rr = b.swarm->add_request_response(rc, std::move(codec));
    return b;
}

// A connection may have only a few request streams whose request has not arrived: streams past
// them are reset as they come, while requests that arrive at once are served, also once the cap
// is full again after they were read, and each stream that ends frees its place.
TEST_F(Pair, RequestStreamsPastTheUndeliveredCapAreResetAsTheyCome) {
    Node a = make(), b = with_request_limits(*this, 600s, 3);
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    const PeerId bid = b.swarm->local_peer_id();
    Silent silent;
    for (int i = 0; i < 2; ++i) silent.open(io, a, bid, "/echo/1");
    ASSERT_TRUE(run_until({&a, &b}, [&] { return silent.negotiated == 2; }));
    a.rr->send_request(bid, pelun::to_bytes("at once"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ResponseReceived>(); }));
    // The third silent stream takes the last place; the fourth and fifth are reset as they come.
    for (int i = 0; i < 3; ++i) silent.open(io, a, bid, "/echo/1");
    ASSERT_TRUE(run_until({&a, &b}, [&] { return silent.negotiated == 5 && silent.ended.size() == 2; }));
    EXPECT_EQ(silent.ended, (std::map<std::size_t, StreamError::Kind>{{3, StreamError::Kind::Reset},
                                                                      {4, StreamError::Kind::Reset}}));
    EXPECT_FALSE(b.has<InboundFailure>());  // the three in place are still waited for
    a.rr->send_request(bid, pelun::to_bytes("past the cap"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<OutboundFailure>(); }));
    // One of the three ends: its place takes the next request.
    silent.streams.at(0)->reset();
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<InboundFailure>(); }));
    a.rr->send_request(bid, pelun::to_bytes("served again"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.all<ResponseReceived>().size() == 2; }));
    EXPECT_EQ(a.all<ResponseReceived>().at(1).response, pelun::to_bytes("served again"));
    EXPECT_EQ(b.all<InboundRequest>().size(), 2u);
    EXPECT_EQ(silent.ended.size(), 3u);
}

// A request must arrive soon after its stream: a stream that carries nothing, or part of a request
// and no end, is reset when request_arrival_timeout (here 200 ms) has passed and reported as a
// time-out. A request read in time may be answered later. Requests here are 13 bytes, as the
// first one is.
TEST_F(Pair, ARequestThatDoesNotArriveInTimeHasItsStreamReset) {
    Node a = make(), b = with_request_limits(*this, 200ms, 8, std::make_shared<FixedLengthCodec>(13));
    auto answers = b.rr;
    b.rr.reset();  // b answers by hand, below
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    const PeerId bid = b.swarm->local_peer_id();
    a.rr->send_request(bid, pelun::to_bytes("answered late"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<InboundRequest>(); }));
    Silent silent;
    silent.open(io, a, bid, "/echo/1");  // nothing after the proposal
    silent.open(io, a, bid, "/echo/1");  // part of a request, and no end
    ASSERT_TRUE(run_until({&a, &b}, [&] { return silent.negotiated == 2; }));
    bool written = false;
    asio::co_spawn(io, [&]() -> Task<void> {
        written = (co_await silent.streams.at(1)->write(pelun::to_bytes("par"))).ok();
    }, asio::detached);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return written && silent.ended.size() == 2; }));
    EXPECT_EQ(silent.count(StreamError::Kind::Reset), 2u);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.all<InboundFailure>().size() == 2; }));
    for (const auto& f : b.all<InboundFailure>()) EXPECT_EQ(f.kind, InboundFailureKind::Timeout);
    // The first request came before both silent streams: its arrival deadline had passed too.
    EXPECT_TRUE(answers->send_response(b.all<InboundRequest>().at(0).channel, pelun::to_bytes("late")));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ResponseReceived>(); }));
    EXPECT_EQ(a.all<ResponseReceived>().at(0).response, pelun::to_bytes("late"));
}

// A requester ends its side of a request stream only once our acceptance of the protocol has
// reached it, and that waits behind all we have queued toward it already: here the rest of an
// answer of 256 KiB, through a relay that passes 128 kB/s, a second or more against an arrival
// limit of 100 ms. The request's bytes came with the proposal: the stream is answered once its end
// comes, not reset by the arrival limit.
TEST_F(Pair, ARequestWhoseEndWaitsBehindOurQueuedBytesIsAnswered) {
    constexpr std::size_t kRate = 128'000;
    constexpr auto kArrival = 100ms;
    Node b = with_request_limits(*this, kArrival, 8, std::make_shared<FixedLengthCodec>(4));
    auto answers = b.rr;
    b.rr.reset();  // b answers by hand, below
    Node a = make({}, /*echo=*/true, /*listen=*/false, /*rr_timeout=*/120s);
    libp2p::testing::Relay relay(io, tcp_target(b.addr)->port, kRate);
    const PeerId bid = b.swarm->local_peer_id();
    ASSERT_TRUE(a.swarm->dial(Multiaddr::from_ip_port("127.0.0.1", relay.port()).with_p2p(bid)).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    a.rr->send_request(bid, pelun::to_bytes("big?"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<InboundRequest>(); }));
    Bytes big(256 * 1024);
    randombytes_buf(big.data(), big.size());
    ASSERT_TRUE(answers->send_response(b.all<InboundRequest>().at(0).channel, big));
    // Once b has queued all of it, most of it still to pass the relay, a asks again.
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<ResponseSent>(); }));
    const auto asked = std::chrono::steady_clock::now();
    a.rr->send_request(bid, pelun::to_bytes("next"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.all<InboundRequest>().size() == 2 || b.has<InboundFailure>(); },
                          120s));
    ASSERT_FALSE(b.has<InboundFailure>());
    // Its end came only after the bytes ahead had passed: far past the arrival limit.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 5 * kArrival);
    EXPECT_EQ(b.all<InboundRequest>().at(1).request, pelun::to_bytes("next"));
    ASSERT_TRUE(answers->send_response(b.all<InboundRequest>().at(1).channel, pelun::to_bytes("served")));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.all<ResponseReceived>().size() == 2 || a.has<OutboundFailure>(); },
                          120s));
    ASSERT_FALSE(a.has<OutboundFailure>());
    EXPECT_EQ(a.all<ResponseReceived>().at(0).response, big);
    EXPECT_EQ(a.all<ResponseReceived>().at(1).response, pelun::to_bytes("served"));
}

// A request stream of a's made by hand: `say` goes with the protocol proposal, the stream's side
// ends only at end(), and what comes back is read to its end.
struct HandRequest {
    struct State {
        StreamPtr s;
        bool negotiated = false;
        std::optional<StreamResult<Bytes>> answer;
    };
    std::shared_ptr<State> st = std::make_shared<State>();
    void open(asio::io_context& io, Node& from, const PeerId& to, Bytes say) {
        std::weak_ptr<Swarm> w = from.swarm;
        asio::co_spawn(io, [st = st, w, to, say = std::move(say)]() -> Task<void> {
            auto sw = w.lock();
            if (!sw) co_return;
            std::vector<std::string> ps{"/echo/1"};
            auto s = co_await sw->open_stream(to, ps);
            sw.reset();
            if (!s) {
                st->answer.emplace(pelun::Err(s.error()));
                co_return;
            }
            st->s = *s;
            if (!say.empty())
                if (auto wr = co_await st->s->write(say); !wr) {
                    st->answer.emplace(pelun::Err(wr.error()));
                    co_return;
                }
            if (auto n = co_await st->s->await_lazy_answer(); !n) {
                st->answer.emplace(pelun::Err(n.error()));
                co_return;
            }
            st->negotiated = true;
            st->answer.emplace(co_await st->s->read_to_end(1 << 20));
        }, asio::detached);
    }
    void end(asio::io_context& io) {
        asio::co_spawn(io, [s = st->s]() -> Task<void> { (void)co_await s->close_write(); }, asio::detached);
    }
    bool reset() const { return st->answer && !*st->answer && st->answer->error().kind == StreamError::Kind::Reset; }
};

// A whole request whose end has not come no longer counts among the undelivered streams, nor has an
// arrival limit, but counts among max_awaiting_end_streams (here 2) of its own; one past those is
// held as undelivered, its arrival limit (200 ms) running. Here the undelivered cap is 1: two whole
// requests leave it free for a third, which, past the two, takes it, so a silent stream is reset as
// it comes; the third is reset at its arrival limit, and the two first are answered at their end.
TEST_F(Pair, AWholeRequestWaitsForItsEndUnderACapOfItsOwn) {
    Node a = make(), b = with_request_limits(*this, 200ms, 1, std::make_shared<FixedLengthCodec>(4), 2);
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    const PeerId bid = b.swarm->local_peer_id();
    const std::vector<std::string> says{"one!", "two!", "3rd!", ""};
    std::vector<HandRequest> streams(says.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        streams[i].open(io, a, bid, pelun::to_bytes(says[i]));
        ASSERT_TRUE(run_until({&a, &b}, [&] { return streams[i].st->negotiated || streams[i].st->answer; })) << i;
    }
    // The silent one is reset as it comes (no failure reported: it was never taken), the third at
    // its arrival limit.
    ASSERT_TRUE(run_until({&a, &b}, [&] { return streams[3].reset() && streams[2].reset(); }));
    ASSERT_EQ(b.all<InboundFailure>().size(), 1u);
    EXPECT_EQ(b.all<InboundFailure>().at(0).kind, InboundFailureKind::Timeout);
    // The two first are still waited for, past the arrival limit; their ends bring their answers.
    EXPECT_FALSE(streams[0].st->answer || streams[1].st->answer);
    for (int i : {0, 1}) streams[i].end(io);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return streams[0].st->answer && streams[1].st->answer; }));
    for (int i : {0, 1}) {
        ASSERT_TRUE(*streams[i].st->answer) << i;
        EXPECT_EQ(**streams[i].st->answer, pelun::to_bytes(says[i]));
    }
    EXPECT_EQ(b.all<InboundRequest>().size(), 2u);
    EXPECT_EQ(b.all<InboundFailure>().size(), 1u);
}

// An identify answer holds the connection's one answer until the asker has ended its side of the
// stream, as an asker does once it has the answer: a stream closed only by us would stay with the
// connection, and an asker could pile up thousands. One left open is reset after setup_timeout.
TEST_F(Pair, AnIdentifyStreamLeftOpenHoldsTheConnectionsOneAnswerUntilItEnds) {
    for (const bool asker_closes : {true, false}) {
        SCOPED_TRACE(asker_closes ? "the asker closes" : "the asker leaves it open");
        SwarmConfig ca;
        ca.setup_timeout = asker_closes ? 600s : 2s;
        Node a = make(ca, /*echo=*/false), b = make({}, /*echo=*/false, /*listen=*/false);
        ASSERT_TRUE(b.swarm->dial(a.addr).ok());
        ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<IdentifyReceived>() && b.has<IdentifyReceived>(); }));
        const ConnectionId conn = b.all<ConnectionEstablished>().at(0).id;
        // b asks for a's identify answer on a stream of its own and reads it; `close` ends its side.
        struct Ask {
            StreamPtr s;
            std::optional<StreamError::Kind> answer;  // Eof: the answer came whole
        };
        auto ask = [&](Ask& q) {
            asio::co_spawn(io, [&]() -> Task<void> {
                std::vector<std::string> ps{kIdentifyProtocol};
                auto s = co_await b.swarm->open_stream_on(conn, ps);
                if (!s) co_return;
                q.s = *s;
                auto r = co_await q.s->read_length_prefixed(kMaxIdentifyMessage);
                q.answer = r ? StreamError::Kind::Eof : r.error().kind;
            }, asio::detached);
        };
        Ask first, second;
        ask(first);
        ASSERT_TRUE(run_until({&a, &b}, [&] { return first.answer.has_value(); }));
        ASSERT_EQ(*first.answer, StreamError::Kind::Eof);
        ask(second);
        ASSERT_TRUE(run_until({&a, &b}, [&] { return second.answer.has_value(); }));
        EXPECT_EQ(*second.answer, StreamError::Kind::Reset);
        // Once a is done with the first stream, an identify stream is answered again: at once after
        // the asker's close; when it is left open, after a's setup_timeout (600 s in the other case).
        // Each ask reset meanwhile is asked again.
        if (asker_closes) {
            bool closed = false;
            asio::co_spawn(io, [&]() -> Task<void> {
                closed = (co_await first.s->close_write()).ok();
            }, asio::detached);
            ASSERT_TRUE(run_until({&a, &b}, [&] { return closed; }));
        }
        std::deque<Ask> asks(1);  // stable: each ask's coroutine refers to its own
        ask(asks.back());
        ASSERT_TRUE(run_until({&a, &b}, [&] {
            if (asks.back().answer == StreamError::Kind::Reset) {
                asks.emplace_back();
                ask(asks.back());
            }
            return asks.back().answer == StreamError::Kind::Eof;
        }));
        for (auto* n : {&a, &b}) n->swarm->shutdown();
        io.run_for(50ms);
    }
}

// The responder reports ResponseSent once the answer's last bytes and the close of its side are
// queued, before the requester can have read them all: a requester that asks again once it has its
// answer (block sync chasing pages) is heard after the responder has learnt the answer went out.
// One handler at a time, so the events of both sides are seen in the order they were queued.
TEST_F(Pair, ResponseSentComesBeforeTheRequesterHasTheWholeAnswer) {
    Node a = make(), b = make();
    ASSERT_TRUE(b.swarm->dial(a.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<ConnectionEstablished>(); }));
    Bytes big(1 << 20);  // four windows of 256 KiB: the answer's write waits for b's reads
    randombytes_buf(big.data(), big.size());
    b.rr->send_request(a.swarm->local_peer_id(), big);
    bool received = false, sent_before = false;
    const auto end = std::chrono::steady_clock::now() + 30s;  // bounds only a failing run
    while (!received && std::chrono::steady_clock::now() < end) {
        if (io.stopped()) io.restart();
        io.run_one_for(5ms);
        pump({&a, &b});
        received = b.has<ResponseReceived>();
        sent_before = a.has<ResponseSent>();
    }
    ASSERT_TRUE(received);
    EXPECT_TRUE(sent_before);
    EXPECT_EQ(b.all<ResponseReceived>().at(0).response, big);
}

namespace {

// An answer given piece by piece, ending with an error when it fails part way.
class Pieces : public ResponseBody {
public:
    Pieces(std::vector<Bytes> pieces, bool fails) : pieces_(std::move(pieces)), fails_(fails) {}
    Task<StreamResult<Bytes>> next(std::size_t) override {
        if (next_ < pieces_.size()) co_return pieces_[next_++];
        if (fails_) co_return pelun::Err{StreamError{StreamError::Kind::Io, "the source changed"}};
        co_return Bytes{};
    }

private:
    std::vector<Bytes> pieces_;
    bool fails_;
    std::size_t next_ = 0;
};

}  // namespace

// An answer written as its pieces come: the requester reads them as one answer, and the responder
// reports ResponseSent before the requester has all of it, as with an answer given whole. One that
// fails part way resets the stream: the requester gets a failure, never the part as an answer.
TEST_F(Pair, AnAnswerWrittenPieceByPiece) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing after two pieces" : "whole");
        Node a = make({}, /*echo=*/false), b = make();
        struct ShutDown {
            Node &a, &b;
            ~ShutDown() {
                a.swarm->shutdown();
                b.swarm->shutdown();
            }
        } shut_down{a, b};
        RequestResponseConfig rc;
        rc.protocols = {"/echo/1"};
        auto answering = a.swarm->add_request_response(rc, std::make_shared<ReadToEndCodec>());
        ASSERT_TRUE(b.swarm->dial(a.addr).ok());
        ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<ConnectionEstablished>(); }));
        // Three pieces of 300,000 bytes, over the 256 KiB window: the writing waits for b's reads.
        std::vector<Bytes> pieces(3, Bytes(300'000));
        Bytes whole;
        for (auto& p : pieces) {
            randombytes_buf(p.data(), p.size());
            whole.insert(whole.end(), p.begin(), p.end());
        }
        if (fails) pieces.pop_back();
        b.rr->send_request(a.swarm->local_peer_id(), pelun::to_bytes("x"));
        ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<InboundRequest>(); }));
        ASSERT_TRUE(answering->send_response_body(a.all<InboundRequest>().at(0).channel,
                                                   std::make_shared<Pieces>(pieces, fails)));
        // A channel answered once takes no other answer.
        EXPECT_FALSE(answering->send_response(a.all<InboundRequest>().at(0).channel, Bytes{1}));
        bool ended = false, sent_before = false;
        const auto end = std::chrono::steady_clock::now() + 30s;  // bounds only a failing run
        while (!ended && std::chrono::steady_clock::now() < end) {
            if (io.stopped()) io.restart();
            io.run_one_for(5ms);
            pump({&a, &b});
            ended = b.has<ResponseReceived>() || b.has<OutboundFailure>();
            sent_before = a.has<ResponseSent>();
        }
        ASSERT_TRUE(ended);
        if (!fails) {
            EXPECT_TRUE(sent_before);
            EXPECT_EQ(b.all<ResponseReceived>().at(0).response, whole);
            continue;
        }
        EXPECT_FALSE(b.has<ResponseReceived>());
        EXPECT_EQ(b.all<OutboundFailure>().at(0).kind, OutboundFailureKind::Io);
        ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<InboundFailure>(); }));
        EXPECT_FALSE(a.has<ResponseSent>());
        EXPECT_EQ(a.all<InboundFailure>().at(0).kind, InboundFailureKind::Io);
        EXPECT_NE(describe(a.all<InboundFailure>().at(0)).find("the source changed"), std::string::npos);
    }
}

TEST_F(Pair, OutboundFailuresToldApart) {
    Node a = make(), b = make({}, /*echo=*/false);
    // Not connected: dial failure.
    a.rr->send_request(b.swarm->local_peer_id(), pelun::to_bytes("x"));
    ASSERT_TRUE(run_until({&a}, [&] { return a.has<OutboundFailure>(); }));
    EXPECT_EQ(a.all<OutboundFailure>().at(0).kind, OutboundFailureKind::DialFailure);
    a.events.clear();
    // Connected, but b does not speak the protocol.
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    a.rr->send_request(b.swarm->local_peer_id(), pelun::to_bytes("x"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<OutboundFailure>(); }));
    EXPECT_EQ(a.all<OutboundFailure>().at(0).kind, OutboundFailureKind::UnsupportedProtocols);
}

TEST_F(Pair, RequestTimesOutWhenNeverAnswered) {
    Node a = make({}, true, true, 300ms), b = make({}, true, true, 300ms);
    b.rr.reset();  // the pump no longer answers for b
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    a.rr->send_request(b.swarm->local_peer_id(), pelun::to_bytes("x"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<OutboundFailure>() && b.has<InboundFailure>(); }));
    EXPECT_EQ(a.all<OutboundFailure>().at(0).kind, OutboundFailureKind::Timeout);
    EXPECT_EQ(b.all<InboundFailure>().at(0).kind, InboundFailureKind::Timeout);
}

TEST_F(Pair, ConnectionClosedAndOversizedResponseFailures) {
    Node a = make(), b = make();
    b.rr.reset();  // b never answers on its own
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    a.rr->send_request(b.swarm->local_peer_id(), pelun::to_bytes("x"));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<InboundRequest>(); }));
    b.swarm->disconnect(a.swarm->local_peer_id());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<OutboundFailure>() && b.has<InboundFailure>(); }));
    EXPECT_EQ(a.all<OutboundFailure>().at(0).kind, OutboundFailureKind::ConnectionClosed);
    EXPECT_EQ(b.all<InboundFailure>().at(0).kind, InboundFailureKind::ConnectionClosed);
    // A response channel of a request that is gone no longer takes a response.
    EXPECT_FALSE(a.rr->send_response(b.all<InboundRequest>().at(0).channel, {}));

    // A response over the codec's size limit is an I/O failure.
    Node c = make({}, false);
    RequestResponseConfig rc;
    rc.protocols = {"/echo/1"};
    c.rr = c.swarm->add_request_response(rc, std::make_shared<ReadToEndCodec>(1024, 10));
    ASSERT_TRUE(c.swarm->dial(a.addr).ok());
    ASSERT_TRUE(run_until({&a, &c}, [&] { return c.has<ConnectionEstablished>(); }));
    c.rr->send_request(a.swarm->local_peer_id(), Bytes(11, 7));
    ASSERT_TRUE(run_until({&a, &c}, [&] { return c.has<OutboundFailure>(); }));
    auto f = c.all<OutboundFailure>().at(0);
    EXPECT_EQ(f.kind, OutboundFailureKind::Io);
    EXPECT_NE(describe(f).find("too large"), std::string::npos) << describe(f);
}

TEST_F(Pair, SetUpTimesOutBothWays) {
    SwarmConfig cfg;
    cfg.setup_timeout = 200ms;
    Node a = make(cfg);
    // A TCP listener that accepts and then says nothing.
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket held(io);
    silent.async_accept(held, [](const asio::error_code&) {});
    auto port = silent.local_endpoint().port();
    ASSERT_TRUE(a.swarm->dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port))).ok());
    ASSERT_TRUE(run_until({&a}, [&] { return a.has<OutgoingConnectionError>(); }));
    EXPECT_EQ(a.all<OutgoingConnectionError>().at(0).error, "connection set-up timed out");
    // A TCP client that connects to us and then says nothing.
    asio::ip::tcp::socket mute(io);
    mute.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_target(a.addr)->port));
    ASSERT_TRUE(run_until({&a}, [&] { return a.has<IncomingConnectionError>(); }));
    auto e = a.all<IncomingConnectionError>().at(0);
    EXPECT_EQ(e.error, "connection set-up timed out");
    EXPECT_EQ(tcp_target(e.send_back_addr)->port, mute.local_endpoint().port());
}

TEST_F(Pair, WrongExpectedPeerIdFailsTheHandshake) {
    Node a = make(), b = make();
    PeerId other = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
    ASSERT_TRUE(a.swarm->dial(b.addr.with_p2p(other)).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<OutgoingConnectionError>(); }));
    auto e = a.all<OutgoingConnectionError>().at(0);
    EXPECT_EQ(e.peer, other);
    EXPECT_NE(e.error.find("is not the expected"), std::string::npos) << e.error;
    // b's side of the failed handshake ends after a's refusal: nothing can be established later.
    ASSERT_TRUE(run_until({&a, &b}, [&] { return b.has<IncomingConnectionError>(); }));
    EXPECT_FALSE(a.has<ConnectionEstablished>());
    EXPECT_FALSE(b.has<ConnectionEstablished>());
}

TEST_F(Pair, AddressRefusals) {
    Node a = make();
    for (const char* t : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/tcp/0/ws", "/dns4/localhost/tcp/0"}) {
        auto m = *Multiaddr::parse(t);
        auto l = a.swarm->listen(m);
        ASSERT_FALSE(l.ok()) << t;
        EXPECT_EQ(l.error(), std::string("Multiaddr is not supported: ") + t);
    }
    auto d = a.swarm->dial(*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1"));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "Multiaddr is not supported: /ip4/127.0.0.1/udp/1/quic-v1");
    auto in_use = a.swarm->listen(a.addr);
    ASSERT_FALSE(in_use.ok());
    EXPECT_EQ(in_use.error(), "Address already in use");
}

TEST_F(Pair, DnsNameFromTheHostsFileAndUnreadableConfig) {
    Node a = make(), b = make();
    auto t = tcp_target(b.addr);
    ASSERT_TRUE(a.swarm->dial(*Multiaddr::parse("/dns4/test-host/tcp/" + std::to_string(t->port))).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    SwarmConfig bad;
    bad.resolv_conf = "/nonexistent/resolv.conf";
    auto s = Swarm::create(io, Ed25519Keypair::generate(), bad);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("/nonexistent/resolv.conf"), std::string::npos);
}

TEST_F(Pair, ConnectionLimits) {
    SwarmConfig zero;
    zero.limits.established_total = 0;
    zero.limits.pending_incoming = 0;
    Node a = make(zero), b = make();
    // a may dial but cannot establish; b's dial to a is refused at a's listener.
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<OutgoingConnectionError>(); }));
    EXPECT_EQ(a.all<OutgoingConnectionError>().at(0).error, "connection limit exceeded: established total");
    ASSERT_TRUE(b.swarm->dial(a.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<IncomingConnectionError>(); }));
    EXPECT_EQ(a.all<IncomingConnectionError>().at(0).error, "connection limit exceeded: pending incoming");
    EXPECT_FALSE(a.has<ConnectionEstablished>());
    // One incoming connection at most.
    SwarmConfig one;
    one.limits.established_incoming = 1;
    Node c = make(one);
    ASSERT_TRUE(b.swarm->dial(c.addr).ok());
    Node d = make();
    ASSERT_TRUE(d.swarm->dial(c.addr).ok());
    ASSERT_TRUE(run_until({&b, &c, &d}, [&] {
        return c.all<ConnectionEstablished>().size() + c.all<IncomingConnectionError>().size() >= 2;
    }));
    EXPECT_EQ(c.all<ConnectionEstablished>().size(), 1u);
}

TEST(Limits, DerivedFromMaxPeers) {
    struct Case { std::uint64_t n; std::uint32_t pin, pout, ein, total; } cases[] = {
        {0, 0, 1, 0, 0}, {1, 1, 1, 1, 2}, {64, 64, 64, 64, 128}, {2147483647, 2147483647, 2147483647, 2147483647, 4294967294u},
    };
    for (const auto& c : cases) {
        auto l = limits_from_max_peers(c.n);
        ASSERT_TRUE(l.ok()) << c.n;
        EXPECT_EQ(l->pending_incoming, c.pin);
        EXPECT_EQ(l->pending_outgoing, c.pout);
        EXPECT_EQ(l->established_incoming, c.ein);
        EXPECT_EQ(l->established_total, c.total);
        EXPECT_FALSE(l->established_outgoing.has_value());
        EXPECT_FALSE(l->established_per_peer.has_value());
    }
    EXPECT_FALSE(limits_from_max_peers(2147483648ull).ok());
}

TEST_F(Pair, UnspecifiedAddressReportsInterfaceAddresses) {
    Node a = make({}, true, false);
    ASSERT_TRUE(a.swarm->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")).ok());
    // Every interface address is announced at once, when listening starts.
    ASSERT_TRUE(run_until({&a}, [&] { return a.has<NewListenAddr>(); }));
    auto addrs = a.all<NewListenAddr>();
    ASSERT_FALSE(addrs.empty());
    bool loopback = false;
    for (const auto& e : addrs) {
        auto t = tcp_target(e.address);
        ASSERT_TRUE(t.has_value());
        EXPECT_NE(t->port, 0);
        EXPECT_NE(t->host, "0.0.0.0");
        loopback |= t->host == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);
}

TEST_F(Pair, DialsBindTheChosenSourceAddress) {
    // The listener sees each dialler's source address: the chosen one, or 127.0.0.1 by default.
    SwarmConfig second, foreign;
    second.dial_from = asio::ip::make_address("127.0.0.2");
    foreign.dial_from = asio::ip::make_address("192.0.2.1");  // no interface of this host has it
    Node b = make(), a = make(second, true, false), c = make({}, true, false), d = make(foreign, true, false);
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(c.swarm->dial(b.addr).ok());
    ASSERT_TRUE(d.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b, &c, &d}, [&] {
        return b.all<ConnectionEstablished>().size() == 2 && d.has<OutgoingConnectionError>();
    }));
    std::map<PeerId, std::string> from;
    for (const auto& e : b.all<ConnectionEstablished>()) from[e.peer] = tcp_target(e.endpoint.send_back)->host;
    EXPECT_EQ(from.at(a.swarm->local_peer_id()), "127.0.0.2");
    EXPECT_EQ(from.at(c.swarm->local_peer_id()), "127.0.0.1");
    EXPECT_FALSE(d.has<ConnectionEstablished>());
}

TEST_F(Pair, SeveralConnectionsPerPeerAndCleanClose) {
    Node a = make(), b = make();
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.all<ConnectionEstablished>().size() == 1; }));
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.all<ConnectionEstablished>().size() == 2; }));
    EXPECT_EQ(a.all<ConnectionEstablished>().at(1).num_established, 2u);
    EXPECT_EQ(a.swarm->connected_peers().size(), 1u);
    a.swarm->disconnect(b.swarm->local_peer_id());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.all<ConnectionClosed>().size() == 2 && b.all<ConnectionClosed>().size() == 2; }));
    auto closed = a.all<ConnectionClosed>();
    EXPECT_EQ(closed[0].num_established + closed[1].num_established, 1u);
    EXPECT_FALSE(closed[0].cause.has_value());
    EXPECT_FALSE(b.all<ConnectionClosed>().at(0).cause.has_value());  // go-away reads as a clean close
    EXPECT_FALSE(a.swarm->is_connected(b.swarm->local_peer_id()));
}

TEST_F(Pair, IdleConnectionIsClosed) {
    SwarmConfig cfg;
    cfg.idle_timeout = 300ms;
    Node a = make(cfg), b = make();
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionClosed>() && b.has<ConnectionClosed>(); }));
}

// In a child process whose descriptors are used up: the listener meets EMFILE, waits between
// attempts rather than spinning, and accepts once a descriptor is free again. The exit status names
// the step that failed.
int accept_while_out_of_descriptors(const std::string& resolv, const std::string& hosts) {
    asio::io_context io;
    SwarmConfig cfg;
    cfg.resolv_conf = resolv;
    cfg.hosts_file = hosts;
    auto s = Swarm::create(io, Ed25519Keypair::generate(), cfg);
    if (!s) return 10;
    auto swarm = *s;
    if (!swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) return 11;
    // The listener starts waiting. (This also lets a sanitizer build check the dynamic types of the
    // event loop while it can: its checks need descriptors of their own.)
    io.run_for(50ms);
    // The kernel completes the connection into the backlog; only accepting it needs a descriptor.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(tcp_target(swarm->listen_addresses().at(0))->port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 12;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 512);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 13;
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE) return 14;

    // A second or more out of descriptors, until a first attempt failed: at most one attempt per
    // pause over the time the loop ran (a loaded machine may run it longer, never shorter), and one
    // more at each end.
    const auto started = std::chrono::steady_clock::now();
    io.run_for(1s);
    while (swarm->accept_failures() == 0 && std::chrono::steady_clock::now() - started < 60s) io.run_for(10ms);
    const auto ran = std::chrono::steady_clock::now() - started;
    const std::uint64_t failures = swarm->accept_failures();
    if (failures == 0) return 15;
    const std::uint64_t limit = static_cast<std::uint64_t>(ran / Swarm::kAcceptPause) + 2;
    if (failures > limit) {
        std::fprintf(stderr, "%llu failed accepts in %lld ms, at most %llu expected\n",
                     static_cast<unsigned long long>(failures),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()),
                     static_cast<unsigned long long>(limit));
        return 16;
    }
    for (int fd : filler) ::close(fd);
    // The connection is taken now: its set-up fails at once, as the client hangs up.
    ::close(client);
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        io.run_for(5ms);
        while (auto e = swarm->try_next_event())
            if (std::holds_alternative<IncomingConnectionError>(*e)) return 0;
    }
    return 17;
}

TEST_F(Pair, AcceptPausesWhileOutOfDescriptors) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(accept_while_out_of_descriptors(resolv, hosts));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A handler that reads everything from each inbound stream and answers with its SHA-256.
struct HashHandler : ProtocolHandler {
    Host* host = nullptr;
    std::vector<std::string> protocols() const override { return {"/hash/1"}; }
    void attach(Host& h) override { host = &h; }
    void on_inbound_stream(StreamPtr s) override {
        asio::co_spawn(host->executor(), [s]() -> Task<void> {
            auto all = co_await s->read_to_end(16 << 20);
            if (!all) co_return;
            std::uint8_t h[32];
            crypto_hash_sha256(h, all->data(), all->size());
            (void)co_await s->write(pelun::ByteView(h, 32));
            (void)co_await s->close_write();
        }, asio::detached);
    }
};

TEST_F(Pair, EightMiBThroughOneStreamAndNegotiationOfAList) {
    Node a = make(), b = make();
    b.swarm->add_handler(std::make_shared<HashHandler>());
    ASSERT_TRUE(a.swarm->dial(b.addr).ok());
    ASSERT_TRUE(run_until({&a, &b}, [&] { return a.has<ConnectionEstablished>(); }));
    Bytes data(8 << 20);
    randombytes_buf(data.data(), data.size());
    std::uint8_t want[32];
    crypto_hash_sha256(want, data.data(), data.size());
    std::optional<Bytes> got;
    std::string proto;
    asio::co_spawn(io, [&]() -> Task<void> {
        std::vector<std::string> ps{"/nope/1", "/hash/1"};
        auto s = co_await a.swarm->open_stream(b.swarm->local_peer_id(), ps);
        if (!s) co_return;
        proto = (*s)->protocol();
        if (!co_await (*s)->write(data) || !co_await (*s)->close_write()) co_return;
        auto r = co_await (*s)->read_to_end(64);
        if (r) got = *r;
    }, asio::detached);
    ASSERT_TRUE(run_until({&a, &b}, [&] { return got.has_value(); }, 120000ms));
    EXPECT_EQ(proto, "/hash/1");
    EXPECT_EQ(*got, Bytes(want, want + 32));
}

}  // namespace
