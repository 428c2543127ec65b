// Reading mesh frames from a socket: the deadline arithmetic of read_exact_until and the length
// checks of read_frame, over socket pairs.
#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_EQ(*one, Bytes{4});
    ASSERT_TRUE(eight.ok()) << eight.error().message;
    EXPECT_TRUE(*eight == big);
}

}  // namespace
