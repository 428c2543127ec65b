// Reading mesh frames from a socket: the deadline arithmetic of read_exact_until and the length
// checks of read_frame, over socket pairs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "pelun-pos-node/src/net/frame_io.hpp"
#include "pelun-pos-node/src/net/socket.hpp"

namespace {

using namespace pelun_pos::net;
using namespace std::chrono_literals;
using pelun::Bytes;
using pelun::IoKind;
using Clock = std::chrono::steady_clock;

struct Pair {
    Fd a, b;  // a is read, b is the peer
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
    void send(const Bytes& bytes) { ASSERT_TRUE(send_all(b.get(), bytes).ok()); }
};

Bytes le32(std::uint32_t n) {
    Bytes b;
    pelun::put_u32(b, n);
    return b;
}

TEST(ReadExactUntil, DeadlineArithmetic) {
    std::uint8_t buf[8];
    {
        Pair p;  // nothing to read: success, whatever the deadline
        EXPECT_TRUE(read_exact_until(p.a.get(), buf, 0, Clock::now() - 1s).ok());
    }
    {
        Pair p;  // bytes are waiting, but the deadline has passed
        p.send(Bytes(8, 1));
        auto r = read_exact_until(p.a.get(), buf, 8, Clock::now() - 1ms);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoKind::TimedOut);
        EXPECT_EQ(r.error().message, "frame deadline exceeded");
    }
    {
        // Three bytes of eight, then silence: the receive waits out the time left and reports the
        // expired receive time-out; a further call with the same deadline is past it. (A thread held
        // up past the deadline before its wait, as on a loaded machine, finds the deadline passed
        // instead; either way the call does not end before the deadline.)
        Pair p;
        p.send(Bytes{1, 2, 3});
        const auto deadline = Clock::now() + 150ms;
        auto r = read_exact_until(p.a.get(), buf, 8, deadline);
        const auto returned = Clock::now();
        ASSERT_FALSE(r.ok());
        if (r.error().kind == IoKind::WouldBlock) {
            EXPECT_EQ(buf[0], 1);
        } else {
            EXPECT_EQ(r.error().message, "frame deadline exceeded");
        }
        EXPECT_GE(returned, deadline - 20ms);  // the system may round the time-out down a tick
        std::this_thread::sleep_until(deadline);
        auto again = read_exact_until(p.a.get(), buf, 8, deadline);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message, "frame deadline exceeded");
    }
    {
        Pair p;  // the bytes arrive in pieces before the deadline
        std::thread writer([&] {
            for (std::uint8_t i = 0; i < 8; ++i) {
                (void)send_all(p.b.get(), Bytes{i});
                std::this_thread::sleep_for(2ms);
            }
        });
        auto r = read_exact_until(p.a.get(), buf, 8, Clock::now() + 60s);
        writer.join();
        ASSERT_TRUE(r.ok()) << r.error().message;
        for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(buf[i], i);
    }
    {
        Pair p;  // the peer closes inside the buffer
        p.send(Bytes{9, 9});
        p.b.reset();
        auto r = read_exact_until(p.a.get(), buf, 8, Clock::now() + 60s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
        EXPECT_EQ(r.error().message, "incomplete frame");
    }
}

TEST(ReadFrame, LengthsAndEnds) {
    struct Case {
        const char* name;
        Bytes wire;
        IoKind kind;
        const char* message;
    };
    Bytes half = le32(100);
    half.resize(4 + 50, 7);
    const Case cases[] = {
        {"length 0", le32(0), IoKind::InvalidData, "bad frame length"},
        {"length 8,388,609", le32(8388609), IoKind::InvalidData, "bad frame length"},
        {"length 0xffffffff", le32(0xffffffffu), IoKind::InvalidData, "bad frame length"},
        {"closed before the length", Bytes{}, IoKind::UnexpectedEof, "incomplete frame"},
        {"closed inside the length", Bytes{5, 0}, IoKind::UnexpectedEof, "incomplete frame"},
        {"closed inside the body", half, IoKind::UnexpectedEof, "incomplete frame"},
    };
    for (const auto& c : cases) {
        Pair p;
        p.send(c.wire);
        p.b.reset();
        auto r = read_frame(p.a.get());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

TEST(ReadFrame, FramesOfOneByteAndOfEightMebibytes) {
    Pair p;
    Bytes big(8388608);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
    std::thread writer([&] {
        Bytes wire = le32(1);
        wire.push_back(4);
        pelun::put_raw(wire, le32(8388608));
        pelun::put_raw(wire, big);
        (void)send_all(p.b.get(), wire);
    });
    auto one = read_frame(p.a.get());
    auto eight = read_frame(p.a.get());
    writer.join();
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_EQ(one->to_bytes(), Bytes{4});
    EXPECT_FALSE(one->mapped());
    ASSERT_TRUE(eight.ok()) << eight.error().message;
    EXPECT_TRUE(eight->to_bytes() == big);
    EXPECT_TRUE(eight->mapped());
}

// Waits (polling) until pred holds; false after a minute.
template <class P>
bool eventually(P pred) {
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(1ms))
        if (pred()) return true;
    return pred();
}

TEST(FrameBudget, TakesInArrivalOrderAndWaitsForRoom) {
    FrameBudget b(100);
    ASSERT_TRUE(b.take(60, Clock::now()));
    EXPECT_EQ(b.in_use(), 60u);
    // No room and the deadline already past: refused at once, nothing taken.
    EXPECT_FALSE(b.take(41, Clock::now() - 1s));
    EXPECT_FALSE(b.take(101, Clock::now() + 60s));  // can never fit
    EXPECT_EQ(b.in_use(), 60u);
    EXPECT_EQ(b.waiting(), 0u);
    // A take of 50 waits; one of 10 that arrives after it waits behind it although it would fit.
    std::atomic<int> done{0};
    std::thread first([&] { EXPECT_TRUE(b.take(50, Clock::now() + 60s)); done |= 1; });
    ASSERT_TRUE(eventually([&] { return b.waiting() == 1; }));
    std::thread second([&] { EXPECT_TRUE(b.take(10, Clock::now() + 60s)); done |= 2; });
    ASSERT_TRUE(eventually([&] { return b.waiting() == 2; }));
    EXPECT_EQ(done.load(), 0);
    b.give(20);  // 40 in use: both fit now, the first goes first
    first.join();
    second.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(b.in_use(), 100u);
    // A wait that reaches its deadline gives up and leaves the budget as it was.
    EXPECT_FALSE(b.take(1, Clock::now() + 20ms));
    EXPECT_EQ(b.waiting(), 0u);
    b.give(1000);  // more than is in use: down to 0
    EXPECT_EQ(b.in_use(), 0u);
}

// A clock for the step rule that moves only when the test moves it. It counts its reads: the reader
// holding room reads it each time it looks at its step (at least every FrameBudget::GIVE_UP_CHECK).
struct StepClock {
    const MonoTime base = Clock::now();
    std::atomic<Clock::rep> offset{0};
    std::atomic<std::uint64_t> reads{0};
    std::function<MonoTime()> fn() {
        return [this] {
            ++reads;
            return base + Clock::duration(offset.load());
        };
    }
    // Waits until the reader has looked at the clock twice more (or is `done`): it has then dealt
    // with what it received before, its step's due time included.
    void looked(const std::atomic<bool>& done) {
        const auto r0 = reads.load();
        ASSERT_TRUE(eventually([&] { return reads.load() > r0 + 1 || done.load(); }));
    }
    // Moves the clock on once the reader has dealt with what it received, then waits until it has
    // looked at the clock since.
    void advance(Clock::duration d, const std::atomic<bool>& done) {
        looked(done);
        offset += d.count();
        looked(done);
    }
};

// Bytes waiting in the socket for the reading side.
std::size_t unread(const Pair& p) {
    int queued = 0;
    if (::ioctl(p.a.get(), FIONREAD, &queued) != 0) std::abort();
    return static_cast<std::size_t>(queued);
}

// The length prefix and a body of n bytes.
Bytes wire_of(std::size_t n, std::uint8_t fill) {
    Bytes w = le32(static_cast<std::uint32_t>(n));
    w.resize(4 + n, fill);
    return w;
}

// A read_frame on its own thread; `done` once it returned. Declared before the sockets it reads:
// should a check fail, they close first and the thread ends.
struct Reading {
    std::optional<Result<Frame, IoError>> result;
    std::atomic<bool> done{false};
    std::thread t;
    void start(int fd, FrameBudget& budget) {
        t = std::thread([this, fd, &budget] {
            result.emplace(read_frame(fd, &budget));
            done = true;
        });
    }
    const Result<Frame, IoError>& join() {
        t.join();
        return *result;
    }
    ~Reading() {
        if (t.joinable()) t.join();  // a failed check left it: its peer's end goes with the test
    }
};

constexpr std::size_t K = 1024;

// Two connections share a budget of 256 KiB beyond the first 64 KiB of each frame: the second
// frame's reader waits for room until the first frame is whole, then reads on; each frame's room
// goes back when its read ends. (The step rule's clock stands still: no step is ever late.)
TEST(ReadFrame, ConnectionsShareTheBudgetOfPartlyReceivedFrames) {
    StepClock clock;
    FrameBudget budget(256 * K, clock.fn());
    Reading r1, r2;
    Pair one, two;
    const Bytes w1 = wire_of(64 * K + 192 * K, 0x11);  // 192 KiB from the budget
    const Bytes w2 = wire_of(64 * K + 128 * K, 0x22);  // 128 KiB from the budget
    r1.start(one.a.get(), budget);
    one.send(Bytes(w1.begin(), w1.end() - 1));
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 192 * K; }));  // its room, taken whole
    r2.start(two.a.get(), budget);
    std::thread writer2([&] { (void)send_all(two.b.get(), w2); });  // more than a socket buffer may hold
    // The second frame's reader has read its first 64 KiB and waits for room for the rest.
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1 && unread(two) == w2.size() - 4 - 64 * K; }));
    EXPECT_EQ(budget.in_use(), 192 * K);
    EXPECT_FALSE(r2.done.load());
    one.send(Bytes{w1.back()});
    ASSERT_TRUE(r1.join().ok()) << r1.result->error().message;
    ASSERT_TRUE(r2.join().ok()) << r2.result->error().message;
    writer2.join();
    EXPECT_TRUE((*r1.result)->to_bytes() == Bytes(w1.begin() + 4, w1.end()));
    EXPECT_TRUE((*r2.result)->to_bytes() == Bytes(w2.begin() + 4, w2.end()));
    EXPECT_EQ(budget.in_use(), 0u);
    // A read that fails (the peer closes inside the body) gives its room back too.
    Reading r3;
    Pair three;
    r3.start(three.a.get(), budget);
    three.send(Bytes(w2.begin(), w2.begin() + 4 + 64 * K + 1000));
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 128 * K; }));
    three.b.reset();
    EXPECT_EQ(r3.join().error().message, "incomplete frame");
    EXPECT_EQ(budget.in_use(), 0u);
}

// A reader waiting for room whose peer hangs up without the rest of its frame stops waiting; one
// whose peer sent the whole frame before hanging up waits on and reads it.
TEST(ReadFrame, AWaitingReaderSeesItsPeerLeave) {
    StepClock clock;
    FrameBudget budget(160 * K, clock.fn());
    Reading rh, rl, rw;
    Pair holder, leaver, whole;
    const Bytes wh = wire_of(200 * K, 0x33);  // 136 KiB of room
    rh.start(holder.a.get(), budget);
    holder.send(Bytes(wh.begin(), wh.begin() + 4 + 128 * K + 10));
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 136 * K; }));
    const Bytes wl = wire_of(100 * K, 0x33);  // 36 KiB: no room beside the holder
    rl.start(leaver.a.get(), budget);
    leaver.send(Bytes(wl.begin(), wl.begin() + 4 + 80 * K));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    leaver.b.reset();
    EXPECT_EQ(rl.join().error().kind, pelun::IoKind::UnexpectedEof);
    EXPECT_EQ(rl.result->error().message, "incomplete frame");
    EXPECT_EQ(budget.in_use(), 136 * K);
    // The whole frame is in the socket before the hang-up: it is read once room comes.
    const Bytes ww = wire_of(90 * K, 0x33);  // 26 KiB
    rw.start(whole.a.get(), budget);
    whole.send(ww);
    whole.b.reset();
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    holder.b.reset();  // the holder's frame fails and gives its room back
    EXPECT_EQ(rh.join().error().message, "incomplete frame");
    ASSERT_TRUE(rw.join().ok()) << rw.result->error().message;
    EXPECT_EQ((*rw.result)->size(), 90 * K);
    EXPECT_EQ(budget.in_use(), 0u);
}

// The step rule. A holder whose frame (64 KiB, then 256 KiB of room) stops a byte short of its end
// keeps its room while nobody else needs it, and gives it up once its last step is late while
// another reader waits, whichever came first; the waiter then reads its frame.
TEST(FrameStepRule, AFrameThatStopsShortGivesUpItsRoomToAWaiter) {
    for (const bool waiter_first : {true, false}) {
        SCOPED_TRACE(waiter_first ? "the waiter comes first" : "the step is late first");
        StepClock clock;
        FrameBudget budget(272 * K, clock.fn());
        Reading rh, rw;
        Pair holder, waiter;
        const Bytes wh = wire_of(64 * K + 256 * K, 0x44);
        const Bytes ww = wire_of(64 * K + 64 * K, 0x55);  // no room beside the holder
        rh.start(holder.a.get(), budget);
        holder.send(Bytes(wh.begin(), wh.end() - 1));
        ASSERT_TRUE(eventually([&] { return budget.in_use() == 256 * K && unread(holder) == 0; }));
        if (waiter_first) {
            rw.start(waiter.a.get(), budget);
            waiter.send(ww);
            ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
        }
        clock.advance(FRAME_STEP_DEADLINE, rh.done);
        if (!waiter_first) {
            // Late, but nobody needs the room: the holder reads on.
            clock.advance(10 * FRAME_STEP_DEADLINE, rh.done);
            EXPECT_FALSE(rh.done.load());
            rw.start(waiter.a.get(), budget);
            waiter.send(ww);
        }
        const auto& h = rh.join();
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error().kind, IoKind::TimedOut);
        EXPECT_EQ(h.error().message, "frame stalled");
        ASSERT_TRUE(rw.join().ok()) << rw.result->error().message;
        EXPECT_TRUE((*rw.result)->to_bytes() == Bytes(ww.begin() + 4, ww.end()));
        EXPECT_EQ(budget.in_use(), 0u);
    }
}

// Left alone, a holder's late step costs it nothing: its frame is read once the last byte comes.
TEST(FrameStepRule, NobodyWaitingTheFrameHasItsWholeDeadline) {
    StepClock clock;
    FrameBudget budget(256 * K, clock.fn());
    Reading rh;
    Pair holder;
    const Bytes wh = wire_of(64 * K + 256 * K, 0x66);
    rh.start(holder.a.get(), budget);
    holder.send(Bytes(wh.begin(), wh.end() - 1));
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 256 * K && unread(holder) == 0; }));
    clock.advance(50 * FRAME_STEP_DEADLINE, rh.done);
    EXPECT_FALSE(rh.done.load());
    holder.send(Bytes{wh.back()});
    ASSERT_TRUE(rh.join().ok()) << rh.result->error().message;
    EXPECT_EQ(budget.in_use(), 0u);
}

// While another reader waits, what counts is whole steps of 64 KiB within the step time: a sender
// that keeps them coming is read to the end however long the frame takes; one whose bytes come
// but whose step does not fill in time loses its room.
TEST(FrameStepRule, ProgressIsWholeStepsInTime) {
    struct Case {
        const char* name;
        std::size_t chunk;  // sent before each advance of three quarters of the step time
        bool kept;
    };
    const Case cases[] = {
        {"a step every three quarters of the step time", 64 * K, true},
        {"a quarter step every three quarters of the step time", 16 * K, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StepClock clock;
        FrameBudget budget(272 * K, clock.fn());
        Reading rh, rw;
        Pair holder, waiter;
        const Bytes wh = wire_of(64 * K + 256 * K, 0x77);
        const Bytes ww = wire_of(64 * K + 64 * K, 0x88);
        rh.start(holder.a.get(), budget);
        std::size_t sent = 4 + 64 * K;
        holder.send(Bytes(wh.begin(), wh.begin() + static_cast<std::ptrdiff_t>(sent)));
        ASSERT_TRUE(eventually([&] { return budget.in_use() == 256 * K; }));
        rw.start(waiter.a.get(), budget);
        waiter.send(ww);
        ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
        while (!rh.done.load() && sent < wh.size()) {
            const std::size_t n = std::min(c.chunk, wh.size() - sent);
            holder.send(Bytes(wh.begin() + static_cast<std::ptrdiff_t>(sent), wh.begin() + static_cast<std::ptrdiff_t>(sent + n)));
            sent += n;
            ASSERT_TRUE(eventually([&] { return unread(holder) == 0 || rh.done.load(); }));
            clock.advance(std::chrono::milliseconds(FRAME_STEP_DEADLINE) * 3 / 4, rh.done);
        }
        const auto& h = rh.join();
        if (c.kept) {
            ASSERT_TRUE(h.ok()) << h.error().message;
            EXPECT_TRUE(h->to_bytes() == Bytes(wh.begin() + 4, wh.end()));
        } else {
            ASSERT_FALSE(h.ok());
            EXPECT_EQ(h.error().message, "frame stalled");
            EXPECT_LT(sent, wh.size());
        }
        ASSERT_TRUE(rw.join().ok()) << rw.result->error().message;
        EXPECT_EQ(budget.in_use(), 0u);
    }
}

}  // namespace
