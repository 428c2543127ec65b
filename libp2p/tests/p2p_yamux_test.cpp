// yamux framing and flow control, with the remote played by hand-made frames over a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>

#include "libp2p/src/yamux.hpp"
#include "libp2p/tests/p2p_pipe.hpp"

// Bytes asked of operator new while `g_count_new` is set (the tests here run on one thread).
namespace {
bool g_count_new = false;
std::size_t g_new_bytes = 0;
}  // namespace

// Out of line, so that the compiler does not pair the malloc and free inside with the callers'
// new and delete (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (g_count_new) g_new_bytes += n;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace libp2p;
using namespace libp2p::yamux;
using libp2p::testing::make_pipe;
using libp2p::testing::run_until;
using pelun::Bytes;

namespace {

TEST(YamuxHeader, LayoutByHand) {
    // version 0, type 1 (window update), flags SYN|ACK, stream 0x01020304, length 0x00040000
    Bytes b = *pelun::from_hex("000100030102030400040000");
    auto h = decode_header(b);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->type, WindowUpdate);
    EXPECT_EQ(h->flags, SYN | ACK);
    EXPECT_EQ(h->stream_id, 0x01020304u);
    EXPECT_EQ(h->length, 0x40000u);
    EXPECT_EQ(encode(*h), b);
    EXPECT_FALSE(decode_header(*pelun::from_hex("010000000000000000000000")).ok());  // version 1
    EXPECT_FALSE(decode_header(*pelun::from_hex("000400000000000000000000")).ok());  // type 4
    EXPECT_FALSE(decode_header(*pelun::from_hex("0000000000000000000000")).ok());    // 11 bytes
}

struct Remote {
    asio::io_context io;
    std::shared_ptr<libp2p::testing::PipeEnd> ours, theirs;
    std::shared_ptr<YamuxSession> session;
    std::vector<std::shared_ptr<YamuxStream>> inbound;
    std::optional<std::optional<std::string>> closed;
    std::vector<std::pair<Header, Bytes>> frames;  // what the session sent

    explicit Remote(YamuxConfig cfg = {}) {
        std::tie(ours, theirs) = make_pipe(io.get_executor());
        PeerId remote = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
        session = std::make_shared<YamuxSession>(io.get_executor(), ours, /*client=*/false, cfg, remote, 1);
        session->on_inbound = [this](std::shared_ptr<YamuxStream> s) { inbound.push_back(s); };
        session->on_closed = [this](std::optional<std::string> c) { closed = c; };
        session->start();
        asio::co_spawn(io, [this]() -> Task<void> {
            for (;;) {
                auto hb = co_await theirs->read_exact(kHeaderSize);
                if (!hb) co_return;
                auto h = decode_header(*hb);
                Bytes data;
                if (h->type == Data && h->length) data = *(co_await theirs->read_exact(h->length));
                frames.emplace_back(*h, std::move(data));
            }
        }, asio::detached);
    }
    // Closing only queues the wake-ups; they are dropped with the io_context, so coroutines that
    // refer to the test's locals never run again.
    ~Remote() { session->close(); }
    void send(Header h, Bytes data = {}) {
        Bytes b = encode(h);
        pelun::put_raw(b, data);
        asio::co_spawn(io, [this, b = std::move(b)]() -> Task<void> { (void)co_await theirs->write(b); }, asio::detached);
        settle();
    }
    // Runs every handler that is ready (everything here is in memory, so nothing waits on time).
    void settle() {
        if (io.stopped()) io.restart();
        while (io.poll() > 0) {
        }
    }
    std::vector<Header> sent(std::uint8_t type) const {
        std::vector<Header> out;
        for (const auto& [h, d] : frames)
            if (h.type == type) out.push_back(h);
        return out;
    }
    std::size_t data_bytes(std::uint32_t id) const {
        std::size_t n = 0;
        for (const auto& [h, d] : frames)
            if (h.type == Data && h.stream_id == id) n += d.size();
        return n;
    }
};

// Reads from a stream in the background, collecting bytes and the outcome.
struct Reader {
    Bytes got;
    bool eof = false;
    std::optional<StreamError> error;
    void start(asio::io_context& io, std::shared_ptr<YamuxStream> s, std::size_t limit = SIZE_MAX) {
        asio::co_spawn(io, [this, s, limit]() -> Task<void> {
            while (got.size() < limit) {
                auto c = co_await s->read_some(1 << 20);
                if (!c) { error = c.error(); co_return; }
                if (c->empty()) { eof = true; co_return; }
                pelun::put_raw(got, *c);
            }
        }, asio::detached);
    }
};

TEST(Yamux, InboundStreamDataAndHalfClose) {
    Remote r;
    r.send({0, WindowUpdate, SYN, 1, 0});
    ASSERT_EQ(r.inbound.size(), 1u);
    auto acks = r.sent(WindowUpdate);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], (Header{0, WindowUpdate, ACK, 1, 0}));
    Reader rd;
    rd.start(r.io, r.inbound[0]);
    r.send({0, Data, 0, 1, 5}, pelun::to_bytes("hello"));
    r.send({0, Data, FIN, 1, 0});
    ASSERT_TRUE(run_until(r.io, [&] { return rd.eof; }));
    EXPECT_EQ(rd.got, pelun::to_bytes("hello"));
    // Our side can still write after the remote's FIN, then close.
    bool done = false;
    asio::co_spawn(r.io, [&]() -> Task<void> {
        (void)co_await r.inbound[0]->write(pelun::to_bytes("bye"));
        (void)co_await r.inbound[0]->close_write();
        done = true;
    }, asio::detached);
    ASSERT_TRUE(run_until(r.io, [&] { return done && !r.sent(WindowUpdate).empty() && r.sent(WindowUpdate).back().flags == FIN; }));
    EXPECT_EQ(r.data_bytes(1), 3u);
    EXPECT_EQ(r.session->num_streams(), 0u);  // both sides closed: the stream is gone
}

TEST(Yamux, SendWindowExhaustionWaitsForWindowUpdate) {
    Remote r;
    auto s = r.session->open_stream();
    ASSERT_TRUE(s.ok());
    std::uint32_t id = (*s)->id();
    EXPECT_EQ(id % 2, 0u);  // the listener side uses even ids
    Bytes data(300 * 1024, 0xab);
    bool done = false;
    asio::co_spawn(r.io, [&]() -> Task<void> {
        done = (co_await (*s)->write(data)).ok();
    }, asio::detached);
    ASSERT_TRUE(run_until(r.io, [&] { return r.data_bytes(id) >= 256 * 1024; }));
    // Everything is in memory: once no handler is ready, the writer is parked on the window.
    r.settle();
    EXPECT_EQ(r.data_bytes(id), 256u * 1024);  // the initial window and not a byte more
    EXPECT_FALSE(done);
    for (const auto& [h, d] : r.frames)
        if (h.type == Data) { EXPECT_LE(d.size(), 16u * 1024); }  // split at 16 KiB
    r.send({0, WindowUpdate, 0, id, 100 * 1024});
    ASSERT_TRUE(run_until(r.io, [&] { return done; }));
    EXPECT_EQ(r.data_bytes(id), 300u * 1024);
}

// The streams of a connection write by turns into the session's one buffer, with control frames
// (here each new stream's SYN) in between. Growing the buffer by exactly what each write needed
// copied it whole on every write; once it was full, every new stream copied it again before it
// waited for the buffer to drain, and the session's writer, queued behind them all, sent nothing
// meanwhile. Here each stream writes a few bytes (as a protocol proposal), then more than its
// window, as the gossip attack of the hostile-peer harness did.
TEST(Yamux, StreamsWritingByTurnsDoNotCopyTheSessionBufferPerWrite) {
    YamuxConfig cfg;
    cfg.initial_window = 16 * 1024;
    cfg.max_write_queue = 1024 * 1024;
    Remote r(cfg);
    constexpr std::size_t kStreams = 256;  // 4 MiB of windows, 4 times the queue
    const Bytes head(40, 0x2f), body(32 * 1024, 0x5c);
    std::vector<std::uint32_t> ids;
    g_new_bytes = 0;
    g_count_new = true;
    // All started from one coroutine: each runs until it first waits.
    asio::co_spawn(r.io, [&]() -> Task<void> {
        for (std::size_t i = 0; i < kStreams; ++i)
            asio::co_spawn(r.io, [&]() -> Task<void> {
                auto s = r.session->open_stream();
                if (!s) co_return;
                ids.push_back((*s)->id());
                if (co_await (*s)->write(head)) (void)co_await (*s)->write(body);  // waits for a window update
            }, asio::detached);
        co_return;
    }, asio::detached);
    const bool all = run_until(r.io, [&] {
        return ids.size() == kStreams &&
               std::all_of(ids.begin(), ids.end(), [&](auto id) { return r.data_bytes(id) == cfg.initial_window; });
    });
    g_count_new = false;
    ASSERT_TRUE(all) << ids.size() << " streams opened";
    // The bytes pass through the session's buffer, the pipe and the remote's frames: a few copies
    // of the 4 MiB, where a copy of the buffer per write came to about 150 MB.
    EXPECT_LT(g_new_bytes, 16 * kStreams * cfg.initial_window) << "bytes allocated";
}

TEST(Yamux, ReceiveWindowIsRenewedAsDataIsReadAndEnforced) {
    Remote r;
    r.send({0, WindowUpdate, SYN, 1, 0});
    ASSERT_EQ(r.inbound.size(), 1u);
    Bytes chunk(16 * 1024, 1);
    for (int i = 0; i < 8; ++i) r.send({0, Data, 0, 1, 16 * 1024}, chunk);  // 128 KiB
    Reader rd;
    rd.start(r.io, r.inbound[0], 128 * 1024);
    // The reader's update is queued to the session's writer: wait until the remote has it, not
    // merely until the reader holds its bytes.
    ASSERT_TRUE(run_until(r.io, [&] { return rd.got.size() == 128 * 1024 && r.sent(WindowUpdate).size() >= 2; }));
    r.settle();
    auto upd = r.sent(WindowUpdate);
    ASSERT_EQ(upd.size(), 2u);  // the ACK, then one update once half the window was read
    // The 128 KiB read, plus 256 KiB by which the window doubles to 512 KiB.
    EXPECT_EQ(upd[1], (Header{0, WindowUpdate, 0, 1, 384 * 1024}));
    // The remote may now have 512 KiB in flight; one byte more breaks the rules.
    for (int i = 0; i < 32; ++i) r.send({0, Data, 0, 1, 16 * 1024}, chunk);
    EXPECT_FALSE(r.closed.has_value());
    r.send({0, Data, 0, 1, 1}, Bytes{1});
    ASSERT_TRUE(run_until(r.io, [&] { return r.closed.has_value() && !r.sent(GoAway).empty(); }));
    EXPECT_EQ(r.sent(GoAway).back().length, static_cast<std::uint32_t>(ProtocolError));
    EXPECT_NE(r.closed->value_or("").find("window"), std::string::npos);
}

TEST(Yamux, WindowGrowthStopsAtTheStreamAndConnectionLimits) {
    YamuxConfig cfg;
    cfg.max_stream_window = 1024 * 1024;
    cfg.connection_receive_window = 1024 * 1024 + 256 * 1024;
    Remote r(cfg);
    r.send({0, WindowUpdate, SYN, 1, 0});
    Reader rd;
    rd.start(r.io, r.inbound.at(0));
    // Keep the window full: every update is answered with as much data as it allows.
    std::uint64_t credit = 256 * 1024, sent = 0;
    Bytes chunk(16 * 1024, 1);
    for (int round = 0; round < 12; ++round) {
        while (credit >= chunk.size()) {
            r.send({0, Data, 0, 1, 16 * 1024}, chunk);
            credit -= chunk.size();
            sent += chunk.size();
        }
        ASSERT_TRUE(run_until(r.io, [&] { return rd.got.size() == sent; }));
        std::uint64_t granted = 256 * 1024;
        for (const auto& h : r.sent(WindowUpdate)) granted += h.length;
        credit = granted - sent;
    }
    // Deltas grow the window 256 KiB -> 512 KiB -> 1 MiB and stop there (the stream limit).
    std::vector<std::uint32_t> deltas;
    for (const auto& h : r.sent(WindowUpdate))
        if (h.flags == 0) deltas.push_back(h.length);
    ASSERT_GE(deltas.size(), 3u);
    EXPECT_EQ(deltas[0], 128u * 1024 + 256 * 1024);
    EXPECT_EQ(deltas[1], 256u * 1024 + 512 * 1024);
    for (std::size_t i = 2; i < deltas.size(); ++i) EXPECT_EQ(deltas[i], 512u * 1024) << i;
    // The connection budget (1.25 MiB) leaves room for one more 256 KiB stream only.
    r.send({0, WindowUpdate, SYN, 3, 0});
    EXPECT_EQ(r.inbound.size(), 2u);
    EXPECT_FALSE(r.session->open_stream().ok());
    r.send({0, WindowUpdate, SYN, 5, 0});
    EXPECT_EQ(r.inbound.size(), 2u);
    EXPECT_EQ(r.sent(WindowUpdate).back(), (Header{0, WindowUpdate, RST, 5, 0}));
}

TEST(Yamux, ResetByTheRemote) {
    Remote r;
    r.send({0, WindowUpdate, SYN, 1, 0});
    Reader rd;
    rd.start(r.io, r.inbound.at(0));
    r.send({0, WindowUpdate, RST, 1, 0});
    ASSERT_TRUE(run_until(r.io, [&] { return rd.error.has_value(); }));
    EXPECT_EQ(rd.error->kind, StreamError::Kind::Reset);
    std::optional<StreamError> werr;
    asio::co_spawn(r.io, [&]() -> Task<void> {
        auto w = co_await r.inbound[0]->write(pelun::to_bytes("x"));
        if (!w) werr = w.error();
    }, asio::detached);
    ASSERT_TRUE(run_until(r.io, [&] { return werr.has_value(); }));
    EXPECT_EQ(werr->kind, StreamError::Kind::Reset);
    EXPECT_EQ(r.session->num_streams(), 0u);
    // Data for the forgotten stream is read and dropped; the session carries on.
    r.send({0, Data, 0, 1, 3}, pelun::to_bytes("abc"));
    EXPECT_FALSE(r.closed.has_value());
}

TEST(Yamux, TooManyStreamsAreReset) {
    YamuxConfig cfg;
    cfg.max_streams = 2;
    Remote r(cfg);
    r.send({0, WindowUpdate, SYN, 1, 0});
    r.send({0, WindowUpdate, SYN, 3, 0});
    r.send({0, Data, SYN, 5, 2}, Bytes{1, 2});
    EXPECT_EQ(r.inbound.size(), 2u);
    auto upd = r.sent(WindowUpdate);
    ASSERT_EQ(upd.size(), 3u);
    EXPECT_EQ(upd[2], (Header{0, WindowUpdate, RST, 5, 0}));
    EXPECT_FALSE(r.session->open_stream().ok());  // our side counts against the same limit
    EXPECT_FALSE(r.closed.has_value());
}

TEST(Yamux, PingIsAnsweredAndGoAwayClosesCleanly) {
    Remote r;
    r.send({0, Ping, SYN, 0, 0xdeadbeef});
    auto pings = r.sent(Ping);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0], (Header{0, Ping, ACK, 0, 0xdeadbeef}));
    r.send({0, GoAway, 0, 0, Normal});
    ASSERT_TRUE(run_until(r.io, [&] { return r.closed.has_value(); }));
    EXPECT_FALSE(r.closed->has_value());  // no cause: a clean close
}

TEST(Yamux, ProtocolErrors) {
    struct Case { const char* name; Header h; } cases[] = {
        {"bad version", {1, Data, SYN, 1, 0}},
        {"unknown type", {0, 7, 0, 1, 0}},
        {"SYN with our own parity", {0, WindowUpdate, SYN, 2, 0}},
        {"stream frame on stream 0", {0, Data, 0, 0, 0}},
        {"ping on a stream", {0, Ping, SYN, 1, 0}},
        {"data longer than any window", {0, Data, 0, 9, 300 * 1024}},
    };
    for (const auto& c : cases) {
        Remote r;
        r.send(c.h);
        ASSERT_TRUE(run_until(r.io, [&] { return r.closed.has_value(); })) << c.name;
        EXPECT_TRUE(r.closed->has_value()) << c.name;
    }
    Remote dup;
    dup.send({0, WindowUpdate, SYN, 1, 0});
    dup.send({0, WindowUpdate, SYN, 1, 0});
    ASSERT_TRUE(run_until(dup.io, [&] { return dup.closed.has_value(); }));
}

// A remote that sends pings but never reads what we write cannot make our queue grow without end.
struct Stalled : ByteStream {
    Signal never;
    std::shared_ptr<libp2p::testing::PipeEnd> in;
    explicit Stalled(asio::io_context& io, std::shared_ptr<libp2p::testing::PipeEnd> i) : never(io.get_executor()), in(std::move(i)) {}
    Task<StreamResult<pelun::Unit>> write(pelun::ByteView) override {
        for (;;) co_await never.wait();
    }
    Task<StreamResult<pelun::Unit>> close_write() override { co_return pelun::Unit{}; }
    void reset() override { in->reset(); }
protected:
    Task<StreamResult<Bytes>> read_chunk() override { co_return co_await in->read_some(1 << 16); }
};

TEST(Yamux, PingFloodToANonReaderIsCutOff) {
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    auto io_end = std::make_shared<Stalled>(io, a);
    YamuxConfig cfg;
    cfg.max_write_queue = 1024;
    PeerId remote = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
    auto s = std::make_shared<YamuxSession>(io.get_executor(), io_end, false, cfg, remote, 1);
    std::optional<std::optional<std::string>> closed;
    s->on_closed = [&](std::optional<std::string> c) { closed = c; };
    s->start();
    Bytes pings;
    for (int i = 0; i < 1000; ++i) pelun::put_raw(pings, encode(Header{0, Ping, SYN, 0, static_cast<std::uint32_t>(i)}));
    asio::co_spawn(io, [&, b = b]() -> Task<void> { (void)co_await b->write(pings); }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return closed.has_value(); }));
    EXPECT_EQ(closed->value_or(""), "yamux: remote does not read");
}

// A remote that reads nothing of the connection while our writes fill the session's buffer: a
// stream reset then, by our side (as the request-response time-out does to end an answer) or by the
// remote, ends the write waiting for the buffer to drain at once, so the answer's owner hears that
// it failed and frees it.
TEST(Yamux, AResetEndsAWriteWaitingForTheSessionToDrain) {
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "reset by our side" : "reset by the remote");
        asio::io_context io;
        auto [a, b] = make_pipe(io.get_executor());
        // One 16 KiB frame fills the buffer; four times it (where a remote that sends us frames
        // meanwhile is cut off as one that does not read) is not reached.
        YamuxConfig cfg;
        cfg.max_write_queue = 8 * 1024;
        PeerId remote = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
        auto s = std::make_shared<YamuxSession>(io.get_executor(), std::make_shared<Stalled>(io, a), false, cfg,
                                                remote, 1);
        std::vector<std::shared_ptr<YamuxStream>> inbound;
        s->on_inbound = [&](std::shared_ptr<YamuxStream> st) { inbound.push_back(std::move(st)); };
        bool closed = false;
        s->on_closed = [&](std::optional<std::string>) { closed = true; };
        s->start();
        auto remote_sends = [&, b = b](Header h) {
            asio::co_spawn(io, [b, f = encode(h)]() -> Task<void> { (void)co_await b->write(f); }, asio::detached);
        };
        remote_sends({0, WindowUpdate, SYN, 1, 0});
        ASSERT_TRUE(run_until(io, [&] { return inbound.size() == 1; }));
        std::optional<StreamResult<pelun::Unit>> w;
        asio::co_spawn(io, [&, st = inbound[0]]() -> Task<void> { w = co_await st->write(Bytes(64 * 1024, 0x5a)); },
                       asio::detached);
        // Everything is in memory: once no handler is ready, the writer waits for the buffer.
        if (io.stopped()) io.restart();
        while (io.poll() > 0) {
        }
        ASSERT_FALSE(w.has_value());
        if (ours)
            inbound[0]->reset();
        else
            remote_sends({0, WindowUpdate, RST, 1, 0});
        ASSERT_TRUE(run_until(io, [&] { return w.has_value(); }));
        ASSERT_FALSE(w->ok());
        EXPECT_EQ(w->error().kind, StreamError::Kind::Reset);
        EXPECT_FALSE(closed);  // the session carries on
    }
}

// A connection whose sending side passes one write of the session's writer each time the test
// lets it (each such write carries what the session had queued: the queue drains by batches).
struct Gated : ByteStream {
    Signal changed;
    std::size_t permits = 0, passed = 0;
    std::shared_ptr<libp2p::testing::PipeEnd> in;
    explicit Gated(asio::io_context& io, std::shared_ptr<libp2p::testing::PipeEnd> i)
        : changed(io.get_executor()), in(std::move(i)) {}
    void let_one_through() {
        ++permits;
        changed.notify();
    }
    std::vector<std::size_t> sizes;  // of the writes asked for
    Task<StreamResult<pelun::Unit>> write(pelun::ByteView d) override {
        sizes.push_back(d.size());
        while (permits == 0) co_await changed.wait();
        --permits;
        ++passed;
        co_return pelun::Unit{};
    }
    Task<StreamResult<pelun::Unit>> close_write() override { co_return pelun::Unit{}; }
    void reset() override { in->reset(); }
protected:
    Task<StreamResult<Bytes>> read_chunk() override { co_return co_await in->read_some(1 << 16); }
};

// Writers of many streams wait for room in the connection's queue (its remote reads nothing for a
// while). A reset of one of their streams, by either side, wakes that stream's writer and no
// other; as the queue drains, the writers are woken in the order they came, only as many as the
// room takes: with 2 KiB writes, one for a queue of 1 KiB (a write overfills it), four for 8 KiB
// (12-byte headers: after three 2,060-byte frames 6,180 bytes are queued, after four 8,240). Waking
// every waiting writer on each reset and each drain, 1,000 resets a second behind 4,000 writers
// kept a thread busy.
TEST(Yamux, WritersWaitingForRoomAreWokenInTurnAndAResetWakesOnlyItsOwn) {
    struct Case {
        std::size_t queue;
        std::size_t per_drain;
        bool remote_resets;
    } cases[] = {{1024, 1, false}, {1024, 1, true}, {8 * 1024, 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "queue " << c.queue << (c.remote_resets ? ", remote resets" : ""));
        asio::io_context io;
        auto [a, b] = make_pipe(io.get_executor());
        auto link = std::make_shared<Gated>(io, a);
        YamuxConfig cfg;
        cfg.max_write_queue = c.queue;
        PeerId remote = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
        auto s = std::make_shared<YamuxSession>(io.get_executor(), link, false, cfg, remote, 1);
        std::vector<std::shared_ptr<YamuxStream>> inbound;
        s->on_inbound = [&](std::shared_ptr<YamuxStream> st) { inbound.push_back(std::move(st)); };
        s->start();
        auto settle = [&] {
            if (io.stopped()) io.restart();
            while (io.poll() > 0) {
            }
        };
        auto remote_sends = [&, b = b](Header h) {
            asio::co_spawn(io, [b, f = encode(h)]() -> Task<void> { (void)co_await b->write(f); }, asio::detached);
            settle();
        };
        constexpr std::size_t kWriters = 40;
        for (std::uint32_t i = 0; i < kWriters; ++i) remote_sends({0, WindowUpdate, SYN, 2 * i + 1, 0});
        ASSERT_EQ(inbound.size(), kWriters);
        // The first ACK went to the link, which holds it; the others wait in the queue (39 x 12
        // bytes). The writers start in order, each writing 2 KiB.
        std::vector<std::size_t> done;
        std::map<std::size_t, StreamError::Kind> failed;
        asio::co_spawn(io, [&]() -> Task<void> {
            for (std::size_t i = 0; i < kWriters; ++i)
                asio::co_spawn(io, [&, i]() -> Task<void> {
                    auto w = co_await inbound[i]->write(Bytes(2048, 0x77));
                    if (w) done.push_back(i);
                    else failed.emplace(i, w.error().kind);
                }, asio::detached);
            co_return;
        }, asio::detached);
        settle();
        // The queue held 468 bytes: the first writer's 2 KiB fit (and more for the larger queue).
        const std::size_t first = c.queue == 1024 ? 1 : 4;
        ASSERT_EQ(done.size(), first);
        EXPECT_EQ(s->room_waits_resumed(), 0u);

        // A reset of a waiting writer's stream wakes that writer, which fails; nobody else moves.
        const std::size_t victim = first + 5;
        if (c.remote_resets)
            remote_sends({0, WindowUpdate, RST, static_cast<std::uint32_t>(2 * victim + 1), 0});
        else
            inbound[victim]->reset();
        settle();
        EXPECT_EQ(failed, (std::map<std::size_t, StreamError::Kind>{{victim, StreamError::Kind::Reset}}));
        EXPECT_EQ(done.size(), first);
        EXPECT_EQ(s->room_waits_resumed(), 1u);

        // Each batch the link takes makes room for per_drain writers, woken in the order they came,
        // each once.
        std::vector<std::size_t> expected = done;
        while (expected.size() + 1 < kWriters) {
            const std::uint64_t resumed = s->room_waits_resumed();
            for (std::size_t k = 0; k < c.per_drain && expected.size() + 1 < kWriters; ++k)
                expected.push_back(expected.back() + 1 == victim ? victim + 1 : expected.back() + 1);
            const std::size_t woken = expected.size() - done.size();
            link->let_one_through();
            settle();
            ASSERT_EQ(done, expected) << "after " << link->passed << " batches";
            EXPECT_EQ(s->room_waits_resumed() - resumed, woken) << "after " << link->passed << " batches";
        }
        s->close();
        settle();
    }
}

// The session's writer takes its queue a block at a time. While the link is stalled, what the
// session holds is its queue (max_write_queue and the frame that crossed it) and the one block being
// written, however much its streams have to write: taking the whole queue as one batch held a second
// queue's worth (and the secure channel's encryption of it, a third). A stream's write_room is the
// least of its window and the room left in the queue: none while the queue is full, none once its
// window is spent with the queue empty.
TEST(Yamux, TheWriterTakesTheQueueABlockAtATime) {
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    auto link = std::make_shared<Gated>(io, a);
    YamuxConfig cfg;
    PeerId remote = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
    auto s = std::make_shared<YamuxSession>(io.get_executor(), link, false, cfg, remote, 1);
    std::vector<std::shared_ptr<YamuxStream>> inbound;
    s->on_inbound = [&](std::shared_ptr<YamuxStream> st) { inbound.push_back(std::move(st)); };
    s->start();
    auto settle = [&] {
        if (io.stopped()) io.restart();
        while (io.poll() > 0) {
        }
    };
    for (std::uint32_t id : {1u, 3u})
        asio::co_spawn(io, [b = b, f = encode(Header{0, WindowUpdate, SYN, id, 0})]() -> Task<void> {
            (void)co_await b->write(f);
        }, asio::detached);
    settle();
    ASSERT_EQ(inbound.size(), 2u);
    // The acknowledgements are in the link's write (or the second waits in the queue).
    EXPECT_LE(s->queued(), kHeaderSize);
    EXPECT_EQ(inbound[0]->write_room(), cfg.max_write_queue - s->queued());  // the window (256 KiB) is larger
    // Both streams write more than their windows (256 KiB each).
    int ended = 0;
    for (auto& st : inbound)
        asio::co_spawn(io, [&, st]() -> Task<void> {
            (void)co_await st->write(Bytes(1024 * 1024, 0x42));
            ++ended;
        }, asio::detached);
    const std::size_t most_queued = cfg.max_write_queue + cfg.max_frame_data + 2 * kHeaderSize;
    std::size_t passed = 0;
    for (int step = 0; step < 100; ++step) {
        settle();
        EXPECT_LE(s->queued(), most_queued);
        EXPECT_LE(link->sizes.back(), cfg.write_block);
        if (s->queued() == 0) break;
        if (s->queued() >= cfg.max_write_queue) {
            EXPECT_EQ(inbound[0]->write_room(), 0u);
            EXPECT_EQ(inbound[1]->write_room(), 0u);
        }
        link->let_one_through();
        ++passed;
    }
    // Everything the windows let out went by blocks; the writers wait for their windows.
    EXPECT_EQ(s->queued(), 0u);
    EXPECT_EQ(ended, 0);
    std::size_t sent = 0;
    for (std::size_t n : link->sizes) sent += n;
    EXPECT_EQ(sent, 2 * kHeaderSize + 2 * (256 * 1024 / cfg.max_frame_data) * (kHeaderSize + cfg.max_frame_data));
    EXPECT_GE(passed, 2 * 256 * 1024 / cfg.write_block);
    EXPECT_EQ(inbound[0]->write_room(), 0u);
    EXPECT_EQ(inbound[1]->write_room(), 0u);
    s->close();
    settle();
}

TEST(Yamux, ConnectionLossWakesStreams) {
    Remote r;
    r.send({0, WindowUpdate, SYN, 1, 0});
    Reader rd;
    rd.start(r.io, r.inbound.at(0));
    r.theirs->reset();
    ASSERT_TRUE(run_until(r.io, [&] { return rd.error.has_value() && r.closed.has_value(); }));
    EXPECT_EQ(rd.error->kind, StreamError::Kind::ConnectionClosed);
    EXPECT_TRUE(r.closed->has_value());
}

}  // namespace
