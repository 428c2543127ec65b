/*
 * Names a slot's proposer from the single stake-weighted pick. An empty pick, which happens when
 * no roster entry has weight, gives none.
 */
#include "pelun-pos-committee/src/schedule.hpp"

#include "pelun-pos-committee/src/sample.hpp"

namespace pelun_pos_committee::schedule {

std::optional<std::uint32_t> proposer(const pelun::Hash32& seed, std::uint64_t slot, const interfaces::Roster& roster) {
    const std::vector<std::uint32_t> picked = sample::sample(seed, slot, roster);
    if (picked.empty()) return std::nullopt;
    return picked.front();
}

}  // namespace pelun_pos_committee::schedule
