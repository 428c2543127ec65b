// The multi-producer queue: values from other threads reach a receiver waiting on the io thread,
// in each sender's order, and the queue closes when the last sender goes.
#include <gtest/gtest.h>

#include <optional>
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
        ts.emplace_back([t, s = tx]() mutable {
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

// A sender that outlives the receiver and its io_context: sending and dropping it afterwards touch
// neither (the engine's handle may outlive the peer-to-peer thread).
TEST(Mpsc, SendersOutliveTheReceiverAndItsIoContext) {
    std::optional<MpscSender<int>> kept;
    {
        asio::io_context io;
        auto [tx, rx] = make_mpsc<int>(io.get_executor());
        kept.emplace(tx);
        bool woke_closed = false;
        asio::co_spawn(io, [&woke_closed, rx = std::move(rx)]() mutable -> Task<void> {
            auto v = co_await rx.recv();
            EXPECT_EQ(v, 7);
            (void)rx.try_recv();
            woke_closed = true;
        }, asio::detached);
        EXPECT_TRUE(tx.send(7));
        io.run();  // the receiver takes 7 and is dropped with its coroutine
        EXPECT_TRUE(woke_closed);
    }
    EXPECT_FALSE(kept->send(8));
    kept.reset();  // the last sender: nothing is posted to the io_context that is gone
}

// A receiver dropped while its recv() is suspended: the suspended frame wakes to "closed" when the
// io_context runs again, and later sends are refused.
TEST(Mpsc, ReceiverDroppedWhileWaiting) {
    asio::io_context io;
    auto [tx, rx] = make_mpsc<int>(io.get_executor());
    auto holder = std::make_unique<MpscReceiver<int>>(std::move(rx));
    std::optional<std::optional<int>> got;
    asio::co_spawn(io, [&]() -> Task<void> { got = co_await holder->recv(); }, asio::detached);
    io.poll();  // suspended: nothing queued, a sender alive
    EXPECT_FALSE(got.has_value());
    holder.reset();
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(tx.send(1));
}
