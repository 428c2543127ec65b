// Supply accounting: the coins a state accounts for, and the rule that a block may raise them by
// no more than its issuance and the stake it mints.
#pragma once
#include <optional>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::transition {

// UTXO total + every validator's own stake + every delegation record's amount + the sums of
// fee_credits, balances_b, balances_c and balances_d, less the sum of balances_a (0 when that
// would be negative). Every sum is checked: none when one overflows.
std::optional<u128> accounted_supply_sat(const CommittedState& state);

// issued = N.issued_supply − P.issued_supply (0 when negative); conserved when
// accounted(N) ≤ accounted(P) + issued + minted, the bound saturating at u128::MAX. A state whose
// accounted supply overflows is never conserved.
bool supply_conserved(const CommittedState& parent, const CommittedState& next, u128 minted);

}  // namespace pelun_pos_committee::transition
