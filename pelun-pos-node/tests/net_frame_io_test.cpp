// Reading mesh frames from a socket: the deadline arithmetic of read_exact_until and the length
// checks of read_frame, over socket pairs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

// Two connections share a budget of 256 KiB beyond the first 64 KiB of each frame: the second
// frame's reader waits for room until the first frame is whole, then reads on; each frame's share
// goes back when its read ends.
TEST(ReadFrame, ConnectionsShareTheBudgetOfPartlyReceivedFrames) {
    constexpr std::size_t K = 1024;
    FrameBudget budget(256 * K);
    Pair one, two;
    const Bytes big(64 * K + 192 * K, 0x11);   // 192 KiB from the budget
    const Bytes other(64 * K + 128 * K, 0x22);  // 128 KiB from the budget
    auto wire = [](const Bytes& body) {
        Bytes w = le32(static_cast<std::uint32_t>(body.size()));
        pelun::put_raw(w, body);
        return w;
    };
    const Bytes w1 = wire(big), w2 = wire(other);
    std::optional<Result<Frame, IoError>> r1, r2;
    std::thread reader1([&] { r1.emplace(read_frame(one.a.get(), &budget)); });
    std::thread writer1([&] { (void)send_all(one.b.get(), ByteView(w1).first(w1.size() - 1)); });
    writer1.join();
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 192 * K; }));  // all its steps taken
    std::thread reader2([&] { r2.emplace(read_frame(two.a.get(), &budget)); });
    std::thread writer2([&] { (void)send_all(two.b.get(), w2); });
    // The second frame's reader has read its first 64 KiB and one step, and waits for the next.
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 256 * K && budget.waiting() == 1; }));
    EXPECT_FALSE(r2.has_value());
    one.send(Bytes{w1.back()});
    reader1.join();
    reader2.join();
    writer2.join();
    ASSERT_TRUE(r1->ok()) << r1->error().message;
    ASSERT_TRUE(r2->ok()) << r2->error().message;
    EXPECT_TRUE((*r1)->to_bytes() == big);
    EXPECT_TRUE((*r2)->to_bytes() == other);
    EXPECT_EQ(budget.in_use(), 0u);
    // A read that fails (the peer closes inside the body) gives its share back too.
    Pair three;
    std::thread reader3([&] { r1.emplace(read_frame(three.a.get(), &budget)); });
    three.send(Bytes(w2.begin(), w2.begin() + 64 * K + 4 + 1000));
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 64 * K; }));
    three.b.reset();
    reader3.join();
    EXPECT_EQ(r1->error().message, "incomplete frame");
    EXPECT_EQ(budget.in_use(), 0u);
}

// A reader waiting for room whose peer hangs up without the rest of its frame stops waiting; one
// whose peer sent the whole frame before hanging up waits on and reads it.
TEST(ReadFrame, AWaitingReaderSeesItsPeerLeave) {
    constexpr std::size_t K = 1024;
    FrameBudget budget(64 * K);
    auto wire = [](std::size_t n) {
        Bytes w = le32(static_cast<std::uint32_t>(n));
        w.resize(4 + n, 0x33);
        return w;
    };
    Pair holder, leaver, whole;
    std::optional<Result<Frame, IoError>> rh, rl, rw;
    const Bytes wh = wire(200 * K);
    std::thread th([&] { rh.emplace(read_frame(holder.a.get(), &budget)); });
    holder.send(Bytes(wh.begin(), wh.begin() + 4 + 128 * K + 10));
    // It has read its first 64 KiB and a step of 64 KiB, and waits for room for the next step.
    ASSERT_TRUE(eventually([&] { return budget.in_use() == 64 * K && budget.waiting() == 1; }));
    std::thread tl([&] { rl.emplace(read_frame(leaver.a.get(), &budget)); });
    const Bytes wl = wire(100 * K);
    leaver.send(Bytes(wl.begin(), wl.begin() + 4 + 80 * K));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    leaver.b.reset();
    tl.join();
    EXPECT_EQ(rl->error().kind, pelun::IoKind::UnexpectedEof);
    EXPECT_EQ(rl->error().message, "incomplete frame");
    EXPECT_EQ(budget.in_use(), 64 * K);
    // The whole frame is in the socket before the hang-up: it is read once room comes.
    std::thread tw([&] { rw.emplace(read_frame(whole.a.get(), &budget)); });
    const Bytes ww = wire(90 * K);
    whole.send(ww);
    whole.b.reset();
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    holder.b.reset();  // the holder's frame fails and gives its room back
    th.join();
    tw.join();
    ASSERT_TRUE(rw->ok()) << rw->error().message;
    EXPECT_EQ((*rw)->size(), 90 * K);
    EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
