// The opening state built from a manifest: outputs and their ids, registry, cohort, finality,
// the supply guard and the four failures.
#include <gtest/gtest.h>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/tests/genesis_test_util.hpp"

namespace {

using namespace pelun_pos::genesis;
using genesis_test::Bytes;
using pelun_pos_committee::transition::EutxoSet;
using pelun_pos_committee::transition::OutPoint;

constexpr u128 ISSUED = 5'714'640'000'000'000'000ull;
constexpr u128 OFFSET = 160'000'000'000'000ull;

Hash32 filled(std::uint8_t v) {
    Hash32 h;
    h.fill(v);
    return h;
}

// The allocation output id from its 77-byte preimage, assembled here.
Hash32 alloc_id(std::uint8_t kind, const Hash32& script, u128 amount, std::uint64_t nonce) {
    genesis_test::W w;
    w.raw(std::string_view("PLUN4:genesis-alloc")).u8(0).u8(kind).raw(Bytes(script.begin(), script.end()));
    w.u128v(amount).u64(nonce);
    EXPECT_EQ(w.b.size(), 77u);
    return pelun_crypto::sha3_256(w.b);
}

ManifestValidator validator(std::uint32_t index, u128 stake, std::uint8_t seed) {
    ManifestValidator v;
    v.index = index;
    v.stake_sat = stake;
    v.randao_commitment = filled(seed);
    v.pubkey = genesis_test::hybrid_pubkey(seed);
    v.withdrawal_credentials = Bytes{seed};
    v.commission_bps = 100;
    return v;
}

Manifest base() {
    Manifest m;
    m.slot_ms = 6000;
    m.genesis_time_ms = 1000;
    return m;
}

TEST(GenesisState, EmptyManifest) {
    const Manifest m = base();
    const Hash32 anchor = filled(0x42);
    auto s = m.state_anchored_at(anchor);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_TRUE(s->validators->empty());
    EXPECT_TRUE(s->utxos.maps().entries.empty());
    EXPECT_EQ(s->utxos.tree().root_hash(), pelun_pos_committee::state_root::Smt().root_hash());
    EXPECT_EQ(s->utxos.total_sat(), u128(0));
    EXPECT_TRUE(s->attested.empty());
    EXPECT_EQ(s->head, anchor);
    EXPECT_EQ(s->finality.justified_roots, (std::map<std::uint64_t, Hash32>{{0, anchor}}));
    EXPECT_EQ(s->finality.justified.root, anchor);
    EXPECT_EQ(s->finality.finalized.root, anchor);
    EXPECT_EQ(s->finality.previous_justified.root, anchor);
    EXPECT_EQ(s->finality.next_tally_epoch, 1u);
    EXPECT_EQ(s->base_fee, u128(10));
    EXPECT_EQ(s->issued_supply, ISSUED);
    EXPECT_EQ(s->epoch, 0u);
    EXPECT_EQ(s->slot, 0u);
    EXPECT_EQ(s->randao_mix, Hash32{});
    EXPECT_EQ(s->genesis_seed, Hash32{});
    EXPECT_EQ(s->network_domain, pelun_crypto::sha3_256(m.encode()));
}

TEST(GenesisState, OutputsRegistryCohort) {
    Manifest m = base();
    m.bound = true;
    m.validators = {validator(3, 1000, 1), validator(1, 2000, 2), validator(3, 3000, 3)};
    m.cohort = {3, 1, 3};
    m.allocations = {{1, filled(0xaa), 500, 0}, {2, filled(0xbb), u128(4'000'000'000'000'000'000ull), 7}};
    const Hash32 anchor = filled(0x01);
    auto s = m.state_anchored_at(anchor);
    ASSERT_TRUE(s.ok()) << s.error().text;

    // Outputs under their ids, vout 0, with their script hashes; the tree equals one built by
    // inserting the outputs one at a time.
    const Hash32 id0 = alloc_id(1, filled(0xaa), 500, 0), id1 = alloc_id(2, filled(0xbb), u128(4'000'000'000'000'000'000ull), 7);
    const auto& entries = s->utxos.maps().entries;
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries.count(OutPoint{id0, 0}));
    EXPECT_EQ(entries.at(OutPoint{id0, 0}).value_sat, 500u);
    EXPECT_EQ(entries.at(OutPoint{id0, 0}).script_hash, filled(0xaa));
    EXPECT_EQ(entries.at(OutPoint{id1, 0}).value_sat, 4'000'000'000'000'000'000ull);
    EXPECT_EQ(s->utxos.maps().by_script_hash.at(filled(0xbb)), (std::set<OutPoint>{{id1, 0}}));
    EutxoSet one_by_one;
    for (const auto& [op, e] : entries) one_by_one.insert(e);
    EXPECT_EQ(s->utxos.tree().root_hash(), one_by_one.tree().root_hash());
    EXPECT_EQ(s->utxos.tree().leaf_count(), 2u);
    EXPECT_EQ(s->utxos.total_sat(), u128(500) + (u128(4'000'000'000'000'000'000ull)));

    // Registry: a later validator replaces an earlier one with the same index.
    ASSERT_EQ(s->validators->size(), 2u);
    const auto& v3 = s->validators->at(3);
    EXPECT_EQ(v3.own_stake_sat, u128(3000));
    EXPECT_EQ(v3.randao_commitment, filled(3));
    EXPECT_EQ(v3.activation_epoch, 0u);
    EXPECT_EQ(v3.exit_epoch, ~std::uint64_t(0));
    EXPECT_EQ(v3.withdrawable_epoch, ~std::uint64_t(0));
    EXPECT_EQ(v3.commission_bps, u128(100));
    EXPECT_EQ(v3.index, 3u);
    EXPECT_FALSE(v3.slashed);
    EXPECT_EQ(s->unbacked_principal, (std::map<std::uint32_t, u128>{{1, 2000}, {3, 3000}}));
    EXPECT_EQ(s->randao_reveals_used, (std::map<std::uint32_t, std::uint32_t>{{1, 0}, {3, 0}}));
    EXPECT_EQ(s->key_hash_index->size(), 3u);
    EXPECT_EQ(s->key_hash_index->at(pelun_crypto::sha3_256(genesis_test::hybrid_pubkey(1))), 3u);
    EXPECT_EQ(s->key_hash_index->at(pelun_crypto::sha3_256(genesis_test::hybrid_pubkey(3))), 3u);
    EXPECT_EQ(s->genesis_cohort, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(s->attested, (std::map<std::uint32_t, bool>{{1, false}, {3, false}}));
    EXPECT_EQ(s->randao_mix, m.genesis_mix());
    EXPECT_EQ(s->genesis_seed, m.genesis_mix());
}

TEST(GenesisState, AnchorsChangeOnlyHeadAndFinality) {
    Manifest m = base();
    m.validators = {validator(0, 10, 1)};
    m.allocations = {{0, filled(0xaa), 5, 0}};
    auto a = m.state_anchored_at(filled(1));
    auto b = m.state_anchored_at(filled(2));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->compute_root(), b->compute_root());
    CommittedState b2 = *b;
    b2.head = a->head;
    b2.finality = a->finality;
    EXPECT_EQ(b2.compute_root(), a->compute_root());
}

TEST(GenesisState, DuplicateOutpoints) {
    Manifest m = base();
    m.allocations = {{1, filled(0xaa), 500, 4}, {1, filled(0xaa), 500, 4}};
    auto r = m.state_anchored_at({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "duplicate genesis outpoint " + pelun::to_hex(alloc_id(1, filled(0xaa), 500, 4)) +
                                  ":0 — one of these two outputs would vanish into the state map");
    m.allocations[1].txid_nonce = 5;
    EXPECT_TRUE(m.state_anchored_at({}).ok());

    // An allocation output and a carryover entry with the same outpoint.
    m.carryover = CarryoverCommitment{{}, {}, 2, 2};
    EutxoEntry low{filled(0x00), filled(0x01), 1, 3};
    EutxoEntry clash{alloc_id(1, filled(0xaa), 500, 5), filled(0x02), 1, 0};
    m.carryover_entries = {low, clash};
    std::sort(m.carryover_entries.begin(), m.carryover_entries.end(),
              [](const EutxoEntry& x, const EutxoEntry& y) { return x.txid < y.txid; });
    r = m.state_anchored_at({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "duplicate genesis outpoint " + pelun::to_hex(clash.txid) +
                                  ":0 — one of these two outputs would vanish into the state map");
}

TEST(GenesisState, SupplyGuardAndOtherFailures) {
    Manifest m = base();
    // Opening balances + stakes exactly at issued supply + offset pass; one sat more fails.
    m.allocations = {{0, filled(1), 1'000'000'000'000'000'000ull, 0}};
    const u128 rest = ISSUED + OFFSET - 1'000'000'000'000'000'000ull;
    m.validators = {validator(0, rest - 10, 1), validator(1, 10, 2)};
    EXPECT_TRUE(m.state_anchored_at({}).ok());
    m.validators[1].stake_sat = 11;
    auto r = m.state_anchored_at({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text,
              "genesis mints from nothing: slot 0 holds 5714800000000000001 sat (eUTXO opening balances + "
              "4714800000000000001 sat bonded to 2 validators) against 5714640000000000000 sat issued, which is 1 sat "
              "past the 160000000000000 sat recorded Viroviv-4 cohort offset. See "
              "tokenomics_v4::GENESIS_UNFUNDED_BONDED_CEILING_SAT: that ceiling records committed history and is not "
              "a budget to spend.");
    // Stakes beyond 128 bits fail the build too.
    m.validators = {validator(0, ~u128(0), 1), validator(1, 1, 2)};
    r = m.state_anchored_at({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("genesis mints from nothing", 0), 0u);

    // An allocation of 2^64 sat can only come from a manifest built in memory.
    Manifest big = base();
    big.allocations = {{0, filled(1), u128(1) << 64, 0}};
    r = big.state_anchored_at({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "allocation exceeds u64 satoshis — see Manifest::decode");
}

TEST(GenesisStateDeathTest, UnbuildableBoundGenesisStopsTheIdComputation) {
    Manifest m = base();
    m.bound = true;
    m.allocations = {{0, filled(1), u128(1) << 64, 0}};
    EXPECT_EXIT(m.genesis_id(), testing::ExitedWithCode(1),
                "FATAL: genesis state cannot be built: allocation exceeds u64 satoshis");
    // A version-1 id needs no state.
    m.bound = false;
    EXPECT_EQ(m.genesis_id(), base().genesis_id());
}

TEST(GenesisState, CachedRootForgottenAfterIngestion) {
    Manifest m = base();
    m.bound = true;
    m.carryover = CarryoverCommitment{};  // an empty snapshot
    const Hash32 before = m.genesis_state_root();
    EXPECT_EQ(m.genesis_state_root(), before);
    genesis_test::TempDir dir;
    genesis_test::write(dir.file("empty.tsv"), std::string_view(""));
    m.carryover->file_digest = pelun_crypto::sha3_256({});
    pelun_crypto::Shake256 sh;
    sh.finalize();
    sh.squeeze(m.carryover->set_root.data(), 32);
    // A changed commitment changes the manifest, but the cache still holds the old root until
    // ingestion forgets it.
    EXPECT_EQ(m.genesis_state_root(), before);
    ASSERT_TRUE(m.ingest_carryover(dir.file("empty.tsv")).ok());
    EXPECT_NE(m.genesis_state_root(), before);
}

}  // namespace

namespace {

// A large opening set (its tree is built on several threads) gives the tree the sequential bulk
// build gives.
TEST(GenesisState, LargeOpeningSetMatchesSequentialBuild) {
    Manifest m = base();
    const std::uint64_t n = 20'000;
    m.carryover = CarryoverCommitment{{}, {}, n, 0};
    for (std::uint64_t i = 0; i < n; ++i) {
        EutxoEntry e;
        for (int b = 0; b < 8; ++b) e.txid[b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
        e.vout = static_cast<std::uint32_t>(i % 3);
        e.value_sat = 1000 + i;
        e.script_hash[0] = static_cast<std::uint8_t>(i % 7);
        m.carryover_entries.push_back(e);
    }
    auto s = m.state_anchored_at({});
    ASSERT_TRUE(s.ok()) << s.error().text;
    const EutxoSet reference =
        EutxoSet::from_entries(pelun_pos_committee::state_root::default_hashes(), m.carryover_entries);
    EXPECT_EQ(s->utxos.tree().root_hash(), reference.tree().root_hash());
    EXPECT_EQ(s->utxos.tree().leaf_count(), n);
    EXPECT_EQ(s->utxos.total_sat(), reference.total_sat());
    EXPECT_EQ(s->utxos.maps().entries, reference.maps().entries);
    EXPECT_EQ(s->utxos.maps().by_script_hash, reference.maps().by_script_hash);
}

}  // namespace
