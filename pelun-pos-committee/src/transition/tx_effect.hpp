// The results of applying a transaction: its cost on success, a kind and code on refusal.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"

namespace pelun_pos_committee::transition {

using pelun::u128;

// What applying a transaction costs.
struct TxEffect {
    u128 base = 0;  // base charge
    u128 tip = 0;   // tip charge
    std::uint64_t gas = 0;
    std::uint64_t bytes = 0;

    bool operator==(const TxEffect&) const = default;
};

// Why applying a transaction was refused: a kind and a code.
enum class TxRejectKind : std::uint8_t {
    FundedDeposit = 0,  // code: the FundedDepositReject value
    Spend = 1,          // code: the SpendReject value
    Lifecycle = 2,      // code: 0, or the withdrawal plan's code
    NotActive = 3,      // code: 0
    SlashingEvidence = 4,  // code: 0; applied by apply_slashing_evidence instead
};

struct TxReject {
    TxRejectKind kind = TxRejectKind::NotActive;
    std::uint8_t code = 0;

    bool operator==(const TxReject&) const = default;
};

}  // namespace pelun_pos_committee::transition
