// The committed state: seeds, key lookups, and clones that never disturb a published state.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

#include "pelun-pos-committee/src/transition/state.hpp"

namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;
namespace att = pelun_pos_committee::attestation;
using pelun::Bytes;
using pelun::Hash32;

namespace {

// The largest 64-bit epoch, used to probe the seed lookup at the top of the epoch range.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

Hash32 filled(std::uint8_t b) {
    Hash32 h;
    h.fill(b);
    return h;
}

// Only the index, stake and pubkey are set. The pubkey's last byte is the index, so each lookup
// result names its validator.
itf::ValidatorRecord validator(std::uint32_t index) {
    itf::ValidatorRecord v;
    v.index = index;
    v.own_stake_sat = 1000;
    v.pubkey = Bytes{0x7e, 0x3a, static_cast<std::uint8_t>(index)};
    return v;
}

// Validators sit at 0 and 3, so index 1 is a gap for the missing-key checks. The two outputs total
// 120, which the clone test relies on.
tr::CommittedState sample_state() {
    tr::CommittedState s;
    s.epoch = 4;
    s.genesis_seed = filled(0x99);
    s.validators.mut().try_emplace(0, validator(0));
    s.validators.mut().try_emplace(3, validator(3));
    s.epoch_seeds.try_emplace(2, filled(0x02));
    s.fee_credits.try_emplace(0, 5);
    s.utxos.insert(tr::EutxoEntry{filled(0xa1), filled(0xb1), 50, 0});
    s.utxos.insert(tr::EutxoEntry{filled(0xa2), filled(0xb1), 70, 3});
    return s;
}

}  // namespace

// seed_for_epoch(e) returns the seed stored for e - 1 and falls back to genesis_seed when there is
// none, including at epoch 0. At kMax64 it looks at kMax64 - 2 instead.
TEST(ConsensusState, SeedForEpoch) {
    tr::CommittedState s;
    s.genesis_seed = filled(0x99);
    for (std::uint64_t e : {std::uint64_t{0}, std::uint64_t{4}, kMax64 - 2, kMax64 - 1}) {
        s.epoch_seeds.try_emplace(e, filled(static_cast<std::uint8_t>(e)));
    }
    struct Case {
        std::uint64_t epoch;
        Hash32 expected;
    };
    const Case cases[] = {
        {0, filled(0x99)},                                          // nothing before epoch 0
        {1, filled(0x00)},                                          // the seed of epoch 0
        {5, filled(0x04)},                                          // the seed stored for epoch 4
        {4, filled(0x99)},                                          // no seed for epoch 3
        {kMax64, filled(static_cast<std::uint8_t>(kMax64 - 2))},    // genesis mode looks two back
        {kMax64 - 1, filled(static_cast<std::uint8_t>(kMax64 - 2))},
    };
    // The cases at 4 and 5 show the lookup uses only the previous epoch: the seed stored at 4
    // serves epoch 5, not epoch 4.
    for (const Case& c : cases) EXPECT_EQ(s.seed_for_epoch(c.epoch), c.expected) << c.epoch;

    tr::CommittedState g;
    g.genesis_seed = filled(0x99);
    g.epoch_seeds.try_emplace(kMax64 - 1, filled(0x01));
    EXPECT_EQ(g.seed_for_epoch(kMax64), filled(0x99));  // only epoch - 2 counts in genesis mode
    // Setting the epoch to GENESIS_MODE_EPOCH must make genesis_mode report true.
    g.epoch = tr::GENESIS_MODE_EPOCH;
    EXPECT_TRUE(g.genesis_mode());
}

TEST(ConsensusState, KeyLookupOverStateAndBareMap) {
    const tr::CommittedState s = sample_state();
    const att::KeyLookup& by_state = s;
    const att::ValidatorMapKeys by_map(*s.validators);
    // The lookup through the state and the one over the bare validator map must agree. Both should
    // find index 3 and return nothing for the gap at 1 and for the largest 32-bit index.
    for (const att::KeyLookup* lookup : {&by_state, static_cast<const att::KeyLookup*>(&by_map)}) {
        auto k3 = lookup->pubkey(3);
        ASSERT_TRUE(k3.has_value());
        EXPECT_EQ(Bytes(k3->begin(), k3->end()), (Bytes{0x7e, 0x3a, 0x03}));
        EXPECT_FALSE(lookup->pubkey(1).has_value());
        EXPECT_FALSE(lookup->pubkey(std::numeric_limits<std::uint32_t>::max()).has_value());
    }
}

TEST(ConsensusState, CloneNeverDisturbsThePublishedState) {
    const tr::SharedState published = std::make_shared<const tr::CommittedState>(sample_state());
    const Hash32 root = published->compute_root();
    const std::uint64_t copies0 = tr::EUTXO_MAP_DEEP_COPIES;

    tr::CommittedState next = published->clone();
    // The clone shares the UTXO maps and tree and the copy-on-write registries.
    EXPECT_EQ(&next.utxos.maps(), &published->utxos.maps());
    EXPECT_EQ(next.utxos.tree().root(), published->utxos.tree().root());
    EXPECT_TRUE(next.validators.shares_with(published->validators));
    EXPECT_EQ(tr::EUTXO_MAP_DEEP_COPIES, copies0);

    // A new output in the clone: one deep copy of the maps, the published root unchanged.
    next.utxos.insert(tr::EutxoEntry{filled(0xa3), filled(0xb2), 90, 1});
    next.utxos.remove({filled(0xa1), 0});
    // The insert and the remove together cost a single deep copy. The first write detaches the
    // clone's maps, and later writes reuse them.
    EXPECT_EQ(tr::EUTXO_MAP_DEEP_COPIES, copies0 + 1);
    EXPECT_EQ(published->utxos.maps().entries.size(), 2u);
    EXPECT_TRUE(published->utxos.contains_key({filled(0xa1), 0}));
    EXPECT_FALSE(published->utxos.contains_key({filled(0xa3), 1}));
    // The published outputs still total 50 + 70 = 120 sat.
    EXPECT_TRUE(published->utxos.total_sat() == 120);
    EXPECT_EQ(published->compute_root(), root);
    EXPECT_NE(next.compute_root(), root);

    // Every other field of the clone is its own.
    next.validators.mut().find(3)->second.slashed = true;
    next.validators.mut().try_emplace(4, validator(4));
    next.fee_credits.insert_or_assign(0, 6);
    next.epoch_seeds.try_emplace(3, filled(0x03));
    next.epoch += 1;
    // Writing through mut() detached the clone's validator registry, so the published state keeps
    // the two unslashed validators.
    EXPECT_FALSE(next.validators.shares_with(published->validators));
    EXPECT_FALSE(published->validators->at(3).slashed);
    EXPECT_EQ(published->validators->size(), 2u);
    EXPECT_TRUE(published->fee_credits.at(0) == 5);
    EXPECT_EQ(published->epoch_seeds.size(), 1u);
    EXPECT_EQ(published->epoch, 4u);
    EXPECT_EQ(published->compute_root(), root);
    // None of these non-UTXO edits made a further UTXO deep copy.
    EXPECT_EQ(tr::EUTXO_MAP_DEEP_COPIES, copies0 + 1);

    // A second clone of the published state starts again from the shared maps.
    tr::CommittedState other = published->clone();
    // A second clone shares the published maps, not the copy the first clone made.
    EXPECT_EQ(&other.utxos.maps(), &published->utxos.maps());
    EXPECT_EQ(other.compute_root(), root);
}
