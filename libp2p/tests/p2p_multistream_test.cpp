// multistream-select 1.0 over a pipe: message layout, listener and dialer, lazy form, refusals.
#include <gtest/gtest.h>

#include "libp2p/src/multistream.hpp"
#include "libp2p/src/varint.hpp"
#include "libp2p/tests/p2p_pipe.hpp"

using namespace libp2p;
using libp2p::testing::make_pipe;
using libp2p::testing::run_until;
using pelun::Bytes;

namespace {

// Protocol lists live outside the coroutines (GCC 12 mishandles braced lists inside co_await).
const std::vector<std::string> kB1{"/b/1"}, kAB{"/a/1", "/b/1"}, kX1{"/x/1"}, kOther{"/other"}, kB{"/b"};

TEST(Multistream, MessageLayoutByHand) {
    EXPECT_EQ(pelun::to_hex(multistream::encode("/multistream/1.0.0")), "132f6d756c746973747265616d2f312e302e300a");
    EXPECT_EQ(pelun::to_hex(multistream::encode("na")), "036e610a");
    EXPECT_EQ(*multistream::decode(*pelun::from_hex("036e610a")), "na");
    struct Case { const char* hex; } bad[] = {{"036e6161"}, {"046e610a"}, {"00"}, {""}, {"ff"}, {"8908"}};
    for (const auto& c : bad) EXPECT_FALSE(multistream::decode(*pelun::from_hex(c.hex)).ok()) << c.hex;
}

struct PipeFix {
    asio::io_context io;
    std::shared_ptr<libp2p::testing::PipeEnd> d, l;
    Bytes from_listener;
    PipeFix() { std::tie(d, l) = make_pipe(io.get_executor()); }
    // Runs every ready handler and returns what the listener sent since the last call. The pipe is
    // in memory, so once nothing is ready the listener has written all it will before more input.
    Bytes drain_dialer_side() {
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
        if (io.stopped()) io.restart();
        while (io.poll() > 0) {
        }
        return std::exchange(from_listener, {});
    }
    bool collecting_ = false;
};
struct Ms : ::testing::Test, PipeFix {};

TEST_F(Ms, ListenerTakesPipelinedProposalsAndAnswersNaAtOnce) {
    std::optional<StreamResult<std::string>> got;
    asio::co_spawn(io, [&]() -> Task<void> { got = co_await multistream::listen(*l, kB1); }, asio::detached);
    Bytes in = multistream::encode("/multistream/1.0.0");
    pelun::put_raw(in, multistream::encode("/a/1"));
    asio::co_spawn(io, [&]() -> Task<void> { (void)co_await d->write(in); }, asio::detached);
    Bytes out = drain_dialer_side();
    // Header and "na" already, while the listener waits for the next proposal.
    Bytes want = multistream::encode("/multistream/1.0.0");
    pelun::put_raw(want, multistream::encode("na"));
    EXPECT_EQ(out, want);
    EXPECT_FALSE(got.has_value());
    Bytes more = multistream::encode("/b/1");
    pelun::put_raw(more, pelun::to_bytes("early data"));
    asio::co_spawn(io, [&]() -> Task<void> { (void)co_await d->write(more); }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
    ASSERT_TRUE(got->ok());
    EXPECT_EQ(**got, "/b/1");
    EXPECT_EQ(drain_dialer_side(), multistream::encode("/b/1"));
    // Data sent right after the proposal stays readable.
    std::optional<Bytes> rest;
    asio::co_spawn(io, [&]() -> Task<void> { auto r = co_await l->read_exact(10); if (r) rest = *r; }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return rest.has_value(); }));
    EXPECT_EQ(*rest, pelun::to_bytes("early data"));
}

TEST_F(Ms, DialerSelectAndLazyForm) {
    std::optional<StreamResult<std::string>> sel, lis;
    asio::co_spawn(io, [&]() -> Task<void> { lis = co_await multistream::listen(*l, kB1); }, asio::detached);
    asio::co_spawn(io, [&]() -> Task<void> { sel = co_await multistream::select(*d, kAB); }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return sel && lis; }));
    EXPECT_EQ(**sel, "/b/1");
    EXPECT_EQ(**lis, "/b/1");

    PipeFix lazy;
    std::optional<StreamResult<std::string>> lis2;
    std::optional<StreamResult<Bytes>> first;
    asio::co_spawn(lazy.io, [&]() -> Task<void> {
        lis2 = co_await multistream::listen(*lazy.l, kX1);
        (void)co_await lazy.l->write(pelun::to_bytes("hi"));
    }, asio::detached);
    asio::co_spawn(lazy.io, [&]() -> Task<void> {
        (void)co_await lazy.d->write(multistream::lazy_proposal("/x/1"));
        lazy.d->expect_lazy_answer("/x/1");
        first = co_await lazy.d->read_exact(2);
    }, asio::detached);
    ASSERT_TRUE(run_until(lazy.io, [&] { return first.has_value(); }));
    ASSERT_TRUE(first->ok());
    EXPECT_EQ(**first, pelun::to_bytes("hi"));
}

TEST_F(Ms, LazyRefusalReadsAsUnsupported) {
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
    for (int i = 0; i < 40; ++i) pelun::put_raw(spam, multistream::encode("/nope"));
    asio::co_spawn(m.io, [&]() -> Task<void> { (void)co_await m.d->write(spam); }, asio::detached);
    ASSERT_TRUE(run_until(m.io, [&] { return got.has_value(); }));
    EXPECT_FALSE(got->ok());
}

}  // namespace
