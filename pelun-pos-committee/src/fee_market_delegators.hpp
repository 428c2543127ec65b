// The split of a validator's fee credit among its delegators.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"

namespace pelun_pos_committee::fee_market {

using pelun::u128;

struct DelegatorShares {
    std::vector<std::pair<std::uint32_t, u128>> shares;  // (delegator, share), input order
    u128 remainder = 0;
    bool operator==(const DelegatorShares&) const = default;
};

// share_i = ⌊amount × stake_i ÷ Σ stakes⌋, the remainder what the floors leave; every share 0 and
// the whole amount left over when the amount or the stake total is 0. An overflow halts the node.
DelegatorShares split_delegator_fees(const std::vector<std::pair<std::uint32_t, u128>>& stakes, u128 amount);

}  // namespace pelun_pos_committee::fee_market
