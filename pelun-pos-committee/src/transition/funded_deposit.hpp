// The funded deposit: a new validator admitted by spending coins from the UTXO set. The funding
// coins pay the stake, the fees at a capped base-fee rate and a change output; one signature by
// the owner of the funding coins and one by the new validator key (proof of possession)
// authorize it.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/eutxo.hpp"
#include "pelun-pos-committee/src/transition/tx_decode.hpp"
#include "pelun-pos-committee/src/transition/tx_effect.hpp"

namespace pelun_pos_committee::transition::funded {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;
using pelun::u128;

inline constexpr std::uint64_t FUNDED_VALIDATOR_ADMISSION_ACTIVATION_EPOCH = 2884;

// Hybrid keys and signatures of suite 1 (ML-DSA-65 with Falcon-1024) in their envelope.
inline constexpr std::size_t HYBRID_PUBKEY_BYTES = 3749;
inline constexpr std::uint8_t SUITE1_ENVELOPE[4] = {0x7E, 0x3A, 0x01, 0x00};
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 4593;
inline constexpr std::size_t MIN_SIGNATURE_BYTES_EXCLUSIVE = 3313;  // a signature must be longer
inline constexpr std::size_t MAX_FUNDING_INPUTS = 128;
inline constexpr u128 MAX_COMMISSION_BPS = 10000;
inline constexpr u128 MIN_STAKE_SAT = 2500000000000ULL;
inline constexpr u128 MAX_STAKE_SAT = 10000000000000000000ULL;
inline constexpr std::uint64_t MIN_CHANGE_SAT = 1000;
inline constexpr u128 MIN_MAX_BASE_FEE_RATE = 10;
inline constexpr u128 MAX_FEE_RATE = u128(10000000000ULL) * u128(1000000000000ULL);  // 10^22
inline constexpr std::uint64_t DECLARED_BYTES_LIMIT = 3740595;                        // exclusive
// Two u32 prefixes and two signatures of the largest accepted size.
inline constexpr std::uint64_t SIGNATURE_RESERVE_BYTES = 2 * (4 + MAX_SIGNATURE_BYTES);
inline constexpr std::uint64_t GAS_PER_BYTE = 16;
inline constexpr std::uint64_t GAS_BASE = 150496;
// The detail byte of every NonCanonical refusal of a funded deposit.
inline constexpr std::uint8_t NON_CANONICAL_DETAIL = 11;

inline constexpr std::string_view INTENT_DOMAIN = "PELUN:VALIDATOR:DEPOSIT:V1";
inline constexpr std::string_view ROLE_FUNDING = "PELUN:VALIDATOR:FUNDING:V1";
inline constexpr std::string_view ROLE_POSSESSION = "PELUN:VALIDATOR:POSSESSION:V1";

enum class FundedDepositReject : std::uint8_t {
    NotActive = 0,
    Network = 1,
    Expired = 2,
    Shape = 3,
    Signature = 4,
    Stake = 5,
    AlreadyRegistered = 6,
    MissingInput = 7,
    Ownership = 8,
    FeeCap = 9,
    Conservation = 10,
    OutputCollision = 11,
    RegistryFull = 12,
    Arithmetic = 13,
};

struct FundedDeposit {
    // The intent: everything the two signatures cover.
    Hash32 network_domain{};
    std::uint64_t expiry_epoch = 0;
    Bytes funding_pubkey;
    std::vector<OutPoint> funding_inputs;
    Bytes validator_pubkey;
    u128 stake = 0;
    Hash32 randao_commitment{};
    Hash32 withdrawal_credentials{};
    u128 commission_bps = 0;
    std::uint64_t change_value_sat = 0;
    Hash32 change_script_hash{};
    u128 max_base_fee_rate = 0;
    u128 tip_rate = 0;
    std::uint64_t declared_bytes = 0;
    // The authorizations.
    Bytes funding_signature;
    Bytes possession_signature;

    // 0x0B, then the intent fields in order.
    Bytes intent_bytes() const;
    // SHA3-256(INTENT_DOMAIN ‖ intent bytes), the domain text unpadded; also the spend signing root.
    Hash32 intent_root() const;
    // SHA3-256(role text ‖ intent root), the role text unpadded.
    Hash32 role_root(std::string_view role) const;
    // The intent bytes, then both signatures u32-length-prefixed.
    Bytes canonical_bytes() const;
    // Length of the intent bytes plus the signature reserve; what declared_bytes must equal.
    std::uint64_t reserved_tx_bytes() const;

    // The static shape rules; the decoder refuses every deposit that breaks them.
    pelun::Result<pelun::Unit, FundedDepositReject> validate_shape() const;
    // Gas = 16 × declared_bytes + 150,496 (saturating); base and tip are the ceiling of
    // rate × gas ÷ 1000, a product above u128::MAX taken as u128::MAX.
    static TxEffect charge(u128 base_fee_rate, u128 tip_rate, std::uint64_t declared_bytes);
    // stake + change + the base charge at max_base_fee_rate + the tip charge; none on overflow.
    std::optional<u128> required_funding_sat() const;
    // Shape, then both signatures' envelopes and their verification under their role roots.
    pelun::Result<pelun::Unit, FundedDepositReject> verify_authorizations(
        const attestation::SignatureVerifier& verifier) const;

    // Reads the fields after the 0x0B tag. Over-long bounded fields, an input count outside
    // 1 to 128 and a failed shape check are NonCanonical(11); a short input is Truncated. The
    // caller checks for trailing bytes.
    static pelun::Result<FundedDeposit, TxDecodeError> decode(TxReader& reader);

    bool operator==(const FundedDeposit&) const = default;
};

}  // namespace pelun_pos_committee::transition::funded
