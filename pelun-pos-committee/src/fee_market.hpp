// Gas, fees and the base fee: what a transfer is charged, and how the base fee moves from one
// block to the next.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx_effect.hpp"

namespace pelun_pos_committee::fee_market {

using pelun::u128;

inline constexpr std::uint64_t GAS_PER_SIGNATURE = 72748;
inline constexpr std::uint64_t GAS_PER_BYTE = 16;
inline constexpr std::uint64_t GAS_BASE_TRANSFER = 5000;
inline constexpr std::uint64_t TX_GAS_CEILING = 60000000;
inline constexpr u128 FEE_RATE_CEILING = u128(10000000000ULL) * u128(1000000000000ULL);  // 10^22
inline constexpr u128 BASE_FEE_FLOOR = 10;
inline constexpr std::uint64_t GAS_TARGET = 30000000;
inline constexpr std::uint64_t BYTE_TARGET = 131072;
inline constexpr std::uint64_t BYTE_TARGET_DOUBLED = 262144;
inline constexpr std::uint64_t BYTE_TARGET_DOUBLING_EPOCH = 800;
inline constexpr u128 BASE_FEE_MAX_CHANGE_DENOMINATOR = 8;

// n × 72,748 + (16 × d + 5,000), every product and sum saturating at u64::MAX.
std::uint64_t transfer_gas(std::uint64_t signatures, std::uint64_t declared_bytes);

// The charge of n signatures and d declared bytes at base fee f and tip rate r (millisat per gas):
// gas as above, base = ⌈f × gas ÷ 1000⌉, tip = ⌈r × gas ÷ 1000⌉ (a product above u128::MAX taken
// as u128::MAX), bytes = d.
transition::TxEffect charge(std::uint32_t signatures, std::uint64_t declared_bytes, u128 base_fee, u128 tip_rate);

// The base fee a block of epoch `epoch` must charge on top of `parent`: the parent's fee moved by
// at most one eighth towards the fuller of the gas and byte targets, within [10, 10^22].
u128 next_base_fee_at(const transition::CommittedState& parent, std::uint64_t epoch);

}  // namespace pelun_pos_committee::fee_market
