// The delegation registry: worked examples of the churn limit, the records that count, a
// differential run against the plain epoch-by-epoch resolution, resolutions at the largest epoch,
// and the one-percent cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "pelun-pos-committee/src/delegation.hpp"

namespace dg = pelun_pos_committee::delegation;
namespace tr = pelun_pos_committee::transition;
using pelun::u128;

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr u128 kMax128 = std::numeric_limits<u128>::max();

tr::DelegationEntry rec(std::uint32_t delegator, std::uint32_t validator, u128 amount, std::uint64_t start,
                        std::optional<std::uint64_t> end = std::nullopt, bool active = true) {
    return tr::DelegationEntry{delegator, validator, amount, start, end, active};
}

// The resolution exactly as the rule reads: every epoch from 0 to e, no shortcut.
dg::Registry plain_resolve(const std::vector<tr::DelegationEntry>& records, std::uint64_t e) {
    struct R {
        tr::DelegationEntry d;
        u128 progress = 0;
    };
    std::vector<R> rs;
    for (const auto& d : records) {
        if (d.active && d.amount_sat >= 1'000'000'000) rs.push_back({d});
    }
    dg::Registry out;
    out.epoch = e;
    if (rs.empty()) return out;
    std::stable_sort(rs.begin(), rs.end(), [](const R& a, const R& b) {
        return std::tie(a.d.start_epoch, a.d.validator, a.d.delegator, a.d.amount_sat) <
               std::tie(b.d.start_epoch, b.d.validator, b.d.delegator, b.d.amount_sat);
    });
    u128 total = 0;
    std::map<std::uint32_t, u128> per;
    for (std::uint64_t ep = 0; ep <= e; ++ep) {
        const u128 limit = ep == 0 ? kMax128 : std::max<u128>(total * 25 / 10'000, 50'000'000'000'000);
        u128 used = 0;
        for (R& r : rs) {
            if (!(used < limit)) break;
            const bool in_force = r.d.start_epoch <= ep && (!r.d.end_epoch || ep < *r.d.end_epoch);
            if (in_force && r.progress < r.d.amount_sat) {
                const u128 add = std::min(r.d.amount_sat - r.progress, limit - used);
                r.progress += add;
                used += add;
                total += add;
                per[r.d.validator] += add;
            }
        }
        u128 released = 0;
        for (R& r : rs) {
            if (!(released < limit)) break;
            if (r.d.end_epoch && *r.d.end_epoch <= ep && r.progress != 0) {
                const u128 take = std::min(r.progress, limit - released);
                r.progress -= take;
                released += take;
                total -= take;
                if ((per[r.d.validator] -= take) == 0) per.erase(r.d.validator);
            }
        }
    }
    out.total = total;
    for (const auto& [v, a] : per) out.per_validator.push_back({v, a});
    for (const R& r : rs) {
        if (r.progress == r.d.amount_sat) {
            out.fully_effective.push_back({r.d.start_epoch, r.d.validator, r.d.delegator, r.d.amount_sat});
        }
        if (r.progress != 0) {
            out.effective.push_back({r.d.start_epoch, r.d.validator, r.d.delegator, r.d.amount_sat, r.progress});
        }
    }
    std::sort(out.fully_effective.begin(), out.fully_effective.end());
    std::sort(out.effective.begin(), out.effective.end());
    return out;
}

u128 effective_of(const dg::Registry& r, std::uint32_t delegator) {
    for (const auto& e : r.effective) {
        if (e.delegator == delegator) return e.effective;
    }
    return 0;
}

}  // namespace

TEST(RegistryTest, NoEligibleRecordGivesTheEmptyRegistry) {
    const std::vector<tr::DelegationEntry> ignored = {
        rec(1, 1, 999'999'999, 0),                          // below the minimum
        rec(2, 1, 5'000'000'000, 0, std::nullopt, false),  // not active
    };
    for (const auto& records : {std::vector<tr::DelegationEntry>{}, ignored}) {
        for (std::uint64_t e : {std::uint64_t{0}, std::uint64_t{7}, kMax64}) {
            const dg::Registry r = dg::Registry::resolve(records, e);
            dg::Registry empty;
            empty.epoch = e;
            EXPECT_EQ(r, empty);
        }
    }
}

TEST(RegistryTest, TheMinimumAmountCounts) {
    const dg::Registry r = dg::Registry::resolve({rec(1, 4, 1'000'000'000, 0), rec(2, 4, 999'999'999, 0)}, 0);
    EXPECT_EQ(r.total, 1'000'000'000u);
    ASSERT_EQ(r.per_validator.size(), 1u);
    EXPECT_EQ(r.per_validator[0], (dg::ValidatorDelegated{4, 1'000'000'000}));
}

TEST(RegistryTest, ALateRecordIsGrantedUnderTheChurnLimit) {
    // 10^14 from epoch 3 with nothing else delegated: the floor of 5 × 10^13 at epoch 3, the rest at 4.
    const std::vector<tr::DelegationEntry> records = {rec(9, 2, 100'000'000'000'000, 3)};
    EXPECT_EQ(dg::Registry::resolve(records, 2).total, 0u);
    const dg::Registry at3 = dg::Registry::resolve(records, 3);
    EXPECT_EQ(at3.total, 50'000'000'000'000u);
    EXPECT_TRUE(at3.fully_effective.empty());
    ASSERT_EQ(at3.effective.size(), 1u);
    EXPECT_EQ(at3.effective[0], (dg::Effective{3, 2, 9, 100'000'000'000'000, 50'000'000'000'000}));
    const dg::Registry at4 = dg::Registry::resolve(records, 4);
    EXPECT_EQ(at4.total, 100'000'000'000'000u);
    ASSERT_EQ(at4.fully_effective.size(), 1u);
    EXPECT_EQ(at4.fully_effective[0], (dg::FullyEffective{3, 2, 9, 100'000'000'000'000}));
    EXPECT_EQ(at4.epoch, 4u);
}

TEST(RegistryTest, AnEndedRecordCountsUntilReleased) {
    // 2 × 10^14 from epoch 0 (whole at once), ending at 10: the release gives back 5 × 10^13 per
    // epoch (25 bps of the total stays below the floor), so it still counts at 10, 11 and 12.
    const u128 amount = 200'000'000'000'000;
    const std::vector<tr::DelegationEntry> records = {rec(1, 3, amount, 0, 10)};
    struct Case {
        std::uint64_t epoch;
        u128 effective;
    };
    const Case cases[] = {{0, amount}, {9, amount}, {10, amount - 50'000'000'000'000},
                          {12, amount - 150'000'000'000'000}, {13, 0}, {1'000'000, 0}, {kMax64, 0}};
    for (const Case& c : cases) {
        const dg::Registry r = dg::Registry::resolve(records, c.epoch);
        EXPECT_EQ(r.total, c.effective) << "epoch " << c.epoch;
        EXPECT_EQ(effective_of(r, 1), c.effective) << "epoch " << c.epoch;
        EXPECT_EQ(r.per_validator.empty(), c.effective == 0) << "epoch " << c.epoch;
        EXPECT_EQ(r.fully_effective.size(), c.effective == amount ? 1u : 0u) << "epoch " << c.epoch;
    }
}

TEST(RegistryTest, ARecordThatEndsBeforeItStartsNeverCounts) {
    for (std::uint64_t e : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{50}, kMax64}) {
        const dg::Registry r = dg::Registry::resolve({rec(1, 1, 5'000'000'000, 5, 5), rec(2, 1, 5'000'000'000, 6, 3)}, e);
        EXPECT_EQ(r.total, 0u);
        EXPECT_TRUE(r.effective.empty());
    }
}

TEST(RegistryTest, EqualRecordsAreGrantedInListOrderAndListedByTuple) {
    // Two identical records from epoch 1 sharing one epoch's floor: the first listed fills first;
    // `effective` still orders the pair by effective amount.
    const u128 a = 40'000'000'000'000;
    const dg::Registry r = dg::Registry::resolve({rec(1, 1, a, 1), rec(1, 1, a, 1)}, 1);
    ASSERT_EQ(r.effective.size(), 2u);
    EXPECT_EQ(r.effective[0].effective, 10'000'000'000'000u);
    EXPECT_EQ(r.effective[1].effective, a);
    ASSERT_EQ(r.fully_effective.size(), 1u);
}

TEST(RegistryTest, ResolvesAtTheLargestEpoch) {
    // Open-ended, ended and far-future records, and a long churn-limited grant: all settle at once.
    const u128 big = 10'000'000'000'000'000'000u;  // 10^19
    const std::vector<tr::DelegationEntry> records = {
        rec(1, 1, 5'000'000'000, 0),
        rec(2, 2, big, 1),
        rec(3, 3, 7'000'000'000, 100, 200),
        rec(4, 4, 3'000'000'000, kMax64 - 1),
        rec(5, 5, 2'000'000'000, kMax64),
        rec(6, 6, 4'000'000'000, kMax64 - 1, kMax64),
    };
    const dg::Registry r = dg::Registry::resolve(records, kMax64);
    EXPECT_EQ(r.total, 5'000'000'000 + big + 3'000'000'000 + 2'000'000'000);
    EXPECT_EQ(effective_of(r, 3), 0u);
    EXPECT_EQ(effective_of(r, 6), 0u);  // released at u64::MAX itself
    EXPECT_EQ(effective_of(r, 5), 2'000'000'000u);
    EXPECT_EQ(r.fully_effective.size(), 4u);
    // One epoch earlier the record ending at u64::MAX still counts, the one starting there not yet.
    const dg::Registry before = dg::Registry::resolve(records, kMax64 - 1);
    EXPECT_EQ(effective_of(before, 6), 4'000'000'000u);
    EXPECT_EQ(effective_of(before, 5), 0u);
}

TEST(RegistryTest, SkippingIdleEpochsMatchesThePlainWalk) {
    std::mt19937_64 rng(20261212);
    const u128 amounts[] = {999'999'999, 1'000'000'000, 7'000'000'000, 30'000'000'000'000, 50'000'000'000'000,
                            120'000'000'000'000, 900'000'000'000'000, 25'000'000'000'000'000};
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<tr::DelegationEntry> records;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            tr::DelegationEntry d;
            d.delegator = static_cast<std::uint32_t>(rng() % 4);
            d.validator = static_cast<std::uint32_t>(rng() % 5);
            d.amount_sat = amounts[rng() % std::size(amounts)] + (rng() % 3);
            d.start_epoch = rng() % 3 == 0 ? 0 : rng() % 40;
            if (rng() % 2) d.end_epoch = rng() % 60;
            d.active = rng() % 8 != 0;
            records.push_back(d);
            if (rng() % 6 == 0) records.push_back(d);  // an exact duplicate
        }
        for (std::uint64_t e = 0; e <= 90; e += 1 + rng() % 4) {
            ASSERT_EQ(dg::Registry::resolve(records, e), plain_resolve(records, e)) << "trial " << trial << " epoch " << e;
        }
    }
}

TEST(OnePercentCapTest, WorkedExamples) {
    struct Case {
        const char* what;
        std::vector<u128> amounts;
        u128 cap;
    };
    std::vector<u128> skewed(99, 1'000'000'000'000);
    skewed.push_back(100'000'000'000'000);
    const Case cases[] = {
        {"ninety-nine small and one large", skewed, 1'000'000'000'000},
        {"ten equal amounts sink to 0", std::vector<u128>(10, 1'000'000'000'000), 0},
        {"a hundred equal amounts", std::vector<u128>(100, 1'000'000'000'000), 1'000'000'000'000},
        {"nothing", {}, 0},
        {"weights 100, 1, 1", {100, 1, 1}, 0},
        // 200 equal amounts of 10^4: 1% of 2 × 10^6 is 2 × 10^4, clipped sum 2 × 10^6 again.
        {"two hundred equal amounts", std::vector<u128>(200, 10'000), 20'000},
    };
    for (const Case& c : cases) EXPECT_EQ(dg::one_percent_cap(c.amounts), c.cap) << c.what;
}

TEST(OnePercentCapTest, StopsAfterThirtyTwoRefinements) {
    // Ninety-nine equal amounts A: every refinement keeps ⌊99 c ÷ 100⌋, so no fixed point comes;
    // the 32nd refinement is the cap (worked out with integer floors: 717,730,532,587 for 10^12;
    // a 33rd would give 710,553,227,261).
    EXPECT_EQ(dg::one_percent_cap(std::vector<u128>(99, 1'000'000'000'000)), 717'730'532'587u);
}

TEST(RegistryDeathTest, AnOverflowingChurnLimitStopsTheNode) {
    // Far beyond any supply. Epoch 0's limit of u128::MAX bounds the total (the second record gets
    // the remaining 2^127 − 1); the next epoch's churn product cannot be formed, which is a fault,
    // never a wrap.
    const u128 half = kMax128 / 2 + 1;
    const std::vector<tr::DelegationEntry> records = {rec(1, 1, half, 0), rec(2, 2, half, 0)};
    EXPECT_EQ(dg::Registry::resolve(records, 0).total, kMax128);
    EXPECT_DEATH((void)dg::Registry::resolve(records, 1), "CONSENSUS INVARIANT VIOLATED");
}
