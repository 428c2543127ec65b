// Rosters, committees and sampling at 1,000 and 100,000 validators.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/delegation.hpp"
#include "pelun-pos-committee/src/sample.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace cm = pelun_pos_committee::committees;
namespace sm = pelun_pos_committee::sample;
namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;

namespace {

// Every byte of the hash is set to `b`, so each benchmark family gets its own fixed seed: 1 for
// committees, 2 for sampling, 3 for the shuffle.
pelun::Hash32 seed(std::uint8_t b) {
    pelun::Hash32 h;
    h.fill(b);
    return h;
}

// n active validators of varied stake, one delegation per hundred validators, a genesis cohort of
// the first tenth.
tr::CommittedState make_state(std::uint32_t n) {
    tr::CommittedState s;
    auto& vs = s.validators.mut();
    for (std::uint32_t i = 0; i < n; ++i) {
        itf::ValidatorRecord v;
        v.index = i;
        // Stakes vary in a 97-step cycle above 2,500,000,000,000; for example, i = 100 gives
        // 2,500,000,000,000 + 3 × 1,000,000,000.
        v.own_stake_sat = 2'500'000'000'000 + std::uint64_t{i % 97} * 1'000'000'000;
        v.activation_epoch = 0;
        vs.emplace(i, v);
    }
    // Runs at i = 0, 100, 200, …, so 1,000 validators get 10 delegation entries and 100,000 get
    // 1,000.
    for (std::uint32_t i = 0; i < n; i += 100) {
        s.delegations.mut().push_back(tr::DelegationEntry{i + 1, i, 5'000'000'000'000, 0, std::nullopt, true});
    }
    // The cohort is the first n / 10 indices, for example 0 to 99 out of 1,000.
    for (std::uint32_t i = 0; i < n / 10; ++i) s.genesis_cohort.push_back(i);
    // Epoch 100 matches the `duty_roster_at(100)` that every benchmark below asks for.
    s.epoch = 100;
    return s;
}

void BM_DutyRoster(benchmark::State& st) {
    const tr::CommittedState s = make_state(static_cast<std::uint32_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(s.duty_roster_at(100));
}
BENCHMARK(BM_DutyRoster)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_CommitteeForSlotHit(benchmark::State& st) {
    const itf::Roster roster = make_state(static_cast<std::uint32_t>(st.range(0))).duty_roster_at(100);
    // This untimed call for slot 3200 comes before the loop, so the timed calls over the same
    // epoch follow work already done once.
    cm::committee_for_slot(seed(1), 3200, roster);
    std::uint64_t slot = 3200;
    for (auto _ : st) {
        benchmark::DoNotOptimize(cm::committee_for_slot(seed(1), slot, roster));
        // Cycles through slots 3200 to 3231: 3200 becomes 3201, and 3231 becomes 3200 + 3232 % 32
        // = 3200. So every call stays in the 32 slots that begin at 3200.
        slot = 3200 + (slot + 1) % 32;
    }
}
BENCHMARK(BM_CommitteeForSlotHit)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_CommitteeForSlotMiss(benchmark::State& st) {
    const itf::Roster roster = make_state(static_cast<std::uint32_t>(st.range(0))).duty_roster_at(100);
    std::uint64_t slot = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(cm::committee_for_slot(seed(1), slot, roster));
        slot += 32;  // a new epoch every time
    }
}
BENCHMARK(BM_CommitteeForSlotMiss)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// What a caller does per attestation: the roster, then the slot's committee (a cache hit).
void BM_DutyRosterThenCommitteeHit(benchmark::State& st) {
    const tr::CommittedState s = make_state(static_cast<std::uint32_t>(st.range(0)));
    // Slots 3200 and 3205 share an epoch. Only the committee lookup is warmed; the roster is
    // rebuilt inside each timed call.
    cm::committee_for_slot(seed(1), 3200, s.duty_roster_at(100));
    for (auto _ : st) benchmark::DoNotOptimize(cm::committee_for_slot(seed(1), 3205, s.duty_roster_at(100)));
}
BENCHMARK(BM_DutyRosterThenCommitteeHit)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_Sample(benchmark::State& st) {
    const itf::Roster roster = make_state(static_cast<std::uint32_t>(st.range(0))).duty_roster_at(100);
    std::uint64_t slot = 0;
    // The slot grows by one each iteration, so no two samples share a slot.
    for (auto _ : st) benchmark::DoNotOptimize(sm::sample(seed(2), slot++, roster));
}
BENCHMARK(BM_Sample)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_Shuffle(benchmark::State& st) {
    std::vector<std::uint32_t> base(static_cast<std::size_t>(st.range(0)));
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint32_t>(i);
    std::uint64_t epoch = 0;
    for (auto _ : st) {
        // The copy is timed along with the shuffle, and each shuffle starts from the identity
        // order 0, 1, 2, ….
        std::vector<std::uint32_t> ids = base;
        // A new epoch each iteration gives the shuffle a fresh stream.
        sm::SortitionStream stream(seed(3), epoch++, sm::STREAM_COMMITTEES);
        cm::shuffle(ids, stream);
        benchmark::DoNotOptimize(ids.data());
    }
}
BENCHMARK(BM_Shuffle)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
