// What the epoch close pays out: the epoch's issuance to the validators that attested, and the
// fee credits of the epoch split between validators and their delegators.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::rewards {

using pelun::u128;

inline constexpr u128 COMMISSION_CEILING_BPS = 10'000;

// Each roster entry (v, w) with w > 0 whose validator attested and is registered gains
// ⌊issuance × w ÷ Σ w⌋ on its own stake, and the issued supply grows by the same. Shares of the
// others and the rounding remainders are not minted. Returns what was minted.
u128 pay_epoch_rewards(transition::CommittedState& next, const interfaces::Roster& roster, u128 issuance);

// Empties `next.fee_credits`, settling each credit at epoch `epoch`: dropped when its validator is
// not registered; otherwise the delegated part (by delegated total over own stake plus delegated
// total, own stake as in `given`) less the validator's commission goes to the delegators by their
// active amounts, and the rest to the validator's own stake.
void settle_fee_credits(const transition::CommittedState& given, transition::CommittedState& next,
                        std::uint64_t epoch);

}  // namespace pelun_pos_committee::rewards
