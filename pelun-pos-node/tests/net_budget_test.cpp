// The queue budget's admission and release rules, send_to_engine's three answers, and when the
// forwarder thread ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/net/budget.hpp"

namespace pelun_pos::net {
namespace {

using namespace std::chrono_literals;
using pelun_pos_committee::transition::Exit;
using pelun_pos_committee::transition::PosTransaction;

// The inbox's event type as far as these tests need it: a network event or something else.
using InboxEvent = std::variant<NetEvent, std::string>;

// Events whose payload encodings have the given length. An attestation is 128 bytes plus its
// signature; an envelope with an empty body 316 bytes plus its signature.
NetEvent attestation_of(std::uint64_t len) {
    codec::Attestation a;
    // The signature fills the rest, so len 138 gives a 10-byte signature, and len must be at least
    // 128.
    a.signature.assign(len - 128, 0xA7);
    NetEvent ev{NetEvent::Attestation{std::move(a), std::nullopt}};
    // queued_bytes must equal the intended length, because the admission rows do their byte
    // arithmetic with it.
    EXPECT_EQ(queued_bytes(ev), len);
    return ev;
}
NetEvent block_of(std::uint64_t len) {
    codec::BlockEnvelope e;
    e.signature.assign(len - 316, 0xB1);
    Bytes enc = codec::encode_envelope(e);
    // For blocks the envelope's encoded size is checked here, and the rows compare it with
    // queued_bytes later.
    EXPECT_EQ(enc.size(), len);
    return NetEvent{NetEvent::Block{std::move(e), std::nullopt}};
}
// An exit: the tag and a u32, 5 bytes.
NetEvent small_transaction() {
    PosTransaction t;
    t.v = Exit{7};
    EXPECT_EQ(t.canonical_bytes().size(), 5u);
    return NetEvent{NetEvent::Transaction(std::move(t))};
}

TEST(NetBudget, StartsEmptyWithTheFixedLimits) {
    // A fresh budget holds nothing, and its limits are fixed at creation.
    auto b = QueueBudget::create();
    EXPECT_EQ(b->in_flight.load(), 0u);
    EXPECT_EQ(b->bytes.load(), 0u);
    EXPECT_EQ(b->max_events.load(), 4096u);
    EXPECT_EQ(b->max_bytes.load(), 67108864u);
    EXPECT_EQ(b->shed_blocks.load() + b->shed_attestations.load() + b->shed_transactions.load(), 0u);
    // Each kind has its own byte ceiling: blocks may use all 64 MiB (67108864), attestations three
    // quarters (50331648) and transactions half (33554432).
    EXPECT_EQ(b->ceiling(EventKind::Block), 67108864u);
    EXPECT_EQ(b->ceiling(EventKind::Attestation), 50331648u);
    EXPECT_EQ(b->ceiling(EventKind::Transaction), 33554432u);
}

TEST(NetBudget, AdmissionEdgesAsOneTable) {
    const std::uint64_t att_ceiling = 50331648, tx_ceiling = 33554432, max = 67108864;
    const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        const char* name;
        std::uint64_t in_flight, bytes;
        std::function<NetEvent()> event;
        bool admitted;
    };
    // The rows encode the admission rule: fewer than 4096 events may be in flight, and bytes plus
    // the event's size must not exceed the kind's ceiling. For example, tx_ceiling + 16777216 =
    // 50331648 is exactly the attestation ceiling, so that attestation is admitted, and one byte
    // more is shed.
    const Row rows[] = {
        {"4096 held: block shed", 4096, 0, [] { return block_of(1000); }, false},
        {"4096 held: attestation shed", 4096, 0, [] { return attestation_of(138); }, false},
        {"4096 held: transaction shed", 4096, 0, [] { return small_transaction(); }, false},
        {"4095 held: block admitted", 4095, 0, [] { return block_of(1000); }, true},
        // 138 bytes under the attestation level (an attestation is at least 128 bytes long).
        {"attestation reaching its level exactly", 7, att_ceiling - 138, [] { return attestation_of(138); }, true},
        {"attestation one byte over its level", 7, att_ceiling - 138, [] { return attestation_of(139); }, false},
        {"block still fits there", 7, att_ceiling - 138, [] { return block_of(1000); }, true},
        {"transactions shed at 32 MiB", 3, tx_ceiling, [] { return small_transaction(); }, false},
        {"transaction reaching its level exactly", 3, tx_ceiling - 5, [] { return small_transaction(); }, true},
        {"16 MiB attestation fits over 32 MiB", 3, tx_ceiling, [] { return attestation_of(16777216); }, true},
        {"16 MiB + 1 attestation does not", 3, tx_ceiling, [] { return attestation_of(16777217); }, false},
        {"block reaching 64 MiB exactly", 1, max - 1000, [] { return block_of(1000); }, true},
        {"block one byte over 64 MiB", 1, max - 1000, [] { return block_of(1001); }, false},
        {"bytes that would wrap", 1, u64max - 10, [] { return block_of(1000); }, false},
    };
    // SCOPED_TRACE tags every expectation in this pass with the row's name, and each row starts
    // from its own budget.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto b = QueueBudget::create();
        b->in_flight.store(r.in_flight);
        b->bytes.store(r.bytes);
        const NetEvent ev = r.event();
        // The size is taken before try_reserve so the expected byte count can be checked
        // afterwards.
        const std::uint64_t n = queued_bytes(ev);
        // Admission adds one event and n bytes. A shed changes neither and bumps only the counter
        // of the event's kind. In the wrap row, u64max − 10 + 1000 would overflow, and the event
        // is refused with bytes left unchanged.
        EXPECT_EQ(b->try_reserve(ev), r.admitted);
        EXPECT_EQ(b->in_flight.load(), r.in_flight + (r.admitted ? 1 : 0));
        EXPECT_EQ(b->bytes.load(), r.bytes + (r.admitted ? n : 0));
        const std::uint64_t shed = r.admitted ? 0 : 1;
        EXPECT_EQ(b->shed_blocks.load(), ev.kind() == EventKind::Block ? shed : 0);
        EXPECT_EQ(b->shed_attestations.load(), ev.kind() == EventKind::Attestation ? shed : 0);
        EXPECT_EQ(b->shed_transactions.load(), ev.kind() == EventKind::Transaction ? shed : 0);
    }
}

TEST(NetBudget, ReleaseStopsAtZero) {
    struct Row {
        std::uint64_t in_flight, bytes, release, want_in_flight, want_bytes;
    };
    // release takes away one event and the given bytes, each stopping at zero on its own instead
    // of wrapping.
    const Row rows[] = {
        {0, 0, 100, 0, 0},        // nothing held
        {3, 100, 500, 2, 0},      // more bytes than counted
        {0, 700, 200, 0, 500},    // no event counted, bytes still fall
        {5, 1000, 1000, 4, 0},
        {1, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        auto b = QueueBudget::create();
        b->in_flight.store(r.in_flight);
        b->bytes.store(r.bytes);
        b->release(r.release);
        EXPECT_EQ(b->in_flight.load(), r.want_in_flight);
        EXPECT_EQ(b->bytes.load(), r.want_bytes);
    }
    auto b = QueueBudget::create();
    // release(ev) must give back exactly what try_reserve(ev) took, leaving the budget at zero.
    const NetEvent ev = attestation_of(300);
    ASSERT_TRUE(b->try_reserve(ev));
    b->release(ev);
    EXPECT_EQ(b->in_flight.load(), 0u);
    EXPECT_EQ(b->bytes.load(), 0u);
}

TEST(NetBudget, SendToEngineDeliversShedsOrStops) {
    auto b = QueueBudget::create();
    auto [tx, rx] = unbounded<InboxEvent>();

    // Delivery returns true and keeps the reservation, so the budget still counts the event until
    // its consumer releases it.
    EXPECT_TRUE(send_to_engine(tx, *b, attestation_of(200)));
    EXPECT_EQ(b->in_flight.load(), 1u);
    EXPECT_EQ(b->bytes.load(), 200u);
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->index(), 0u);
    EXPECT_EQ(queued_bytes(std::get<NetEvent>(*got)), 200u);

    // Shed: the caller goes on, nothing reaches the inbox.
    b->in_flight.store(4096);
    // A shed also returns true, so the caller keeps going.
    EXPECT_TRUE(send_to_engine(tx, *b, small_transaction()));
    EXPECT_EQ(b->shed_transactions.load(), 1u);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    // Bringing in_flight back to 1 lets the next send be admitted, so it reaches the dead inbox
    // instead of being shed.
    b->in_flight.store(1);

    // The inbox gone: stop, and the reservation is given back.
    { auto gone = std::move(rx); }
    // Only a gone inbox gives false. The 1 event and 5000 bytes reserved for the block are undone,
    // and the loss is not counted as a shed.
    EXPECT_FALSE(send_to_engine(tx, *b, block_of(5000)));
    EXPECT_EQ(b->in_flight.load(), 1u);
    EXPECT_EQ(b->bytes.load(), 200u);
    EXPECT_EQ(b->shed_blocks.load(), 0u);
}

TEST(NetForwarder, EndsWhenTheLastEventSenderIsGone) {
    auto b = QueueBudget::create();
    auto [inbox, inbox_rx] = unbounded<InboxEvent>();
    auto [events, events_rx] = unbounded<NetEvent>();
    // The forwarder takes the event receiver and an inbox sender, and shares b with the test.
    start_forwarder(std::move(events_rx), std::move(inbox), b);
    // A second sender copy keeps the event channel open after events is dropped.
    auto second = std::make_optional(events);

    ASSERT_TRUE(events.send(attestation_of(130)));
    // The forwarder reserved the event before passing it on, so the test, acting as consumer,
    // releases it after taking it.
    auto got = inbox_rx.recv_timeout(std::chrono::minutes(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(b->in_flight.load(), 1u);
    b->release(std::get<NetEvent>(*got));

    { auto gone = std::move(events); }
    ASSERT_TRUE(second->send(small_transaction()));  // one sender is still there
    got = inbox_rx.recv_timeout(std::chrono::minutes(5));
    ASSERT_TRUE(got);
    b->release(std::get<NetEvent>(*got));
    // The last event sender is gone, so the forwarder's receive sees the disconnection and it
    // ends.
    second.reset();
    // The forwarder held the only other inbox sender: its end shows as the inbox's disconnection.
    EXPECT_EQ(inbox_rx.recv_timeout(std::chrono::minutes(5)).error(), RecvError::Disconnected);
    // Every event was released by the test, so the budget is back at zero.
    EXPECT_EQ(b->in_flight.load(), 0u);
    EXPECT_EQ(b->bytes.load(), 0u);
}

TEST(NetForwarder, GivesBackTheEventInHandWhenTheInboxIsGone) {
    auto b = QueueBudget::create();
    auto [inbox, inbox_rx] = unbounded<InboxEvent>();
    auto [events, events_rx] = unbounded<NetEvent>();
    { auto gone = std::move(inbox_rx); }
    // The inbox receiver is already gone when the forwarder starts.
    start_forwarder(std::move(events_rx), std::move(inbox), b);
    // The forwarder reserves this block, fails to deliver it, gives the reservation back and ends.
    ASSERT_TRUE(events.send(block_of(4000)));
    // The forwarder drops its receiving end when it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (events.receiver_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(events.receiver_alive());
    // With the forwarder's receiver gone, a further send is refused.
    EXPECT_FALSE(events.send(block_of(400)));
    // Nothing stays reserved, and the failed delivery is not counted as a shed.
    EXPECT_EQ(b->in_flight.load(), 0u);
    EXPECT_EQ(b->bytes.load(), 0u);
    EXPECT_EQ(b->shed_blocks.load(), 0u);
}

}  // namespace
}  // namespace pelun_pos::net
