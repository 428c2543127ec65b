// The loop against producer threads: events reserved and sent concurrently (as the forwarder and
// the mesh readers do) are all given back to the queue budget, whatever the batches were.
#include <gtest/gtest.h>

#include <thread>

#include "engine_loop_harness.hpp"

namespace engine_test {
namespace {

using pelun_pos::net::NetEvent;

TEST(EngineLoopBudget, ProducersAgainstTheLoopLeaveNothingReserved) {
    SimClock clock(GENESIS_MS + 3);
    LoopNode node(clock, std::nullopt);
    constexpr std::size_t PRODUCERS = 3;
    constexpr std::size_t EACH = 300;
    std::atomic<std::size_t> sent{0};
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (std::size_t i = 0; i < EACH; ++i) {
                Attestation a;
                a.data.slot = 100'000 + p * EACH + i;  // far ahead: ignored before the pool
                a.signature = Bytes(8 + i % 5, 1);
                if (pelun_pos::net::send_to_engine(*node.inbox, *node.budget, NetEvent{NetEvent::Attestation{a, std::nullopt}})) {
                    sent.fetch_add(1);
                }
            }
        });
    }
    // The loop runs until every event was taken: the last producer's end closes the inbox.
    std::thread closer([&] {
        for (auto& t : producers) t.join();
        node.inbox.reset();
    });
    std::size_t batches = 0;
    node.on_receive = [&] { ++batches; };
    auto r = node.run(std::nullopt, clock.join());
    closer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "network channel closed");
    EXPECT_EQ(sent.load(), PRODUCERS * EACH);
    EXPECT_EQ(node.budget->in_flight.load(), 0u);
    EXPECT_EQ(node.budget->bytes.load(), 0u);
    EXPECT_GT(batches, 0u);
}

}  // namespace
}  // namespace engine_test
