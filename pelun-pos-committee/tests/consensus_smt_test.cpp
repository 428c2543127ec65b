// The state tree against an independent model (OpenSSL SHA3 and a naive full-depth hasher) and
// fixtures computed by consensus_smt_fixtures.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "pelun-pos-committee/src/transition/smt.hpp"
#include "pelun-pos-committee/tests/consensus_smt_model.hpp"

namespace sr = pelun_pos_committee::state_root;
using pelun::Hash32;
using smt_model::hex32;

namespace {

Hash32 value_of(int i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    return smt_model::openssl_sha3(pelun::ByteView(&b, 1));
}

Hash32 flip_bit(Hash32 k, unsigned d) {
    k[d / 8] ^= static_cast<std::uint8_t>(1u << (7 - d % 8));
    return k;
}

Hash32 random_key(std::mt19937_64& rng) {
    Hash32 k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    return k;
}

// Checks the compressed shape below a node and returns the number of keys under it: leaves hang
// where they are alone, splits hold two or more keys, every hash equals the full tree's.
std::size_t check_shape(const sr::Node& n, unsigned depth, std::map<Hash32, Hash32>& seen) {
    if (!n) return 0;
    if (n->is_leaf) {
        const auto& l = sr::as_leaf(n);
        EXPECT_EQ(l.depth, depth);
        std::map<Hash32, Hash32> alone{{l.key, l.value_hash}};
        // The hash of a position holding one key, computed from the full tree below it.
        EXPECT_EQ(l.hash, smt_model::naive_at(alone.begin(), alone.end(), depth));
        seen.emplace(l.key, l.value_hash);
        return 1;
    }
    const auto& s = sr::as_split(n);
    std::size_t a = check_shape(s.left, depth + 1, seen);
    std::size_t b = check_shape(s.right, depth + 1, seen);
    EXPECT_GE(a + b, 2u) << "split at depth " << depth << " holds fewer than two keys";
    return a + b;
}

// Pool of keys: random ones plus keys sharing k leading bits with a base key for many k up to 255.
std::vector<Hash32> key_pool(std::mt19937_64& rng) {
    std::vector<Hash32> pool;
    for (int i = 0; i < 8; ++i) pool.push_back(random_key(rng));
    const Hash32 base = random_key(rng);
    pool.push_back(base);
    for (unsigned k : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 128u, 200u, 254u, 255u}) pool.push_back(flip_bit(base, k));
    // A pair sharing 255 bits with each other but not with the base.
    Hash32 other = flip_bit(base, 3);
    pool.push_back(other);
    pool.push_back(flip_bit(other, 255));
    return pool;
}

}  // namespace

TEST(ConsensusSmt, DefaultTableMatchesFixturesAndModel) {
    const auto& d = *sr::default_hashes();
    EXPECT_EQ(d[256], hex32("927b3906b139f78830b4910d4e55c9e9cff1a9f14287f2d9c6170a39c7333215"));
    EXPECT_EQ(d[0], hex32("7433aec7e8beb276034a8bcf37774c7d67b215d3b955dbfdb1f7d3d57c31e6dc"));
    for (int i = 0; i <= 256; ++i) EXPECT_EQ(d[i], smt_model::defaults()[i]) << i;
    EXPECT_EQ(sr::Smt().root_hash(), d[0]);
}

TEST(ConsensusSmt, FixtureRoots) {
    const Hash32 k1{};
    Hash32 k2{};
    k2[0] = 0x80;
    Hash32 k3{};
    k3[31] = 0x01;
    sr::Smt t;
    t.insert(k2, value_of(1));
    // One key: it hangs at depth 0 and the root is the full-tree root of that key alone.
    EXPECT_EQ(t.root_hash(), hex32("0f004a538b68aaa02365265b9944c4b2e41f67e92ff803dd8968a2efbefc8869"));
    ASSERT_TRUE(t.root()->is_leaf);
    EXPECT_EQ(sr::as_leaf(t.root()).depth, 0u);
    t.insert(k3, value_of(2));
    t.insert(k1, value_of(0));
    EXPECT_EQ(t.root_hash(), hex32("b25d7a60d3864f4f3eb0fcaeee90f85ee3b7593ec099711e4e0853ad15fb8b05"));
    EXPECT_EQ(t.leaf_count(), 3u);
}

TEST(ConsensusSmt, SharedPrefixMakesChainOfSingleChildSplits) {
    std::mt19937_64 rng(7);
    const Hash32 base = random_key(rng);
    for (unsigned k : {0u, 1u, 5u, 100u, 255u}) {
        SCOPED_TRACE(k);
        const Hash32 other = flip_bit(base, k);  // shares exactly the first k bits
        sr::Smt t;
        t.insert(base, value_of(1));
        t.insert(other, value_of(2));
        sr::Node n = t.root();
        for (unsigned d = 0; d < k; ++d) {
            ASSERT_FALSE(n->is_leaf);
            const auto& s = sr::as_split(n);
            const bool right = sr::key_bit(base, d) == 1;
            ASSERT_EQ(right ? s.left : s.right, nullptr) << "depth " << d;
            n = right ? s.right : s.left;
        }
        ASSERT_FALSE(n->is_leaf);
        const auto& s = sr::as_split(n);
        ASSERT_TRUE(s.left && s.left->is_leaf && s.right && s.right->is_leaf);
        EXPECT_EQ(sr::as_leaf(s.left).depth, k + 1);
        EXPECT_EQ(sr::as_leaf(s.right).depth, k + 1);
        EXPECT_EQ(t.root_hash(), smt_model::naive_root({{base, value_of(1)}, {other, value_of(2)}}));

        // Removing one leaves the other alone at depth 0, hashed like a tree of that key only.
        t.remove(other);
        ASSERT_TRUE(t.root()->is_leaf);
        EXPECT_EQ(sr::as_leaf(t.root()).depth, 0u);
        sr::Smt alone;
        alone.insert(base, value_of(1));
        EXPECT_EQ(t.root_hash(), alone.root_hash());
        EXPECT_EQ(t.leaf_count(), 1u);
    }
}

TEST(ConsensusSmt, UnchangedAndReplacedValues) {
    std::mt19937_64 rng(11);
    sr::Smt t;
    std::vector<Hash32> keys;
    for (int i = 0; i < 6; ++i) {
        keys.push_back(random_key(rng));
        t.insert(keys.back(), value_of(i));
    }
    const sr::Node before = t.root();
    const Hash32 before_hash = t.root_hash();

    // Same value: the very same root node, same count.
    t.insert(keys[2], value_of(2));
    EXPECT_EQ(t.root(), before);
    EXPECT_EQ(t.leaf_count(), 6u);

    // Absent key removed: nothing changes.
    t.remove(random_key(rng));
    EXPECT_EQ(t.root(), before);
    EXPECT_EQ(t.leaf_count(), 6u);

    // New value: new hash, same count.
    t.insert(keys[2], value_of(99));
    EXPECT_NE(t.root_hash(), before_hash);
    EXPECT_EQ(t.leaf_count(), 6u);
    t.insert(keys[2], value_of(2));
    EXPECT_EQ(t.root_hash(), before_hash);
}

TEST(ConsensusSmt, PersistentVersionsAreIndependent) {
    std::mt19937_64 rng(5);
    sr::Smt a;
    std::map<Hash32, Hash32> model;
    for (int i = 0; i < 5; ++i) {
        Hash32 k = random_key(rng);
        a.insert(k, value_of(i));
        model.emplace(k, value_of(i));
    }
    sr::Smt b = a;
    b.insert(random_key(rng), value_of(50));
    b.remove(model.begin()->first);
    EXPECT_EQ(a.root_hash(), smt_model::naive_root(model));
    EXPECT_EQ(a.leaf_count(), 5u);
    EXPECT_EQ(b.leaf_count(), 5u);
    EXPECT_NE(a.root_hash(), b.root_hash());
}

TEST(ConsensusSmt, DifferentialAgainstNaiveFullTree) {
    for (std::uint64_t seed : {1ull, 2ull, 3ull}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        const std::vector<Hash32> pool = key_pool(rng);
        sr::Smt t;
        std::map<Hash32, Hash32> model;
        for (int step = 0; step < 160; ++step) {
            const Hash32& k = pool[rng() % pool.size()];
            if (rng() % 3 != 0) {
                const Hash32 v = value_of(static_cast<int>(rng() % 3));
                t.insert(k, v);
                model.insert_or_assign(k, v);
            } else {
                t.remove(k);
                model.erase(k);
            }
            ASSERT_EQ(t.leaf_count(), model.size()) << "step " << step;
            ASSERT_EQ(t.root_hash(), smt_model::naive_root(model)) << "step " << step;
        }
        std::map<Hash32, Hash32> seen;
        EXPECT_EQ(check_shape(t.root(), 0, seen), model.size());
        EXPECT_EQ(seen, model);

        // Removing everything gives the empty root.
        for (const Hash32& k : pool) t.remove(k);
        EXPECT_EQ(t.root(), nullptr);
        EXPECT_EQ(t.leaf_count(), 0u);
        EXPECT_EQ(t.root_hash(), (*sr::default_hashes())[0]);
    }
}

TEST(ConsensusSmt, OrderIndependenceAndBulkBuild) {
    std::mt19937_64 rng(42);
    const std::vector<Hash32> pool = key_pool(rng);
    std::vector<sr::LeafPair> leaves;
    for (std::size_t i = 0; i < pool.size(); ++i) leaves.emplace_back(pool[i], value_of(static_cast<int>(i)));
    std::sort(leaves.begin(), leaves.end());

    auto defaults = sr::default_hashes();
    const sr::Smt bulk = sr::Smt::from_sorted_leaves(defaults, leaves);
    EXPECT_EQ(bulk.leaf_count(), leaves.size());
    std::map<Hash32, Hash32> model(leaves.begin(), leaves.end());
    EXPECT_EQ(bulk.root_hash(), smt_model::naive_root(model));
    std::map<Hash32, Hash32> seen;
    EXPECT_EQ(check_shape(bulk.root(), 0, seen), leaves.size());

    for (int round = 0; round < 4; ++round) {
        std::vector<sr::LeafPair> order = leaves;
        std::shuffle(order.begin(), order.end(), rng);
        sr::Smt t;
        for (const auto& [k, v] : order) t.insert(k, v);
        EXPECT_EQ(t.root_hash(), bulk.root_hash()) << "round " << round;
        EXPECT_EQ(t.leaf_count(), bulk.leaf_count());
    }

    // Building below the root: a subtree at depth d over keys sharing d bits hashes like that position.
    EXPECT_EQ(sr::build_subtree(*defaults, {}, 3), nullptr);
    const Hash32 base = pool[8];
    std::vector<sr::LeafPair> deep = {{base, value_of(1)}, {flip_bit(base, 255), value_of(2)}};
    std::sort(deep.begin(), deep.end());
    sr::Node sub = sr::build_subtree(*defaults, deep, 200);
    std::map<Hash32, Hash32> deep_model(deep.begin(), deep.end());
    EXPECT_EQ(sub->hash, smt_model::naive_at(deep_model.begin(), deep_model.end(), 200));
}

TEST(ConsensusSmt, LeafHashIsTheSameWithOrWithoutMemo) {
    std::mt19937_64 rng(9);
    const auto& d = *sr::default_hashes();
    const Hash32 k = random_key(rng);
    const Hash32 v = value_of(3);
    sr::singleton_memo_clear();
    const Hash32 cold = sr::new_leaf(d, k, v, 17)->hash;
    EXPECT_GE(sr::singleton_memo_stats().current, 1u);
    const Hash32 warm = sr::new_leaf(d, k, v, 17)->hash;
    EXPECT_EQ(cold, warm);
    std::map<Hash32, Hash32> alone{{k, v}};
    EXPECT_EQ(cold, smt_model::naive_at(alone.begin(), alone.end(), 17));
    // Depth 256: the bare leaf hash.
    EXPECT_EQ(sr::new_leaf(d, k, v, 256)->hash, smt_model::h({smt_model::one(0x00), k, v}));
}

TEST(ConsensusSmt, StateHashMatchesOpenSslAtEveryLengthAcrossTheBlockBoundary) {
    pelun::Bytes msg;
    for (std::size_t n = 0; n <= 300; ++n) {
        ASSERT_EQ(sr::sha3({msg}), smt_model::h({msg})) << "length " << n;
        // Split into several parts, including empty ones.
        const std::size_t cut = n / 3;
        pelun::ByteView all(msg);
        ASSERT_EQ(sr::sha3({all.first(cut), pelun::ByteView(), all.subspan(cut)}), smt_model::h({msg})) << n;
        msg.push_back(static_cast<std::uint8_t>(n * 7 + 1));
    }
}
