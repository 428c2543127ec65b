// Sixteen producers against one slow engine: every event is delivered or shed (never lost or
// counted twice), the budget returns to zero, and the shed counters agree with what the producers
// saw. Directly through send_to_engine, with try_reserve in the producers, and through the forwarder.
// Also built and run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pelun-pos-node/src/net/budget.hpp"
#include "pelun-pos-node/tests/net_test_util.hpp"

namespace pelun_pos::net {
namespace {

using InboxEvent = std::variant<NetEvent, std::string>;
using Counts = std::array<std::uint64_t, EVENT_KINDS>;

constexpr int PRODUCERS = 16;
constexpr int EVENTS_PER_PRODUCER = 1200;
constexpr std::uint64_t TOTAL_EVENTS = std::uint64_t{PRODUCERS} * EVENTS_PER_PRODUCER;

std::size_t idx(EventKind k) { return static_cast<std::size_t>(k); }

// Events to copy from: every kind, payloads from about 130 bytes to 48 KiB (so the byte levels of
// transactions and attestations are reached now and then, besides the event limit).
struct Pool {
    explicit Pool(std::uint64_t seed) {
        testing::Gen g(seed);
        for (EventKind k : {EventKind::Block, EventKind::Attestation, EventKind::Transaction}) {
            for (int i = 0; i < 24; ++i) {
                const std::size_t cap = std::size_t(1) << (7 + g.below(10));  // 128 B .. 64 KiB
                events[idx(k)].push_back(g.event(k, std::min<std::size_t>(cap, 48 * 1024)));
            }
        }
    }
    std::array<std::vector<NetEvent>, EVENT_KINDS> events;
};

std::uint64_t fresh_seed() {
    const std::uint64_t s = std::random_device{}();
    std::printf("seed %llu\n", static_cast<unsigned long long>(s));
    return s;
}

// The engine's side: takes events, releases each one's reservation, counts them by kind. It holds
// back at first until every kind has been shed (or the producers are done), then takes events with
// a pause now and then, so the budget keeps filling up.
class SlowEngine {
public:
    SlowEngine(Receiver<InboxEvent> rx, std::shared_ptr<QueueBudget> b, const std::atomic<int>& producers_left)
        : rx_(std::move(rx)), budget_(std::move(b)), left_(producers_left) {}

    void run() {
        // Take nothing until every kind has been shed once, or until every event made has met the
        // budget (held in the inbox or shed): through the forwarder, the producers are done long
        // before the forwarder has reserved their events.
        const auto all_shed = [&] {
            return budget_->shed_blocks.load() > 0 && budget_->shed_attestations.load() > 0 &&
                   budget_->shed_transactions.load() > 0;
        };
        const auto all_met = [&] {
            const std::uint64_t met = budget_->in_flight.load() + budget_->shed_blocks.load() +
                                      budget_->shed_attestations.load() + budget_->shed_transactions.load();
            return left_.load() == 0 && met >= TOTAL_EVENTS;
        };
        while (!all_shed() && !all_met()) std::this_thread::yield();
        std::uint64_t taken = 0;
        for (;;) {
            auto ev = rx_.recv();
            if (!ev) return;  // every sender gone
            const NetEvent& n = std::get<NetEvent>(*ev);
            budget_->release(queued_bytes(n));
            ++delivered[idx(n.kind())];
            if (++taken % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    Counts delivered{};

private:
    Receiver<InboxEvent> rx_;
    std::shared_ptr<QueueBudget> budget_;
    const std::atomic<int>& left_;
};

enum class Road { SendToEngine, OwnReservation, Forwarder };

void stress(Road road) {
    const std::uint64_t seed = fresh_seed();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const Pool pool(seed);
    auto budget = QueueBudget::create();
    auto [inbox, inbox_rx] = unbounded<InboxEvent>();
    auto [events, events_rx] = unbounded<NetEvent>();
    std::atomic<int> producers_left{PRODUCERS};
    SlowEngine engine(std::move(inbox_rx), budget, producers_left);
    std::thread engine_thread([&] { engine.run(); });
    if (road == Road::Forwarder) start_forwarder(std::move(events_rx), inbox, budget);

    std::vector<Counts> produced(PRODUCERS), refused(PRODUCERS);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p, my_inbox = inbox, my_events = events] {
            struct Done {
                std::atomic<int>& left;
                ~Done() { left.fetch_sub(1); }
            } done{producers_left};
            std::mt19937_64 rng(seed + static_cast<std::uint64_t>(p) + 1);
            for (int i = 0; i < EVENTS_PER_PRODUCER; ++i) {
                const auto& from = pool.events[rng() % EVENT_KINDS];
                NetEvent ev = from[rng() % from.size()];
                const std::size_t k = idx(ev.kind());
                ++produced[p][k];
                switch (road) {
                    case Road::SendToEngine:
                        ASSERT_TRUE(send_to_engine(my_inbox, *budget, std::move(ev)));
                        break;
                    case Road::OwnReservation:
                        if (!budget->try_reserve(ev)) {
                            ++refused[p][k];
                            break;
                        }
                        ASSERT_TRUE(my_inbox.send(InboxEvent(std::move(ev))));
                        break;
                    case Road::Forwarder:
                        ASSERT_TRUE(my_events.send(std::move(ev)));
                        break;
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    // Only the engine's receiver is left holding a channel once these go (the forwarder ends when
    // its event channel has no sender left, and drops its inbox sender).
    { auto gone = std::move(events); }
    { auto gone = std::move(inbox); }
    engine_thread.join();

    const Counts shed{budget->shed_blocks.load(), budget->shed_attestations.load(), budget->shed_transactions.load()};
    EXPECT_EQ(budget->in_flight.load(), 0u);
    EXPECT_EQ(budget->bytes.load(), 0u);
    for (std::size_t k = 0; k < EVENT_KINDS; ++k) {
        SCOPED_TRACE(::testing::Message() << "kind " << k);
        std::uint64_t made = 0, refusals = 0;
        for (int p = 0; p < PRODUCERS; ++p) {
            made += produced[p][k];
            refusals += refused[p][k];
        }
        EXPECT_GT(shed[k], 0u) << "the engine was not slow enough for this kind to be shed";
        EXPECT_GT(engine.delivered[k], 0u);
        EXPECT_EQ(engine.delivered[k] + shed[k], made);
        if (road == Road::OwnReservation) {
            EXPECT_EQ(refusals, shed[k]);
        }
    }
}

TEST(NetStress, SixteenProducersThroughSendToEngine) { stress(Road::SendToEngine); }
TEST(NetStress, SixteenProducersReservingThemselves) { stress(Road::OwnReservation); }
TEST(NetStress, SixteenProducersThroughTheForwarder) { stress(Road::Forwarder); }

}  // namespace
}  // namespace pelun_pos::net
