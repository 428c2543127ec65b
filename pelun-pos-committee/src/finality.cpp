/*
 * Closes one epoch's boundary tally, then updates inactivity deductions. tally_epoch weighs each
 * roster validator by its weight minus its current deduction and keeps one unambiguous vote per
 * validator for this target. It sums valid votes per target root. A root with at least two thirds
 * of the denominator justifies the epoch and may finalize its source. Each call reads and writes
 * the justified, finalized and deductions fields of the shared state, so its result depends on
 * every earlier call.
 */
#include "pelun-pos-committee/src/finality.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/src/arith.hpp"
#include "pelun-pos-committee/src/fault.hpp"

namespace pelun_pos_committee::finality {

namespace {

// Equal in the six fields a vote carries besides its validator.
bool same_vote(const attestation::AttestationData& a, const attestation::AttestationData& b) {
    return a.slot == b.slot && a.source_epoch == b.source_epoch && a.target_epoch == b.target_epoch &&
           a.head_root == b.head_root && a.source_root == b.source_root && a.target_root == b.target_root;
}

u128 add_or_halt(u128 a, u128 b) {
    auto r = pelun::checked_add(a, b);
    if (!r) consensus_fault("boundary tally sum overflows");
    return *r;
}

}  // namespace

std::uint64_t inactivity_deduction(std::uint64_t w, std::uint64_t m) {
    // The product of two u64 values fits in u128. The result is at least 1 and never more than w.
    const u128 scaled = u128(w) * u128(m) / INACTIVITY_QUOTIENT;
    const u128 at_least_one = std::max<u128>(1, scaled);
    return std::min(w, static_cast<std::uint64_t>(at_least_one));
}

void tally_epoch(FinalityState& state, std::uint64_t epoch, const interfaces::Roster& roster,
                 const std::vector<BoundaryVote>& kept) {
    // Taken before the tally, because state.justified may be replaced below while votes and
    // finalization must use the value held at the start.
    const Checkpoint source = state.justified;

    // 1–2. Tally weights and the denominator.
    std::map<std::uint32_t, std::uint64_t> weight;
    u128 full = 0;
    for (const auto& e : roster) {
        auto d = state.deductions.find(e.validator);
        // Subtraction saturates, so a deduction above the weight leaves 0. full sums the weights
        // before deductions.
        weight[e.validator] = pelun::sat_sub(e.weight, d == state.deductions.end() ? 0 : d->second);
        full = add_or_halt(full, e.weight);
    }
    u128 reduced = 0;
    for (const auto& [v, w] : weight) reduced = add_or_halt(reduced, w);
    // From DENOMINATOR_FLOOR_EPOCH on, deductions cannot push the threshold below half the full
    // weight. Example: full 100 and reduced 30 give denominator 50, so a root needs 3w ≥ 100, i.e.
    // w ≥ 34.
    const u128 denominator = epoch >= DENOMINATOR_FLOOR_EPOCH ? std::max(reduced, full / 2) : reduced;

    // 3–4. Candidates; a validator with two different votes for this target has none.
    std::map<std::uint32_t, attestation::AttestationData> first;
    std::set<std::uint32_t> conflicting;
    for (const auto& [v, data] : kept) {
        // Votes for another target, or from validators not in the roster, are ignored.
        if (data.target_epoch != epoch || !weight.contains(v)) continue;
        auto [it, inserted] = first.emplace(v, data);
        // A repeated identical vote is harmless. A differing one marks the validator, and the
        // erase below drops even its first vote.
        if (!inserted && !same_vote(it->second, data)) conflicting.insert(v);
    }
    for (std::uint32_t v : conflicting) first.erase(v);

    // 5–6. Valid votes name the source justified at the start of the close.
    std::set<std::uint32_t> valid;
    std::map<pelun::Hash32, u128> tally;
    for (const auto& [v, data] : first) {
        if (data.source_epoch != source.epoch || data.source_root != source.root ||
            data.source_epoch >= data.target_epoch) {
            continue;
        }
        valid.insert(v);
        u128& t = tally[data.target_root];
        t = add_or_halt(t, weight[v]);
    }
    if (denominator != 0) {
        const auto twice_total = pelun::checked_mul<u128>(denominator, 2);
        if (!twice_total) consensus_fault("boundary tally denominator overflows");
        for (const auto& [root, w] : tally) {
            const auto thrice = pelun::checked_mul<u128>(w, 3);
            if (!thrice) consensus_fault("boundary tally weight overflows");
            // Tests w ≥ ⅔ of the denominator without division. Roots are visited in ascending
            // order and the first that passes is taken.
            if (*thrice < *twice_total) continue;
            state.justified_roots[epoch] = root;
            if (epoch > state.justified.epoch) state.justified = Checkpoint{root, epoch};
            // The source is finalized only when this epoch directly follows it.
            if (source.epoch + 1 == epoch && source.epoch > state.finalized.epoch) state.finalized = source;
            break;
        }
    }

    // 7. Inactivity deductions while finality lags.
    const std::uint64_t gap = pelun::sat_sub(epoch, state.finalized.epoch);
    // The gap saturates at 0 if the finalized epoch is not behind.
    if (gap > INACTIVITY_GRACE_EPOCHS) {
        const std::uint64_t m = gap - INACTIVITY_GRACE_EPOCHS;
        for (const auto& e : roster) {
            // Validators with a valid vote this epoch, and those of zero tally weight, are not
            // charged.
            if (valid.contains(e.validator)) continue;
            const std::uint64_t w = weight[e.validator];
            if (w == 0) continue;
            std::uint64_t& total = state.deductions[e.validator];
            auto sum = pelun::checked_add(total, inactivity_deduction(w, m));
            if (!sum) consensus_fault("inactivity deduction overflows");
            total = *sum;
        }
    }

    // 8. Recovery.
    if (epoch >= DENOMINATOR_FLOOR_EPOCH) {
        for (const auto& e : roster) {
            // When finality lags past the grace period, only valid voters recover. Otherwise every
            // roster validator with a deduction does, by max(1, d ÷ RECOVERY_QUOTIENT).
            if (gap > INACTIVITY_GRACE_EPOCHS && !valid.contains(e.validator)) continue;
            auto it = state.deductions.find(e.validator);
            if (it == state.deductions.end()) continue;
            it->second = pelun::sat_sub(it->second, std::max<std::uint64_t>(1, it->second / RECOVERY_QUOTIENT));
        }
        // Entries that reached 0 are removed, so the map keeps only positive deductions.
        std::erase_if(state.deductions, [](const auto& kv) { return kv.second == 0; });
    }
}

}  // namespace pelun_pos_committee::finality
