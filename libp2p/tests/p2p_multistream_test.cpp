// multistream-select 1.0 over a pipe: message layout, listener and dialer, lazy form, refusals.
#include <gtest/gtest.h>

#include "libp2p/src/multistream.hpp"
#include "libp2p/src/request_response.hpp"
#include "libp2p/src/varint.hpp"
#include "libp2p/tests/p2p_pipe.hpp"

using namespace libp2p;
using libp2p::testing::make_pipe;
using libp2p::testing::run_until;
using pelun::Bytes;

namespace {

// Protocol lists live outside the coroutines (GCC 12 mishandles braced lists inside co_await).
const std::vector<std::string> kB1{"/b/1"}, kAB{"/a/1", "/b/1"}, kX1{"/x/1"}, kOther{"/other"}, kB{"/b"};

// The expected bytes follow multistream-select framing: a varint length that counts the trailing
// newline, then the text, then the newline.
TEST(Multistream, MessageLayoutByHand) {
    EXPECT_EQ(pelun::to_hex(multistream::encode("/multistream/1.0.0")), "132f6d756c746973747265616d2f312e302e300a");
    EXPECT_EQ(pelun::to_hex(multistream::encode("na")), "036e610a");
    EXPECT_EQ(*multistream::decode(*pelun::from_hex("036e610a")), "na");
    // Six inputs, the empty one among them, that decode must refuse; none may yield a message.
    struct Case { const char* hex; } bad[] = {{"036e6161"}, {"046e610a"}, {"00"}, {""}, {"ff"}, {"8908"}};
    for (const auto& c : bad) EXPECT_FALSE(multistream::decode(*pelun::from_hex(c.hex)).ok()) << c.hex;
}

// d is the dialer's end of an in-memory pipe and l the listener's; from_listener gathers whatever
// l writes, as d reads it.
struct PipeFix {
    asio::io_context io;
    std::shared_ptr<libp2p::testing::PipeEnd> d, l;
    Bytes from_listener;
    PipeFix() { std::tie(d, l) = make_pipe(io.get_executor()); }
    // Runs every ready handler and returns what the listener sent since the last call. The pipe is
    // in memory, so once nothing is ready the listener has written all it will before more input.
    Bytes drain_dialer_side() {
        // The reader coroutine is spawned only on the first call; later calls just poll and take
        // what it has gathered. It ends when a read fails or returns no bytes.
        if (!collecting_) {
            collecting_ = true;
            asio::co_spawn(io, [this]() -> Task<void> {
                for (;;) {
                    auto c = co_await d->read_some(4096);
                    if (!c || c->empty()) co_return;
                    pelun::put_raw(from_listener, *c);
                }
            }, asio::detached);
        }
        // poll leaves the context stopped once it runs out of work, and restart lets later calls
        // run handlers again.
        if (io.stopped()) io.restart();
        // Polls until a pass runs no handler at all.
        while (io.poll() > 0) {
        }
        // exchange empties the buffer, so each call returns only the bytes that arrived since the
        // previous one.
        return std::exchange(from_listener, {});
    }
    bool collecting_ = false;
};
// Mixes the fixture into a gtest test, so TEST_F bodies reach io, d and l directly.
struct Ms : ::testing::Test, PipeFix {};

TEST_F(Ms, ListenerTakesPipelinedProposalsAndAnswersNaAtOnce) {
    std::optional<StreamResult<std::string>> got;
    // The listener supports only /b/1, so the /a/1 proposal must be answered with na.
    asio::co_spawn(io, [&]() -> Task<void> { got = co_await multistream::listen(*l, kB1); }, asio::detached);
    Bytes in = multistream::encode("/multistream/1.0.0");
    pelun::put_raw(in, multistream::encode("/a/1"));
    // The header and the first proposal go out in one write, so the listener has to handle them
    // pipelined.
    asio::co_spawn(io, [&]() -> Task<void> { (void)co_await d->write(in); }, asio::detached);
    Bytes out = drain_dialer_side();
    // Header and "na" already, while the listener waits for the next proposal.
    Bytes want = multistream::encode("/multistream/1.0.0");
    pelun::put_raw(want, multistream::encode("na"));
    EXPECT_EQ(out, want);
    // Not done yet: the listener is still waiting for a proposal it supports.
    EXPECT_FALSE(got.has_value());
    Bytes more = multistream::encode("/b/1");
    // Bytes that follow the proposal in the same write must not be swallowed by the listener's
    // reads.
    pelun::put_raw(more, pelun::to_bytes("early data"));
    asio::co_spawn(io, [&]() -> Task<void> { (void)co_await d->write(more); }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
    ASSERT_TRUE(got->ok());
    EXPECT_EQ(**got, "/b/1");
    // The listener accepts a protocol by echoing it back.
    EXPECT_EQ(drain_dialer_side(), multistream::encode("/b/1"));
    // Data sent right after the proposal stays readable.
    std::optional<Bytes> rest;
    // 10 is the length of "early data".
    asio::co_spawn(io, [&]() -> Task<void> { auto r = co_await l->read_exact(10); if (r) rest = *r; }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return rest.has_value(); }));
    EXPECT_EQ(*rest, pelun::to_bytes("early data"));
}

TEST_F(Ms, DialerSelectAndLazyForm) {
    std::optional<StreamResult<std::string>> sel, lis;
    asio::co_spawn(io, [&]() -> Task<void> { lis = co_await multistream::listen(*l, kB1); }, asio::detached);
    // The dialer offers /a/1 and then /b/1 to a listener that has only /b/1, so both ends must
    // settle on /b/1.
    asio::co_spawn(io, [&]() -> Task<void> { sel = co_await multistream::select(*d, kAB); }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return sel && lis; }));
    EXPECT_EQ(**sel, "/b/1");
    EXPECT_EQ(**lis, "/b/1");

    // A separate pipe and io_context for the lazy form, in which the dialer sends its proposal and
    // then reads on without waiting for the answer.
    PipeFix lazy;
    std::optional<StreamResult<std::string>> lis2;
    std::optional<StreamResult<Bytes>> first;
    asio::co_spawn(lazy.io, [&]() -> Task<void> {
        lis2 = co_await multistream::listen(*lazy.l, kX1);
        (void)co_await lazy.l->write(pelun::to_bytes("hi"));
    }, asio::detached);
    asio::co_spawn(lazy.io, [&]() -> Task<void> {
        (void)co_await lazy.d->write(multistream::lazy_proposal("/x/1"));
        // From here on, the dialer's first reads consume the pending answer for /x/1, so
        // read_exact(2) gets only the listener's "hi".
        lazy.d->expect_lazy_answer("/x/1");
        first = co_await lazy.d->read_exact(2);
    }, asio::detached);
    ASSERT_TRUE(run_until(lazy.io, [&] { return first.has_value(); }));
    ASSERT_TRUE(first->ok());
    EXPECT_EQ(**first, pelun::to_bytes("hi"));
}

TEST_F(Ms, LazyRefusalReadsAsUnsupported) {
    // The listener knows only /other, so it refuses /x/1; the lazy dialer learns this at its first
    // read, which fails with Unsupported.
    asio::co_spawn(io, [&]() -> Task<void> { (void)co_await multistream::listen(*l, kOther); }, asio::detached);
    std::optional<StreamResult<Bytes>> r;
    asio::co_spawn(io, [&]() -> Task<void> {
        (void)co_await d->write(multistream::lazy_proposal("/x/1"));
        d->expect_lazy_answer("/x/1");
        r = co_await d->read_some(10);
    }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return r.has_value(); }));
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, StreamError::Kind::Unsupported);
}

TEST_F(Ms, ListenerRefusals) {
    // A header from the remote is shown quoted: its line breaks and control bytes cannot reach a
    // log line as they are.
    struct Case { const char* name; Bytes input; const char* message; } cases[] = {
        {"wrong header", multistream::encode("/multistream/2.0.0"),
         "multistream: unexpected header \"/multistream/2.0.0\""},
        {"header with line breaks", multistream::encode("x\np2p: connected y\r\x1b[2J\"\\"),
         "multistream: unexpected header \"x\\np2p: connected y\\r\\u{1b}[2J\\\"\\\\\""},
        {"no newline", *pelun::from_hex("03616263"), nullptr},
        {"too long", [] { Bytes b = uvarint(5000); b.resize(5002, 'a'); return b; }(), nullptr},
        {"ten-byte varint", *pelun::from_hex("ffffffffffffffffff01"), nullptr},
    };
    for (const auto& c : cases) {
        // Each case runs on a fresh pipe and io_context, so a failed negotiation leaves nothing
        // behind for the next case.
        PipeFix m;
        std::optional<StreamResult<std::string>> got;
        asio::co_spawn(m.io, [&]() -> Task<void> { got = co_await multistream::listen(*m.l, kB); }, asio::detached);
        asio::co_spawn(m.io, [&]() -> Task<void> { (void)co_await m.d->write(c.input); }, asio::detached);
        ASSERT_TRUE(run_until(m.io, [&] { return got.has_value(); })) << c.name;
        ASSERT_FALSE(got->ok()) << c.name;
        EXPECT_EQ(got->error().kind, StreamError::Kind::InvalidData) << c.name;
        if (c.message) {
            EXPECT_EQ(got->error().message, c.message) << c.name;
        }
    }
    // So is an answer that the dialer did not expect.
    {
        PipeFix m;
        std::optional<StreamResult<std::string>> got;
        asio::co_spawn(m.io, [&]() -> Task<void> { got = co_await multistream::select(*m.d, kB); }, asio::detached);
        Bytes answer = multistream::encode("/multistream/1.0.0");
        // The answer "/b\n" differs from the proposal "/b" only by its embedded newline; the
        // dialer must refuse it and show the newline escaped.
        pelun::put_raw(answer, multistream::encode("/b\n"));
        asio::co_spawn(m.io, [&]() -> Task<void> { (void)co_await m.l->write(answer); }, asio::detached);
        ASSERT_TRUE(run_until(m.io, [&] { return got.has_value(); }));
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error().message, "multistream: unexpected answer \"/b\\n\"");
    }
    // A dialer that keeps proposing is cut off.
    PipeFix m;
    std::optional<StreamResult<std::string>> got;
    asio::co_spawn(m.io, [&]() -> Task<void> { got = co_await multistream::listen(*m.l, kB); }, asio::detached);
    Bytes spam = multistream::encode("/multistream/1.0.0");
    // The header and then 40 unsupported proposals in one write. The pipe is never closed, so got
    // being set shows the listener stopped on its own rather than waiting for more.
    for (int i = 0; i < 40; ++i) pelun::put_raw(spam, multistream::encode("/nope"));
    asio::co_spawn(m.io, [&]() -> Task<void> { (void)co_await m.d->write(spam); }, asio::detached);
    ASSERT_TRUE(run_until(m.io, [&] { return got.has_value(); }));
    EXPECT_FALSE(got->ok());
}

}  // namespace

// A request stream opened lazily (proposal and request sent at once) keeps its writing side open
// until the listener has accepted the protocol: a listener that takes the request's end along with
// the negotiation may refuse the stream (js-libp2p resets it).
namespace {
// A Stream over one pipe end that records, at close_write, whether the test's answered flag was
// already set.
struct PipeStream : Stream {
    std::shared_ptr<libp2p::testing::PipeEnd> end;
    PeerId who;
    // Points at a flag owned by the test, which must outlive the stream.
    const bool* answered;
    std::optional<bool> closed_after_answer;
    PipeStream(std::shared_ptr<libp2p::testing::PipeEnd> e, PeerId p, const bool* a) : end(std::move(e)), who(std::move(p)), answered(a) {}
    const PeerId& peer() const override { return who; }
    ConnectionId connection() const override { return 1; }
    Task<StreamResult<pelun::Unit>> write(pelun::ByteView d) override { co_return co_await end->write(d); }
    Task<StreamResult<pelun::Unit>> close_write() override {
        // Read before closing, so the value shows whether the answer came before the close.
        closed_after_answer = *answered;
        co_return co_await end->close_write();
    }
    void reset() override { end->reset(); }

protected:
    // Feeds the Stream base with chunks of up to 1 << 16 bytes read from the pipe.
    Task<StreamResult<Bytes>> read_chunk() override { co_return co_await end->read_some(1 << 16); }
};

// A Host whose open_stream always returns the same PipeStream; it reports that one peer as
// connected until connected is cleared.
struct OneStreamHost : Host {
    asio::io_context& io;
    std::shared_ptr<PipeStream> stream;
    Ed25519Keypair key = Ed25519Keypair::generate();
    PeerId self = PeerId::from_public_key(key.public_key());
    OneStreamHost(asio::io_context& i, std::shared_ptr<PipeStream> s) : io(i), stream(std::move(s)) {}
    asio::any_io_executor executor() override { return io.get_executor(); }
    const PeerId& local_peer_id() const override { return self; }
    const Ed25519Keypair& identity() const override { return key; }
    // As the swarm opens a stream for one protocol: the proposal goes out, the answer is awaited later.
    Task<StreamResult<StreamPtr>> open_stream(const PeerId&, std::vector<std::string> protocols) override {
        (void)co_await stream->write(multistream::lazy_proposal(protocols[0]));
        // The answer is not read here; it stays pending until the stream's first read, as in the
        // lazy form above.
        stream->expect_lazy_answer(protocols[0]);
        stream->set_protocol(protocols[0]);
        co_return StreamPtr(stream);
    }
    std::vector<PeerId> connected_peers() const override { return {stream->who}; }
    bool connected = true;
    bool is_connected(const PeerId&) const override { return connected; }
    // Disconnecting does nothing here; only the connected flag changes what is_connected reports.
    void disconnect(const PeerId&, std::optional<std::string>) override {}
};
}  // namespace

// d is the requester's end and l the remote's. The remote reads the proposal and the request, and
// only then sets answered and sends its answer, so closed_after_answer being true shows the
// writing side was closed after that answer.
TEST(Multistream, LazyRequestClosesItsSideAfterTheAnswer) {
    asio::io_context io;
    auto [d, l] = make_pipe(io.get_executor());
    bool answered = false;
    auto remote = Ed25519Keypair::generate();
    auto stream = std::make_shared<PipeStream>(d, PeerId::from_public_key(remote.public_key()), &answered);
    OneStreamHost host(io, stream);
    std::vector<SwarmEvent> events;
    RequestResponseConfig cfg;
    cfg.protocols = kX1;
    auto rr = std::make_shared<RequestResponse>(cfg, std::make_shared<ReadToEndCodec>(),
                                                [&](SwarmEvent e) { events.push_back(std::move(e)); });
    rr->attach(host);
    std::optional<Bytes> proposal, request;
    asio::co_spawn(io, [&, l = l]() -> Task<void> {
        auto p = co_await l->read_exact(multistream::lazy_proposal("/x/1").size());
        if (p) proposal = *p;
        // 7 is the length of "request".
        auto r = co_await l->read_exact(7);
        if (r) request = *r;
        // Set before the answer is written: a close_write that ran while the answer was still
        // pending would have recorded false.
        answered = true;
        (void)co_await l->write(multistream::lazy_proposal("/x/1"));
        (void)co_await l->read_to_end(100);
        (void)co_await l->write(pelun::to_bytes("answer"));
        (void)co_await l->close_write();
    }, asio::detached);
    rr->send_request(stream->who, pelun::to_bytes("request"));
    ASSERT_TRUE(run_until(io, [&] { return !events.empty(); }));
    auto* got = std::get_if<ResponseReceived>(&events[0]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->response, pelun::to_bytes("answer"));
    EXPECT_EQ(proposal, multistream::lazy_proposal("/x/1"));
    EXPECT_EQ(request, pelun::to_bytes("request"));
    // Holds a value only if close_write ran at all; true means it ran after answered was set.
    EXPECT_EQ(stream->closed_after_answer, std::optional<bool>(true));
}

// A request read in full after the peer's last connection closed (its stream's work ends after the
// close) is not handed on: nobody is left to answer it.
TEST(RequestResponse, RequestOfAPeerGoneIsNotHandedOn) {
    // The same inbound request runs twice. While the host reports the peer connected, it arrives
    // as InboundRequest; once the peer is reported gone, the result is an InboundFailure of kind
    // ConnectionClosed.
    for (bool connected : {true, false}) {
        asio::io_context io;
        auto [d, l] = make_pipe(io.get_executor());
        bool answered = true;
        auto remote = Ed25519Keypair::generate();
        auto stream = std::make_shared<PipeStream>(l, PeerId::from_public_key(remote.public_key()), &answered);
        // Set before the stream is handed in, so it already carries the protocol the config lists.
        stream->set_protocol("/x/1");
        OneStreamHost host(io, stream);
        host.connected = connected;
        std::vector<SwarmEvent> events;
        RequestResponseConfig cfg;
        cfg.protocols = kX1;
        auto rr = std::make_shared<RequestResponse>(cfg, std::make_shared<ReadToEndCodec>(),
                                                    [&](SwarmEvent e) { events.push_back(std::move(e)); });
        rr->attach(host);
        // The remote writes the request and closes its side, which ends the read ReadToEndCodec
        // performs.
        asio::co_spawn(io, [d = d]() -> Task<void> {
            (void)co_await d->write(pelun::to_bytes("request"));
            (void)co_await d->close_write();
        }, asio::detached);
        rr->on_inbound_stream(stream);
        ASSERT_TRUE(run_until(io, [&] { return !events.empty(); }));
        if (connected) {
            auto* r = std::get_if<InboundRequest>(&events[0]);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->request, pelun::to_bytes("request"));
        } else {
            auto* f = std::get_if<InboundFailure>(&events[0]);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->kind, InboundFailureKind::ConnectionClosed);
        }
    }
}
