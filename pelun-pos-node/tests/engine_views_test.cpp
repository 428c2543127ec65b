// The clock helpers, the state views (rolled_to, head_id, remember_state, duty_index,
// seed_for_attestation, body_transactions), the metrics table with the store's failure hook, and
// the RPC error the mempool's bars turn into.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "pelun-pos-node/src/rpc/request.hpp"

namespace {

using namespace engine_test;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// now_ms reads the time through the Clock's replaceable wall function. A wall time one day before
// 1970 (-86,400,000 ms) comes back as 0 rather than as a wrapped unsigned value, and a positive
// time passes through unchanged in milliseconds.
TEST(EngineClock, NowMsFloorsBeforeTheEpoch) {
    eng::Clock c;
    c.wall = [] { return system_clock::time_point(milliseconds(-86'400'000)); };  // 1969-12-31
    EXPECT_EQ(eng::now_ms(c), 0u);
    c.wall = [] { return system_clock::time_point(milliseconds(5'123)); };
    EXPECT_EQ(eng::now_ms(c), 5'123u);
    // Without a Clock argument the real system clock is read, so the result can only be bounded
    // from below.
    EXPECT_GT(eng::now_ms(), 1'700'000'000'000u);  // the system clock by default
}

// wall_slot is the milliseconds since genesis divided by the slot length, floored at 0. One
// millisecond before slot 3 begins still gives 2, and any wall time before genesis, even a
// negative one, gives 0.
TEST(EngineClock, WallSlot) {
    EngineHarness h;
    h.wall_ms = static_cast<std::int64_t>(GENESIS_MS) - 1;
    EXPECT_EQ(h.engine->wall_slot(), 0u);  // before genesis
    h.wall_ms = -5;
    EXPECT_EQ(h.engine->wall_slot(), 0u);  // before 1970
    h.wall_ms = static_cast<std::int64_t>(GENESIS_MS + 3 * SLOT_MS - 1);
    EXPECT_EQ(h.engine->wall_slot(), 2u);
    h.wall_ms = static_cast<std::int64_t>(GENESIS_MS + 3 * SLOT_MS);
    EXPECT_EQ(h.engine->wall_slot(), 3u);
    // With slot_ms set to 0 the divisor becomes 1, so the result is the raw milliseconds since
    // genesis, here 3 * SLOT_MS.
    h.engine->manifest.slot_ms = 0;  // divides by 1
    EXPECT_EQ(h.engine->wall_slot(), 3 * SLOT_MS);
}

// A fresh engine's canonical chain and canonical_ids each hold only the genesis id at slot 0.
// last_sweep_epoch holds the u64 maximum, the state is at version 0 with the shared pointer
// publishing the current state, and the engine is not yet live.
TEST(EngineRecord, StartsAtGenesis) {
    EngineHarness h;
    const eng::Engine& e = *h.engine;
    const Hash32 id = h.manifest_copy.genesis_id();
    EXPECT_EQ(e.canonical, (std::vector<std::pair<std::uint64_t, Hash32>>{{0, id}}));
    EXPECT_EQ(e.canonical_ids, std::set<Hash32>{id});
    EXPECT_EQ(eng::head_id(e), id);
    EXPECT_EQ(e.genesis_validator_count, 4u);
    EXPECT_EQ(e.last_sweep_epoch, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(e.started_at, GENESIS_MS);
    EXPECT_EQ(e.state.version, 0u);
    EXPECT_EQ(e.state.shared->load(), e.state.current);
    EXPECT_FALSE(e.live);
}

// head_id is the id of the last canonical entry, and it falls back to the manifest's genesis id
// when the canonical list is empty.
TEST(EngineViews, HeadIdAndRecentStates) {
    EngineHarness h;
    h.push_canonical(3);
    EXPECT_EQ(eng::head_id(*h.engine), h.engine->canonical.back().second);
    h.engine->canonical.clear();
    EXPECT_EQ(eng::head_id(*h.engine), h.manifest_copy.genesis_id());

    auto s = h.engine->state.current;
    // Three states are remembered under ids 1, 2 and 3, but recent_states keeps only the two
    // newest, in insertion order, so id 1 is dropped.
    for (std::uint8_t i = 1; i <= 3; ++i) eng::remember_state(*h.engine, h32(i), s);
    ASSERT_EQ(h.engine->recent_states.size(), 2u);
    EXPECT_EQ(h.engine->recent_states[0].first, h32(2));
    EXPECT_EQ(h.engine->recent_states[1].first, h32(3));
}

// rolled_to(e, n) gives the head state advanced to epoch n and calls on_epoch_closed once for each
// epoch it closes. Results are cached for the current head version, so asking again for the same
// or a lower epoch closes nothing new.
TEST(EngineViews, RolledToClosesEachEpochOncePerHeadVersion) {
    EngineHarness h;
    std::vector<std::uint64_t> closed;
    h.engine->on_epoch_closed = [&](std::uint64_t e) { closed.push_back(e); };
    eng::Engine& e = *h.engine;

    // Epoch 0 is the head's own epoch, so the current state itself comes back and no epoch is
    // closed.
    EXPECT_EQ(eng::rolled_to(e, 0), e.state.current);
    EXPECT_TRUE(closed.empty());

    const auto r3 = eng::rolled_to(e, 3);
    EXPECT_EQ(closed, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(eng::rolled_to(e, 3), r3);
    EXPECT_EQ(closed.size(), 3u);
    // Epoch 2 was passed through on the way to 3, so asking for it closes nothing new.
    eng::rolled_to(e, 2);  // cached on the way
    EXPECT_EQ(closed.size(), 3u);
    // Only epochs 3 and 4 are closed, because the walk starts from the cached epoch-3 state.
    const auto r5 = eng::rolled_to(e, 5);  // from the cached epoch 3
    EXPECT_EQ(closed, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_LE(e.state.cache.size(), 4u);

    // The same states as closing the epochs with the consensus library directly.
    tr::CommittedState direct = h.genesis_state.clone();
    // After the third close (i == 2) the direct state is at epoch 3, and it must share r3's root.
    for (int i = 0; i < 5; ++i) {
        direct = direct.close_epoch();
        if (i == 2) {
            EXPECT_EQ(r3->compute_root(), direct.compute_root());
        }
    }
    EXPECT_EQ(r5->compute_root(), direct.compute_root());
    EXPECT_EQ(r5->epoch, 5u);

    // Far ahead: the cache keeps the four newest.
    eng::rolled_to(e, 12);
    // Rolling to 12 from the cached epoch 5 evicts the older entries, leaving epochs 9 through 12.
    ASSERT_EQ(e.state.cache.size(), 4u);
    EXPECT_EQ(e.state.cache.front().epoch, 9u);
    EXPECT_EQ(e.state.cache.back().epoch, 12u);

    // A head change: nothing of the old version is used, even an entry left behind on purpose.
    h.set_head(h.genesis_state.clone());
    // set_head raises the version to 1 and empties the cache.
    EXPECT_EQ(e.state.version, 1u);
    EXPECT_TRUE(e.state.cache.empty());
    // The pushed entry holds the old state r5. The roll that follows still closes epochs 0 to 2
    // and returns a different state object with r3's root, so the entry is not reused.
    e.state.cache.push_back({r5, 0, 3});
    closed.clear();
    const auto again = eng::rolled_to(e, 3);
    EXPECT_EQ(closed, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_NE(again, r5);
    EXPECT_EQ(again->compute_root(), r3->compute_root());
    EXPECT_LE(e.state.cache.size(), 4u);

    // A head in epoch 7 answers epochs up to 7 with itself.
    tr::CommittedState at7 = h.genesis_state.clone();
    // With 32 slots per epoch, slot 7 * 32 + 5 = 229 lies in epoch 7.
    at7.slot = 7 * 32 + 5;
    h.set_head(at7);
    // Targets at or below the head's epoch return the head state itself, unchanged.
    EXPECT_EQ(eng::rolled_to(e, 7), e.state.current);
    EXPECT_EQ(eng::rolled_to(e, 2), e.state.current);
}

// Builds a keystore holding the test key table's public key number `key`, claiming validator index
// `index`.
pelun_pos::keys::Keystore keystore_of(std::size_t key, std::uint32_t index) {
    pelun_pos::keys::Keystore ks;
    ks.pubkey = Keys::get().pub[key];
    ks.index = index;
    return ks;
}

// With no keystore the node only observes and has no duty. A known index is checked against the
// key stored at that index, and a mismatch there is not followed by a search by key. Only
// UNKNOWN_INDEX triggers a lookup by key, which fails for a key past the registered validators
// (Keys::VALIDATORS). Index 9 lies outside the four-validator registry.
TEST(EngineViews, DutyIndex) {
    struct Case {
        const char* name;
        std::optional<pelun_pos::keys::Keystore> keystore;
        std::optional<std::uint32_t> want;
    };
    std::vector<Case> cases;
    cases.push_back({"observer", std::nullopt, std::nullopt});
    cases.push_back({"matching key at the index", keystore_of(1, 1), 1u});
    cases.push_back({"another key at the index: no search", keystore_of(1, 2), std::nullopt});
    cases.push_back({"an index outside the registry", keystore_of(1, 9), std::nullopt});
    cases.push_back({"unknown index found by key", keystore_of(3, pelun_pos::keys::UNKNOWN_INDEX), 3u});
    cases.push_back({"unknown index, unregistered key", keystore_of(Keys::VALIDATORS, pelun_pos::keys::UNKNOWN_INDEX),
                     std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The harness takes the bound flag (false here) and the keystore under test.
        EngineHarness h(false, c.keystore);
        EXPECT_EQ(eng::duty_index(*h.engine, *h.engine->state.current), c.want);
    }
}

// seed_for_attestation(e, head, epoch) walks parents from head to the newest block whose slot lies
// before the epoch's first slot and returns that block's mix. With 32-slot epochs, epoch 3 starts
// at slot 96 and stops at b3 (slot 70), epoch 2 (slot 64) at b2, epoch 1 (slot 32) at b1, and
// epoch 0 reaches genesis and its mix. An unknown head gives nullopt.
TEST(EngineViews, SeedForAttestationWalksToTheEpochsFirstSlot) {
    for (bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "version 2" : "version 1");
        EngineHarness h(bound);
        eng::Engine& e = *h.engine;
        const Hash32 genesis = h.manifest_copy.genesis_id();
        const Hash32 mix = h.manifest_copy.genesis_mix();
        EXPECT_EQ(mix == Hash32{}, !bound);  // zero for a version-1 manifest
        // With genesis as the head there is nothing to walk past, so epoch 4 gets the manifest's
        // genesis mix.
        EXPECT_EQ(eng::seed_for_attestation(e, genesis, 4), mix);

        // genesis <- b1 (slot 5) <- b2 (slot 40) <- b3 (slot 70)
        Hash32 parent = genesis;
        std::vector<Hash32> ids;
        // Each header's parent is the id of the block before it. Ids come from BlockId::of, and
        // each block is stored in e.blocks under its id so the walk can find it.
        for (auto [slot, m] : {std::pair<std::uint64_t, std::uint8_t>{5, 0xA1}, {40, 0xA2}, {70, 0xA3}}) {
            pelun_pos_committee::header::BlockEnvelope b;
            b.header.slot = slot;
            b.header.parent = parent;
            b.header.randao_mix = h32(m);
            parent = pelun_pos_committee::header::BlockId::of(b.header);
            ids.push_back(parent);
            e.blocks.emplace(parent, b);
        }
        EXPECT_EQ(eng::seed_for_attestation(e, ids[2], 3), h32(0xA3));
        EXPECT_EQ(eng::seed_for_attestation(e, ids[2], 2), h32(0xA2));
        EXPECT_EQ(eng::seed_for_attestation(e, ids[2], 1), h32(0xA1));
        EXPECT_EQ(eng::seed_for_attestation(e, ids[2], 0), mix);
        EXPECT_EQ(eng::seed_for_attestation(e, h32(0x42), 3), std::nullopt);
        // A branch that leaves the known blocks.
        e.blocks.erase(ids[0]);
        EXPECT_EQ(eng::seed_for_attestation(e, ids[2], 1), std::nullopt);
        EXPECT_EQ(eng::seed_for_attestation(e, ids[2], 2), h32(0xA2));
    }
}

// body_transactions decodes every byte string, and one bad entry fails the whole list. The error
// names the first failure in order: the 0x07 tag comes before the empty entry, so only its message
// appears. An empty entry on its own reads as truncated.
TEST(EngineViews, BodyTransactionsFailAsAWhole) {
    const auto a = wrap(tr::Withdraw{1});
    const auto b = wrap(tr::Exit{2});
    auto ok = eng::body_transactions({a.canonical_bytes(), b.canonical_bytes()});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::vector<tr::PosTransaction>{a, b}));

    auto bad = eng::body_transactions({a.canonical_bytes(), Bytes{0x07}, Bytes{}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "undecodable transaction in block body: unknown transaction tag 0x07");
    auto empty = eng::body_transactions({Bytes{}});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "undecodable transaction in block body: transaction truncated");
}

TEST(EngineMetrics, TableAndReadings) {
    using pelun_pos::metrics::NODE;
    // slots() lists 33 metric slots in fixed positions. Position 1 is the store append-failure
    // counter, which the next test drives through the hook.
    const auto slots = NODE.slots();
    EXPECT_EQ(slots.size(), 33u);
    EXPECT_EQ(slots[1], &NODE.store_append_failures_total);
    EXPECT_EQ(slots[24], &NODE.genesis_unix);
    EXPECT_EQ(slots[25], &NODE.slot_secs);
    EXPECT_EQ(slots[32], &NODE.net_shed_transactions_total);

    // raise saturates: starting from max - 1, two raises stop at max instead of wrapping to 0.
    pelun_pos::metrics::Slot c{std::numeric_limits<std::uint64_t>::max() - 1};
    pelun_pos::metrics::raise(c);
    pelun_pos::metrics::raise(c);
    EXPECT_EQ(c.load(), std::numeric_limits<std::uint64_t>::max());

    const auto before = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch());
    // now_unix is in whole seconds, so it can be no earlier than the seconds read just before it.
    EXPECT_GE(pelun_pos::metrics::now_unix(), static_cast<std::uint64_t>(before.count()));
    TempDir d;
    // A missing directory gives 0. So does a path with an embedded NUL ("/tmp\0x", 6 characters),
    // rather than the free space of the "/tmp" prefix.
    EXPECT_GT(pelun_pos::metrics::fs_free_bytes(d.path), 0u);
    EXPECT_EQ(pelun_pos::metrics::fs_free_bytes(d.path + "/missing/dir"), 0u);
    EXPECT_EQ(pelun_pos::metrics::fs_free_bytes(std::string("/tmp\0x", 6)), 0u);
}

// The engine installs the store's append-failure hook; a failed append raises slot 1.
TEST(EngineMetrics, StoreAppendFailureRaisesSlotOne) {
    EngineHarness h;
    auto hook = pelun_pos::store::append_failure_hook();
    ASSERT_NE(hook, nullptr);
    // The counter is process-wide, so the check compares against the value read just before the
    // call, not against zero.
    const auto before = pelun_pos::metrics::NODE.store_append_failures_total.load();
    hook();
    EXPECT_EQ(pelun_pos::metrics::NODE.store_append_failures_total.load(), before + 1);
}

TEST(EngineRpcTypes, RetryableRefusal) {
    // tx_refused_retryable keeps the message as given and adds a JSON data object marking the
    // refusal retryable, with the slot it is barred until.
    const auto e = pelun_pos::rpc::RpcError::tx_refused_retryable("barred until slot 42", 42);
    EXPECT_EQ(e.code, -32009);
    EXPECT_EQ(e.message, "barred until slot 42");
    ASSERT_TRUE(e.data.has_value());
    EXPECT_EQ(e.data->to_string(), R"({"retryable":true,"until_slot":42})");
}

}  // namespace
