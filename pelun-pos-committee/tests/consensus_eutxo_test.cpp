// The UTXO set: leaf bytes, ordering, map upkeep, checked totals and copy on first write.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "pelun-pos-committee/src/transition/eutxo.hpp"
#include "pelun-pos-committee/tests/consensus_smt_model.hpp"

namespace sr = pelun_pos_committee::state_root;
namespace tr = pelun_pos_committee::transition;
using pelun::Bytes;
using pelun::Hash32;
using pelun::u128;
using smt_model::hex32;

namespace {

Hash32 filled(std::uint8_t b) {
    Hash32 h;
    h.fill(b);
    return h;
}

tr::EutxoEntry entry(std::uint8_t txid_byte, std::uint32_t vout, std::uint64_t value, std::uint8_t script_byte) {
    return tr::EutxoEntry{filled(txid_byte), filled(script_byte), value, vout};
}

// The leaf of an entry, with both preimages laid out by hand.
std::pair<Hash32, Hash32> model_leaf(const tr::EutxoEntry& e) {
    Bytes id = {0x03, 0x01};
    id.insert(id.end(), e.txid.begin(), e.txid.end());
    for (int i = 0; i < 4; ++i) id.push_back(static_cast<std::uint8_t>(e.vout >> (8 * i)));
    Bytes value = {0x04};
    value.insert(value.end(), e.txid.begin(), e.txid.end());
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<std::uint8_t>(e.vout >> (8 * i)));
    for (int i = 0; i < 8; ++i) value.push_back(static_cast<std::uint8_t>(e.value_sat >> (8 * i)));
    value.insert(value.end(), e.script_hash.begin(), e.script_hash.end());
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(value.size(), 77u);
    return {smt_model::h({id}), smt_model::h({value})};
}

Hash32 model_root(const std::vector<tr::EutxoEntry>& entries) {
    std::map<Hash32, Hash32> leaves;
    for (const auto& e : entries) leaves.insert(model_leaf(e));
    return smt_model::naive_root(leaves);
}

// Checks the maps' invariants against the expected entries.
void expect_maps(const tr::EutxoSet& s, const std::vector<tr::EutxoEntry>& expected) {
    const tr::EutxoMaps& m = s.maps();
    ASSERT_EQ(m.entries.size(), expected.size());
    std::map<Hash32, std::set<tr::OutPoint>> by_script;
    u128 total = 0;
    for (const auto& e : expected) {
        tr::OutPoint op{e.txid, e.vout};
        auto it = m.entries.find(op);
        ASSERT_NE(it, m.entries.end());
        EXPECT_EQ(it->second, e);
        by_script[e.script_hash].insert(op);
        total += e.value_sat;
    }
    EXPECT_EQ(m.by_script_hash, by_script);
    EXPECT_TRUE(s.total_sat() == total);
    EXPECT_EQ(s.tree().leaf_count(), expected.size());
    EXPECT_EQ(s.tree().root_hash(), model_root(expected));
}

}  // namespace

TEST(ConsensusEutxo, LeafMatchesFixtureAndHandLaidPreimage) {
    const tr::EutxoEntry e = entry(0x11, 7, 1000000, 0x22);
    const sr::LeafPair leaf = sr::eutxo_leaf(e);
    EXPECT_EQ(leaf.first, hex32("d9eea6b0a5b30f33b0b57738f51dd8b91284b6150298018863e1f6e9ed7e44ac"));
    EXPECT_EQ(leaf.second, hex32("b2ac770a198461505ef943ff1c64bc1607b1ba6cf298312d109571a829a7a3bb"));
    const tr::EutxoEntry big = entry(0xf0, 0xfffffffe, std::numeric_limits<std::uint64_t>::max(), 0x01);
    EXPECT_EQ(sr::eutxo_leaf(big), model_leaf(big));
}

TEST(ConsensusEutxo, OutPointOrdering) {
    struct Case {
        std::uint8_t txid_a;
        std::uint32_t vout_a;
        std::uint8_t txid_b;
        std::uint32_t vout_b;
    };
    // Each pair is strictly ascending.
    const Case cases[] = {
        {0x01, 2, 0x01, 10},           // vout compared as a number, not as text or bytes
        {0x01, 0xff, 0x01, 0x100},     // not little-endian bytes either
        {0x7f, 0xffffffff, 0x80, 0},   // txid bytes compared unsigned, before vout
        {0x00, 5, 0xff, 1},
    };
    for (const Case& c : cases) {
        tr::OutPoint a{filled(c.txid_a), c.vout_a};
        tr::OutPoint b{filled(c.txid_b), c.vout_b};
        EXPECT_TRUE(a < b);
        EXPECT_FALSE(b < a);
    }
    Hash32 t = filled(0x01);
    t[31] = 0x02;
    EXPECT_TRUE((tr::OutPoint{filled(0x01), 9} < tr::OutPoint{t, 0}));
}

TEST(ConsensusEutxo, InsertReplaceRemoveKeepMapsTreeAndTotal) {
    tr::EutxoSet s;
    std::vector<tr::EutxoEntry> expect;
    auto set_expect = [&](const tr::EutxoEntry& e) {
        for (auto& x : expect)
            if (x.txid == e.txid && x.vout == e.vout) {
                x = e;
                return;
            }
        expect.push_back(e);
    };
    auto drop_expect = [&](std::uint8_t txid, std::uint32_t vout) {
        std::erase_if(expect, [&](const tr::EutxoEntry& x) { return x.txid == filled(txid) && x.vout == vout; });
    };

    const tr::EutxoEntry a = entry(0x10, 0, 500, 0xaa);
    const tr::EutxoEntry b = entry(0x10, 1, 700, 0xaa);
    const tr::EutxoEntry c = entry(0x20, 0, 900, 0xbb);
    for (const auto& e : {a, b, c}) {
        s.insert(e);
        set_expect(e);
        expect_maps(s, expect);
    }
    EXPECT_TRUE(s.contains_key({filled(0x10), 1}));
    EXPECT_FALSE(s.contains_key({filled(0x10), 2}));

    // The same entry again: nothing changes.
    const Hash32 root = s.tree().root_hash();
    s.insert(a);
    expect_maps(s, expect);
    EXPECT_EQ(s.tree().root_hash(), root);

    // Replace c under the same outpoint with another script hash and value: the outpoint moves
    // to the new set, the old script hash goes, the total moves by the difference.
    const tr::EutxoEntry c2 = entry(0x20, 0, 100, 0xcc);
    s.insert(c2);
    set_expect(c2);
    expect_maps(s, expect);
    EXPECT_EQ(s.maps().by_script_hash.count(filled(0xbb)), 0u);
    EXPECT_TRUE(s.total_sat() == 500 + 700 + 100);

    // Replace a keeping its script hash: the set keeps both outpoints.
    const tr::EutxoEntry a2 = entry(0x10, 0, 501, 0xaa);
    s.insert(a2);
    set_expect(a2);
    expect_maps(s, expect);
    EXPECT_EQ(s.maps().by_script_hash.at(filled(0xaa)).size(), 2u);

    // Removal, including of an absent outpoint.
    s.remove({filled(0x10), 0});
    drop_expect(0x10, 0);
    expect_maps(s, expect);
    s.remove({filled(0x55), 0});
    expect_maps(s, expect);
    s.remove({filled(0x10), 1});
    s.remove({filled(0x20), 0});
    expect.clear();
    expect_maps(s, expect);
    EXPECT_TRUE(s.maps().by_script_hash.empty());
    EXPECT_EQ(s.tree().root_hash(), (*sr::default_hashes())[0]);
}

TEST(ConsensusEutxo, BulkBuildEqualsRepeatedInsertion) {
    std::vector<tr::EutxoEntry> entries;
    for (std::uint32_t i = 0; i < 40; ++i) {
        entries.push_back(entry(static_cast<std::uint8_t>(i % 7), i, 1000 + i, static_cast<std::uint8_t>(i % 3)));
    }
    tr::EutxoSet one_by_one;
    for (const auto& e : entries) one_by_one.insert(e);
    const tr::EutxoSet bulk = tr::EutxoSet::from_entries(sr::default_hashes(), entries);
    EXPECT_EQ(bulk.tree().root_hash(), one_by_one.tree().root_hash());
    EXPECT_EQ(bulk.tree().leaf_count(), 40u);
    EXPECT_TRUE(bulk.total_sat() == one_by_one.total_sat());
    EXPECT_EQ(bulk.maps().entries, one_by_one.maps().entries);
    EXPECT_EQ(bulk.maps().by_script_hash, one_by_one.maps().by_script_hash);
    expect_maps(bulk, entries);
}

TEST(ConsensusEutxo, CloneSharesMapsUntilFirstWrite) {
    tr::EutxoSet parent;
    parent.insert(entry(0x01, 0, 10, 0xaa));
    parent.insert(entry(0x02, 0, 20, 0xbb));
    const Hash32 parent_root = parent.tree().root_hash();
    const std::uint64_t copies0 = tr::EUTXO_MAP_DEEP_COPIES;

    tr::EutxoSet child = parent;
    EXPECT_TRUE(child.maps_shared());
    EXPECT_EQ(&child.maps(), &parent.maps());
    EXPECT_EQ(child.tree().root(), parent.tree().root());

    // Removing an absent outpoint copies nothing.
    child.remove({filled(0x09), 0});
    EXPECT_EQ(tr::EUTXO_MAP_DEEP_COPIES, copies0);
    EXPECT_EQ(&child.maps(), &parent.maps());

    // The first write copies once; later writes do not.
    child.insert(entry(0x03, 0, 30, 0xaa));
    EXPECT_EQ(tr::EUTXO_MAP_DEEP_COPIES, copies0 + 1);
    EXPECT_NE(&child.maps(), &parent.maps());
    child.remove({filled(0x01), 0});
    child.insert(entry(0x04, 1, 40, 0xcc));
    EXPECT_EQ(tr::EUTXO_MAP_DEEP_COPIES, copies0 + 1);

    // The parent is untouched.
    expect_maps(parent, {entry(0x01, 0, 10, 0xaa), entry(0x02, 0, 20, 0xbb)});
    EXPECT_EQ(parent.tree().root_hash(), parent_root);
    expect_maps(child, {entry(0x02, 0, 20, 0xbb), entry(0x03, 0, 30, 0xaa), entry(0x04, 1, 40, 0xcc)});

    // A set that owns its maps alone writes in place.
    tr::EutxoSet solo;
    solo.insert(entry(0x05, 0, 1, 0xaa));
    EXPECT_EQ(tr::EUTXO_MAP_DEEP_COPIES, copies0 + 1);
}

using ConsensusEutxoDeathTest = ::testing::Test;

TEST_F(ConsensusEutxoDeathTest, TotalsFaultInsteadOfWrapping) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr u128 kMax = ~u128(0);
    // A set whose total is already near the top: one more output would wrap.
    EXPECT_DEATH(
        {
            tr::EutxoSet s = tr::EutxoSet::from_parts(sr::Smt(), kMax - 5, {});
            s.insert(entry(0x01, 0, 10, 0xaa));
        },
        "CONSENSUS INVARIANT VIOLATED");
    // A total below the entry's value: removing it would go negative.
    EXPECT_DEATH(
        {
            tr::EutxoSet s;
            s.insert(entry(0x01, 0, 10, 0xaa));
            tr::EutxoSet broken = tr::EutxoSet::from_parts(s.tree(), 3, s.maps());
            broken.remove({filled(0x01), 0});
        },
        "CONSENSUS INVARIANT VIOLATED");
    // Replacing: the old value is subtracted (checked) before the new one is added.
    EXPECT_DEATH(
        {
            tr::EutxoSet s;
            s.insert(entry(0x01, 0, 10, 0xaa));
            tr::EutxoSet broken = tr::EutxoSet::from_parts(s.tree(), 3, s.maps());
            broken.insert(entry(0x01, 0, 1, 0xaa));
        },
        "CONSENSUS INVARIANT VIOLATED");
    // At the limit itself nothing faults.
    tr::EutxoSet s = tr::EutxoSet::from_parts(sr::Smt(), kMax - 10, {});
    s.insert(entry(0x01, 0, 10, 0xaa));
    EXPECT_TRUE(s.total_sat() == kMax);
}
