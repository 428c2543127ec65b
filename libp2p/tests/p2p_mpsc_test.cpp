// The multi-producer queue: values from other threads reach a receiver waiting on the io thread,
// in each sender's order, and the queue closes when the last sender goes.
#include <gtest/gtest.h>

#include <thread>

#include "libp2p/src/mpsc.hpp"

using namespace libp2p;

TEST(Mpsc, ManyThreadsThenClose) {
    asio::io_context io;
    auto [tx, rx] = make_mpsc<std::pair<int, int>>(io.get_executor());
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<int> last(kThreads, -1);
    int received = 0;
    bool closed = false, in_order = true;
    asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> Task<void> {
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) break;
            in_order &= v->second == last[v->first] + 1;
            last[v->first] = v->second;
            ++received;
        }
        closed = true;
    }, asio::detached);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t, s = tx] mutable {
            for (int i = 0; i < kEach; ++i) s.send({t, i});
        });
    { auto drop = std::move(tx); }
    std::thread runner([&] { io.run(); });
    for (auto& t : ts) t.join();
    runner.join();  // run() returns once the receiver has seen the close
    EXPECT_TRUE(closed);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, kThreads * kEach);
}

TEST(Mpsc, SendAfterTheReceiverIsGone) {
    asio::io_context io;
    auto [tx, rx] = make_mpsc<int>(io.get_executor());
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_FALSE(rx.try_recv().has_value());
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
}
