// Committees: the sortition stream's numbers, golden partitions worked out from the rules by
// consensus_sortition_fixtures.py (hashlib), a partition forced through rejections by a stubbed
// stream, every index seated once for 0 … 300 validators, the slot mapping and the per-thread cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/tests/consensus_oracle.hpp"
#include "pelun-pos-committee/tests/consensus_sortition_stub.hpp"

namespace cm = pelun_pos_committee::committees;
namespace sm = pelun_pos_committee::sample;
namespace itf = pelun_pos_committee::interfaces;
using consensus_oracle::Pre;
using consensus_sortition::kMax128;
using consensus_sortition::kMax64;
using consensus_sortition::seed_a;
using consensus_sortition::seed_b;
using consensus_sortition::StubStream;
using consensus_sortition::u128_of;
using pelun::Hash32;
using pelun::u128;

namespace {

itf::Roster roster_of(std::uint32_t n, std::uint32_t step, std::uint64_t weight_step, std::uint32_t first = 0) {
    itf::Roster r;
    for (std::uint32_t v = 0; v < n; ++v) r.push_back({first + v * step, weight_step * v + (weight_step == 0 ? 1 : 0)});
    return r;
}

}  // namespace

TEST(SortitionStreamTest, NumbersRunAcrossOutputBlocks) {
    // seed A, value 9, kind 3; numbers 8 and 9 straddle the first 136-byte block.
    const std::pair<std::uint64_t, std::uint64_t> expected[] = {
        {0xf591a0c72f175f90, 0x5f0a2fdb605de829}, {0x8eb675d5532ce056, 0x422c275ae867e6c8},
        {0x1e1acec8b9fe420c, 0xf471e81bed4928c2}, {0xafca3b98a7a2c96e, 0xc1b204adc22ea5d3},
        {0xf06794e0d0c0b005, 0xbd3401262d787d8e}, {0x205ef03810083419, 0x75b5cefd4dc21bdf},
        {0x01f8844255907d83, 0x9d31965dbc197d54}, {0xa6ad60da068168e1, 0x86cf5e5b3c0b1e95},
        {0x4098c1f25477d7d3, 0x4f690432c7f7650b}, {0x610309e4d0629fd6, 0xb29c5e27e59583c8},
        {0xfa4ff326a01849fb, 0xd9674e2043034d49}, {0x90ea4f1552d45b7c, 0xb07dd1ae088c5b3a},
        {0x98f7c73d49f8de57, 0xb617711d0ac0bfd6}, {0x1aa4a6c97ce3fd7c, 0xef611d604b37184f},
        {0x4c32c07cebaf2ff8, 0xfbbe4cd44e30ce11}, {0xdc0d81da3f899e26, 0x06ce52c69ad301c3},
        {0x33bed031a387679a, 0x13611e4c4028a34d}, {0x30ced839434285c0, 0x2c4c48995dcaf740},
        {0xdc8779051d875ed6, 0x5abe63f4278cb7d8},
    };
    sm::SortitionStream s(seed_a(), 9, sm::STREAM_COMMITTEES);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const u128 x = s.next();
        EXPECT_TRUE(x == u128_of(expected[i].first, expected[i].second)) << "number " << i;
    }
}

TEST(EpochCommitteesTest, GoldenPartitions) {
    struct Case {
        Hash32 seed;
        std::uint64_t epoch;
        itf::Roster roster;
        cm::EpochCommittees expected;
    };
    const Case cases[] = {
        {seed_a(), 0, {{4, 1}, {9, 0}, {2, 5}},
         {{4}, {9}, {2}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
        {seed_a(), 7, roster_of(5, 1, 0),
         {{0}, {1}, {2}, {3}, {4}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
        // 33 validators 1, 4, … 97 with weights 0 … 32 (a zero weight is seated too).
        {seed_b(), kMax64, roster_of(33, 3, 1, 1),
         {{67, 76}, {58}, {43}, {79}, {52}, {25}, {22}, {64}, {61}, {46}, {85}, {4}, {55}, {19}, {10}, {49},
          {73}, {94}, {7}, {40}, {70}, {88}, {28}, {1}, {16}, {31}, {91}, {82}, {13}, {97}, {34}, {37}}},
        {seed_a(), 1, roster_of(64, 1, 0),
         {{20, 44}, {37, 39}, {27, 46}, {32, 63}, {7, 19}, {18, 24}, {42, 48}, {36, 41}, {31, 40}, {12, 25}, {21, 30},
          {23, 43}, {17, 49}, {28, 57}, {38, 47}, {4, 60}, {52, 59}, {1, 54}, {5, 11}, {22, 61}, {0, 6}, {45, 56},
          {13, 15}, {3, 62}, {35, 51}, {26, 34}, {16, 29}, {8, 9}, {53, 55}, {2, 50}, {10, 33}, {14, 58}}},
        {seed_b(), 123456, roster_of(70, 7, 0),
         {{315, 385, 448}, {98, 280, 364}, {0, 119, 245}, {154, 161, 420}, {133, 203, 259}, {126, 175, 427}, {322, 378},
          {35, 308}, {77, 238}, {42, 112}, {7, 469}, {343, 399}, {371, 462}, {84, 91}, {301, 392}, {252, 434}, {28, 294},
          {273, 406}, {196, 224}, {168, 182}, {63, 189}, {210, 266}, {413, 476}, {56, 70}, {441, 483}, {105, 217},
          {329, 455}, {49, 350}, {147, 231}, {21, 336}, {287, 357}, {14, 140}}},
    };
    for (const Case& c : cases) {
        cm::PARTITION_CACHE.reset();
        EXPECT_EQ(cm::epoch_committees(c.seed, c.epoch, c.roster), c.expected) << "epoch " << c.epoch;
        // The cached answer is the same.
        EXPECT_EQ(cm::epoch_committees(c.seed, c.epoch, c.roster), c.expected) << "epoch " << c.epoch;
    }
}

TEST(EpochCommitteesTest, RejectedNumbersAreConsumed) {
    // Ids 10 … 14. b = 5: the zone value itself is refused, 3 swaps ids[4] and ids[3]; b = 4:
    // 2^128 − 1 refused, zone − 1 accepted (j = 3); b = 3 and b = 2: j = 1. Six draws in all.
    const u128 zone5 = (kMax128 / 5) * 5, zone4 = (kMax128 / 4) * 4;
    StubStream s{{zone5, 3, kMax128, zone4 - 1, 1, 1}};
    std::vector<std::uint32_t> ids = {10, 11, 12, 13, 14};
    cm::shuffle(ids, s);
    EXPECT_EQ(s.draws, 6u);
    const cm::EpochCommittees c = cm::split(ids);
    EXPECT_EQ(std::vector<cm::Committee>(c.begin(), c.begin() + 5), (std::vector<cm::Committee>{{10}, {12}, {11}, {14}, {13}}));
    // A single id reads nothing.
    StubStream none{{}};
    std::vector<std::uint32_t> one = {7};
    cm::shuffle(one, none);
    EXPECT_EQ(none.draws, 0u);
}

TEST(EpochCommitteesTest, EveryValidatorIsSeatedOnceForUpTo300) {
    for (std::uint32_t n = 0; n <= 300; ++n) {
        // Scattered indices, some zero weights, given in descending order.
        itf::Roster roster;
        for (std::uint32_t i = n; i-- > 0;) roster.push_back({i * 37 + (i % 5), i % 4 == 0 ? 0 : std::uint64_t{i} * 1000});
        const cm::EpochCommittees c = cm::epoch_committees(seed_b(), n, roster);
        ASSERT_EQ(c.size(), 32u) << n;
        std::vector<std::uint32_t> seated;
        for (std::size_t k = 0; k < 32; ++k) {
            const std::size_t size = n / 32 + (k < n % 32 ? 1 : 0);
            ASSERT_EQ(c[k].size(), size) << "n " << n << " committee " << k;
            ASSERT_TRUE(std::is_sorted(c[k].begin(), c[k].end())) << "n " << n << " committee " << k;
            seated.insert(seated.end(), c[k].begin(), c[k].end());
        }
        std::vector<std::uint32_t> ids;
        for (const auto& e : roster) ids.push_back(e.validator);
        std::sort(ids.begin(), ids.end());
        std::sort(seated.begin(), seated.end());
        ASSERT_EQ(seated, ids) << "n " << n;
    }
}

TEST(EpochCommitteesTest, EmptyRosterAndDuplicates) {
    EXPECT_EQ(cm::epoch_committees(seed_a(), 3, {}), cm::EpochCommittees(32));
    // A lone validator of weight 0 sits in committee 0.
    cm::EpochCommittees lone(32);
    lone[0] = {42};
    EXPECT_EQ(cm::epoch_committees(seed_a(), 3, {{42, 0}}), lone);
    // A repeated index is seated once.
    const cm::EpochCommittees dup = cm::epoch_committees(seed_a(), 3, {{1, 5}, {2, 5}, {1, 9}});
    EXPECT_EQ(dup, cm::epoch_committees(seed_a(), 3, {{1, 5}, {2, 5}}));
}

TEST(EpochCommitteesTest, CommitteeForSlotTakesTheSlotsCommittee) {
    const itf::Roster roster = roster_of(64, 1, 0);
    const cm::EpochCommittees c = cm::epoch_committees(seed_a(), 1, roster);
    EXPECT_EQ(cm::committee_for_slot(seed_a(), 32, roster), c[0]);
    EXPECT_EQ(cm::committee_for_slot(seed_a(), 32 + 31, roster), c[31]);
    EXPECT_EQ(cm::committee_for_slot(seed_a(), 45, roster), c[13]);
    EXPECT_NE(cm::committee_for_slot(seed_a(), 31, roster), c[31]);  // epoch 0 draws its own partition
    EXPECT_EQ(cm::committee_for_slot(seed_b(), kMax64, roster), cm::epoch_committees(seed_b(), kMax64 / 32, roster)[31]);
}

TEST(RosterDigestTest, CountThenEveryEntryInOrder) {
    const itf::Roster r = {{7, 100}, {2, 0}, {0xfffffffe, kMax64}};
    Pre p;
    p.u64(3).u32(7).u64(100).u32(2).u64(0).u32(0xfffffffe).u64(kMax64);
    EXPECT_EQ(cm::roster_digest(r), consensus_oracle::sha3(p.b));
    EXPECT_EQ(cm::roster_digest({}), consensus_oracle::sha3(Pre{}.u64(0).b));
    // Larger than one internal buffer.
    const itf::Roster big = roster_of(1000, 3, 11);
    Pre q;
    q.u64(1000);
    for (const auto& e : big) q.u32(e.validator).u64(e.weight);
    EXPECT_EQ(cm::roster_digest(big), consensus_oracle::sha3(q.b));
}

TEST(PartitionCacheTest, KeyedBySeedEpochAndRosterDigest) {
    const itf::Roster forward = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
    const itf::Roster backward = {{4, 40}, {3, 30}, {2, 20}, {1, 10}};
    cm::PARTITION_CACHE.reset();
    const cm::EpochCommittees a = cm::epoch_committees(seed_a(), 5, forward);
    ASSERT_TRUE(cm::PARTITION_CACHE.has_value());
    EXPECT_EQ(cm::PARTITION_CACHE->roster_digest, cm::roster_digest(forward));
    EXPECT_EQ(cm::PARTITION_CACHE->epoch, 5u);
    EXPECT_EQ(cm::PARTITION_CACHE->seed, seed_a());
    EXPECT_EQ(cm::PARTITION_CACHE->committees, a);
    // Another order: the same committees, but another digest, so the entry is replaced.
    EXPECT_EQ(cm::epoch_committees(seed_a(), 5, backward), a);
    EXPECT_EQ(cm::PARTITION_CACHE->roster_digest, cm::roster_digest(backward));
    EXPECT_NE(cm::roster_digest(forward), cm::roster_digest(backward));
    // Another epoch or seed replaces it too.
    cm::epoch_committees(seed_a(), 6, backward);
    EXPECT_EQ(cm::PARTITION_CACHE->epoch, 6u);
    cm::epoch_committees(seed_b(), 6, backward);
    EXPECT_EQ(cm::PARTITION_CACHE->seed, seed_b());
    // A hit answers from the entry: a planted entry is what comes back.
    cm::PARTITION_CACHE->committees[0] = {999};
    EXPECT_EQ(cm::epoch_committees(seed_b(), 6, backward)[0], cm::Committee{999});
    // The key is the digest: an entry whose kept roster differs but whose digest matches is a hit.
    cm::PARTITION_CACHE->roster = forward;
    EXPECT_EQ(cm::epoch_committees(seed_b(), 6, backward)[0], cm::Committee{999});
    // A kept roster that matches while the seed differs is no hit.
    EXPECT_EQ(cm::epoch_committees(seed_a(), 6, forward), cm::epoch_committees(seed_a(), 6, backward));
    EXPECT_NE(cm::PARTITION_CACHE->committees[0], cm::Committee{999});
    // Each thread has its own entry, empty at first.
    bool other_empty = false;
    std::thread([&] { other_empty = !cm::PARTITION_CACHE.has_value(); }).join();
    EXPECT_TRUE(other_empty);
    cm::PARTITION_CACHE.reset();
}
