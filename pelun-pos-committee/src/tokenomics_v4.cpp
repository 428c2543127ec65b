/*
 * Computes issuance from a fixed table of per-slot rewards, one entry per paying year, built at
 * compile time. `slot_reward` looks a slot's year up in that table, and `epoch_issuance` adds up
 * one epoch's 32 slots and cuts the sum to the room left under the supply ceiling.
 */
#include "pelun-pos-committee/src/tokenomics_v4.hpp"

#include <array>

#include "pelun-pos-committee/src/fault.hpp"
#include "pelun-pos-committee/src/transition/epoch.hpp"

namespace pelun_pos_committee::tokenomics_v4 {

namespace {

constexpr std::uint64_t PAYING_YEARS = ISSUANCE_END_SLOT / YEAR_SLOTS;  // 40

// Per-slot reward of each paying year.
constexpr std::array<u128, PAYING_YEARS> year_rewards() {
    // Zero-initialised, so every entry the loop does not set stays 0.
    std::array<u128, PAYING_YEARS> r{};
    r[0] = YEAR0_SLOT_REWARD;
    u128 x = DECAY_BASE;  // X(y − 1) for year y
    for (std::uint64_t y = 1; y < PAYING_YEARS; ++y) {
        // Year 1 pays DECAY_BASE / DECAY_DIVISOR. Each later year divides a base that has been cut
        // by a tenth, rounded down, once more than for the year before.
        r[y] = x / DECAY_DIVISOR;
        x = x * 9 / 10;
    }
    return r;
}

constexpr std::array<u128, PAYING_YEARS> YEAR_REWARDS = year_rewards();

}  // namespace

u128 slot_reward(std::uint64_t slot) {
    // From this slot on there is no table entry, so without this guard the index would run past
    // the last of the 40 entries.
    if (slot >= ISSUANCE_END_SLOT) return 0;
    // Integer division gives the year. For example, slot 1,051,919 falls in year 0 and slot
    // 1,051,920 in year 1.
    return YEAR_REWARDS[slot / YEAR_SLOTS];
}

u128 epoch_issuance(std::uint64_t epoch, u128 issued_supply) {
    // Past this epoch, `epoch * 32 + 32` could overflow u64.
    if (epoch > transition::MAX_CLOSABLE_EPOCH) consensus_fault("epoch beyond the issuance schedule's slot range");
    u128 sum = 0;
    for (std::uint64_t s = epoch * 32; s < epoch * 32 + 32; ++s) sum += slot_reward(s);
    // The room is zero when the supply is at or above the ceiling, so such an epoch issues 0.
    const u128 room = issued_supply < SUPPLY_CEILING ? SUPPLY_CEILING - issued_supply : 0;
    return sum < room ? sum : room;
}

}  // namespace pelun_pos_committee::tokenomics_v4
