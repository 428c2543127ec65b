// The stake-weighted sample and the proposer schedule: golden picks worked out from the rules by
// consensus_sortition_fixtures.py (hashlib), picks forced through rejections and onto the bounds
// of the cumulative weights by a stubbed stream, and the cases with no or one candidate.
#include <gtest/gtest.h>

#include <vector>

#include "pelun-pos-committee/src/sample.hpp"
#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-committee/tests/consensus_sortition_stub.hpp"

namespace sm = pelun_pos_committee::sample;
namespace sc = pelun_pos_committee::schedule;
namespace itf = pelun_pos_committee::interfaces;
using consensus_sortition::kMax128;
using consensus_sortition::kMax64;
using consensus_sortition::seed_a;
using consensus_sortition::seed_b;
using consensus_sortition::StubStream;
using pelun::Hash32;
using pelun::u128;

TEST(SampleTest, GoldenPicks) {
    const itf::Roster roster = {{3, 10}, {5, 0}, {8, 30}, {12, 60}};
    const std::uint32_t expected[16] = {12, 12, 8, 12, 12, 8, 3, 8, 3, 12, 12, 12, 12, 8, 12, 8};
    for (std::uint64_t v = 0; v < 16; ++v) {
        EXPECT_EQ(sm::sample(seed_a(), v, roster), std::vector<std::uint32_t>{expected[v]}) << "value " << v;
        EXPECT_EQ(sc::proposer(seed_a(), v, roster), expected[v]) << "slot " << v;
    }
    // The entry order of the roster does not matter: entries are sorted by index first.
    const itf::Roster shuffled = {{12, 60}, {3, 10}, {8, 30}, {5, 0}};
    for (std::uint64_t v = 0; v < 16; ++v) EXPECT_EQ(sm::sample(seed_a(), v, shuffled), std::vector<std::uint32_t>{expected[v]});

    const itf::Roster heavy = {{0, 1}, {1, kMax64}, {7, 1000}};
    for (std::uint64_t v : {std::uint64_t{100}, kMax64, std::uint64_t{5}}) EXPECT_EQ(sc::proposer(seed_b(), v, heavy), 1u);
}

TEST(SampleTest, NoCandidateOrOne) {
    struct Case {
        const char* what;
        itf::Roster roster;
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"empty roster", {}, {}},
        {"only zero weights", {{1, 0}, {2, 0}}, {}},
        {"a lone validator of weight 0", {{4, 0}}, {}},
        {"one weighted among zeros", {{1, 0}, {9, 3}, {2, 0}}, {9}},
        {"a lone validator", {{6, kMax64}}, {6}},
    };
    for (const Case& c : cases) {
        StubStream unread{{}};
        EXPECT_EQ(sm::pick(c.roster, unread), c.expected) << c.what;
        EXPECT_EQ(unread.draws, 0u) << c.what;
        EXPECT_EQ(sm::sample(seed_a(), 1, c.roster), c.expected) << c.what;
        const auto p = sc::proposer(seed_a(), 1, c.roster);
        EXPECT_EQ(p.has_value(), !c.expected.empty()) << c.what;
        if (p) {
            EXPECT_EQ(*p, c.expected.front()) << c.what;
        }
    }
}

TEST(SampleTest, RejectedNumbersAreConsumed) {
    // Total 100: 2^128 − 1 and the zone value are refused, zone − 1 is taken (r = 99, validator 3).
    const u128 zone100 = (kMax128 / 100) * 100;
    StubStream s{{kMax128, zone100, zone100 - 1}};
    EXPECT_EQ(sm::pick({{1, 10}, {2, 20}, {3, 70}}, s), std::vector<std::uint32_t>{3});
    EXPECT_EQ(s.draws, 3u);
}

TEST(SampleTest, PicksTheFirstCumulativeWeightAboveTheDraw) {
    // Cumulative weights 10, 30, 100 (a zero weight between them is skipped).
    const itf::Roster roster = {{1, 10}, {2, 20}, {4, 0}, {3, 70}};
    struct Case {
        u128 number;
        std::uint32_t expected;
    };
    const u128 zone100 = (kMax128 / 100) * 100;
    const Case cases[] = {{0, 1}, {9, 1}, {10, 2}, {29, 2}, {30, 3}, {99, 3}, {100, 1}, {zone100 - 90, 2}};
    for (const Case& c : cases) {
        StubStream s{{c.number}};
        EXPECT_EQ(sm::pick(roster, s), std::vector<std::uint32_t>{c.expected});
        EXPECT_EQ(s.draws, 1u);
    }
}

TEST(UniformBelowTest, ZoneForPowersOfTwoAndOne) {
    // For a power of two the zone is 2^128 − b: the top b numbers are refused.
    StubStream s{{kMax128 - 3, kMax128 - 4}};
    EXPECT_TRUE(sm::uniform_below(4, s) == 3);  // (2^128 − 5) mod 4
    EXPECT_EQ(s.draws, 2u);
    // A bound of 1 refuses only 2^128 − 1.
    StubStream one{{kMax128, kMax128 - 1}};
    EXPECT_TRUE(sm::uniform_below(1, one) == 0);
    EXPECT_EQ(one.draws, 2u);
}
