// The blocking channels: disconnection both ways, time-outs, the one-shot reply, the bounded queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/net/mesh.hpp"

namespace pelun_pos::net {
namespace {

using namespace std::chrono_literals;

TEST(NetChannel, DeliversInOrderAndDrainsWithoutWaiting) {
    auto [tx, rx] = unbounded<int>();
    // A copied sender feeds the same queue, and values from both copies arrive in send order.
    auto tx2 = tx;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
    ASSERT_TRUE(tx2.send(5));
    for (int i = 0; i <= 5; ++i) {
        auto v = rx.try_recv();
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, i);
    }
    // On an empty queue try_recv answers Empty at once, and recv_timeout answers Timeout after its
    // wait.
    auto none = rx.try_recv();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), RecvError::Empty);
    auto late = rx.recv_timeout(1ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), RecvError::Timeout);
}

TEST(NetChannel, NoSenderLeftOnlyAfterEveryCloneIsGoneAndQueueDrained) {
    auto [tx, rx] = unbounded<std::string>();
    // A copy of the sender outlives the moved-from original, so the channel stays connected.
    auto clone = std::make_optional(tx);
    { auto moved = std::move(tx); ASSERT_TRUE(moved.send("last words")); }
    // The clone still exists and a value is queued, so senders_gone is false.
    EXPECT_FALSE(rx.senders_gone());
    EXPECT_EQ(rx.try_recv().value(), "last words");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    clone.reset();
    // Dropping the last copy flips senders_gone.
    EXPECT_TRUE(rx.senders_gone());
    // Once no sender is left and the queue is empty, every receive form answers Disconnected
    // without waiting, even with an hour's time-out.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(1h).error(), RecvError::Disconnected);
}

TEST(NetChannel, WaitingReceiverWakesWhenTheLastSenderDrops) {
    auto [tx, rx] = unbounded<int>();
    auto holder = std::make_unique<Sender<int>>(std::move(tx));
    std::thread dropper([&] {
        // The receiver may or may not be waiting yet; either way it must see the disconnection.
        holder.reset();
    });
    // A long time-out: the answer must come from the drop, not the clock.
    auto r = rx.recv_timeout(std::chrono::hours(24));
    dropper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RecvError::Disconnected);

    auto [tx2, rx2] = unbounded<int>();
    auto holder2 = std::make_unique<Sender<int>>(std::move(tx2));
    std::thread dropper2([&] { holder2.reset(); });
    // The same race with recv, which has no time-out at all.
    auto r2 = rx2.recv();
    dropper2.join();
    EXPECT_EQ(r2.error(), RecvError::Disconnected);
}

TEST(NetChannel, SendAfterReceiverIsGoneGivesTheValueBack) {
    auto [tx, rx] = unbounded<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.receiver_alive());
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    // A refused value is returned inside the error, so a move-only payload stays with the caller.
    auto r = tx.send(std::make_unique<int>(42));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().value);
    EXPECT_EQ(*r.error().value, 42);
}

TEST(NetChannel, TimeoutIsHonouredAtNanosecondScale) {
    auto [tx, rx] = unbounded<int>();
    // Zero, one-nanosecond and negative time-outs on an empty queue answer Timeout instead of
    // blocking.
    EXPECT_EQ(rx.recv_timeout(0ns).error(), RecvError::Timeout);
    EXPECT_EQ(rx.recv_timeout(1ns).error(), RecvError::Timeout);
    EXPECT_EQ(rx.recv_timeout(-5ns).error(), RecvError::Timeout);
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv_timeout(0ns).value(), 7);  // a queued value is taken without waiting
    // The largest time-out does not overflow the deadline.
    std::thread later([t = tx] { (void)t.send(8); });
    EXPECT_EQ(rx.recv_timeout(std::chrono::nanoseconds::max()).value(), 8);
    later.join();
}

TEST(NetChannel, ValueSentFromAnotherThreadWakesTheWaiter) {
    auto [tx, rx] = unbounded<int>();
    // The producer owns the only sender, so when its thread ends the channel disconnects.
    std::thread producer([t = std::move(tx)] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.send(i));
    });
    for (int i = 0; i < 1000; ++i) {
        auto v = rx.recv();
        ASSERT_TRUE(v);
        ASSERT_EQ(*v, i);
    }
    producer.join();
    // With the producer joined and all 1000 values taken, the receiver sees the disconnection.
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(NetReply, OutcomeDropAndTimeoutAreTold) {
    {
        // A reply channel carries at most one outcome, from one sender to one waiter.
        auto [tx, rx] = reply_channel<std::string>();
        std::thread replier([t = std::move(tx)]() mutable { EXPECT_TRUE(t.send("done")); });
        EXPECT_EQ(rx.recv_timeout(std::chrono::hours(1)).value(), "done");
        replier.join();
        // One outcome only: afterwards the channel reports its sender gone.
        EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    }
    {
        auto [tx, rx] = reply_channel<std::string>();
        // Before any outcome, waiting times out, and a sender dropped without replying then shows
        // as Disconnected.
        EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Timeout);
        std::thread dropper([t = std::move(tx)]() mutable { auto gone = std::move(t); });
        EXPECT_EQ(rx.recv_timeout(std::chrono::hours(1)).error(), RecvError::Disconnected);
        dropper.join();
    }
    {
        auto [tx, rx] = reply_channel<int>();
        { auto waiter_gone = std::move(rx); }
        // Replying after the waiter is gone is refused.
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = reply_channel<int>();
        EXPECT_TRUE(tx.send(1));
        EXPECT_FALSE(tx.send(2));  // a second outcome is refused
        EXPECT_EQ(rx.recv().value(), 1);
        // After its one value, the channel reports Disconnected even though tx is still in scope.
        EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    }
}

TEST(NetFrameQueue, RefusesThe257thFrameAsFullAndTellsReceiverGone) {
    // A frame queue holds at most 256 frames.
    auto [tx, rx] = frame_queue();
    // Each frame is one byte holding its index.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.try_send(Bytes{static_cast<std::uint8_t>(i)})) << i;
    auto full = tx.try_send(Bytes{0xAA, 0xBB});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, TrySendError<Bytes>::Full);
    // A Full refusal hands back the frame unchanged.
    EXPECT_EQ(full.error().value, (Bytes{0xAA, 0xBB}));

    // Taking one frame makes room for exactly one more.
    EXPECT_EQ(rx.recv_timeout(0ns).value(), Bytes{0});
    EXPECT_TRUE(tx.try_send(Bytes{1, 2}));
    // The slot freed by the receive is taken again, so the queue is full once more.
    EXPECT_EQ(tx.try_send(Bytes{3}).error().kind, TrySendError<Bytes>::Full);

    { auto consumer_gone = std::move(rx); }
    auto gone = tx.try_send(Bytes{9});
    ASSERT_FALSE(gone);
    // Once the receiver is gone, the refusal is Disconnected rather than Full.
    EXPECT_EQ(gone.error().kind, TrySendError<Bytes>::Disconnected);
}

TEST(NetFrameQueue, ReceiverSeesSenderGoneAfterDrainingAndTimesOutBefore) {
    auto [tx, rx] = frame_queue();
    // A 100-microsecond wait on an empty queue answers Timeout.
    EXPECT_EQ(rx.recv_timeout(100us).error(), RecvError::Timeout);
    ASSERT_TRUE(tx.try_send(Bytes{5}));
    { auto gone = std::move(tx); }
    // A frame queued before the sender dropped is still delivered, and only after it does the
    // receiver see Disconnected.
    EXPECT_EQ(rx.recv_timeout(1h).value(), Bytes{5});
    EXPECT_EQ(rx.recv_timeout(1h).error(), RecvError::Disconnected);
}

TEST(NetSharedValues, HeadSlotIsSharedByEveryHolder) {
    HeadSlot head = make_shared_u64();
    // Copying a HeadSlot shares the one value rather than taking a snapshot, so a store through
    // one handle is seen by a load through another.
    HeadSlot reader = head;
    EXPECT_EQ(reader->load(), 0u);
    head->store(258);
    EXPECT_EQ(reader->load(), 258u);
}

}  // namespace
}  // namespace pelun_pos::net
