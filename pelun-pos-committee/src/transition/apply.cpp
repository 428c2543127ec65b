/*
 * Sends a decoded transaction to the handler for its variant and turns each handler's own
 * rejection into a TxReject. Transfers and funded deposits carry their handler's code in the
 * TxReject, and slashing evidence is refused with code 0. Every other variant goes to the staking
 * lifecycle, whose result is returned unchanged.
 */
#include "pelun-pos-committee/src/transition/apply.hpp"

#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit_state.hpp"
#include "pelun-pos-committee/src/transition/spend.hpp"

namespace pelun_pos_committee::transition {

namespace {

// Keeps the SpendReject value as the code, so that compute_post_state can turn it back into a
// Transfer error that names the reason.
TxReject spend_reject(SpendReject r) { return TxReject{TxRejectKind::Spend, static_cast<std::uint8_t>(r)}; }

}  // namespace

pelun::Result<TxEffect, TxReject> apply_transaction(CommittedState& s, const PosTransaction& tx, u128 total_stake,
                                                    const attestation::SignatureVerifier& verifier, u128 base_fee) {
    if (const auto* t = std::get_if<Transfer>(&tx.v)) {
        auto r = apply_transfer(s, tx, *t, base_fee, verifier);
        if (!r) return pelun::Err{spend_reject(r.error())};
        return *r;
    }
    if (const auto* t = std::get_if<TransferV2>(&tx.v)) {
        auto r = apply_transfer_v2(s, tx, *t, base_fee, verifier);
        if (!r) return pelun::Err{spend_reject(r.error())};
        return *r;
    }
    if (const auto* d = std::get_if<funded::FundedDeposit>(&tx.v)) {
        auto ok = funded::validate_funded_deposit(s, *d, total_stake, verifier, base_fee);
        if (!ok) return pelun::Err{TxReject{TxRejectKind::FundedDeposit, static_cast<std::uint8_t>(ok.error())}};
        // Registration uses the value that validation returned, so it runs only after validation
        // has succeeded.
        return funded::register_funded_deposit(s, *d, *ok);
    }
    // The block pipeline handles slashing evidence itself before it calls this function, so
    // evidence reaching this point is refused.
    if (std::holds_alternative<SlashingEvidence>(tx.v)) {
        return pelun::Err{TxReject{TxRejectKind::SlashingEvidence, 0}};
    }
    return staking::apply_lifecycle(s, tx, total_stake, verifier);
}

}  // namespace pelun_pos_committee::transition
