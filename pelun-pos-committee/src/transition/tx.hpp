// Transactions: the ten variants of PosTransaction, their one canonical byte encoding, the strict
// decoder's error type, the digests derived from a transaction, and the results of applying one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit.hpp"
#include "pelun-pos-committee/src/transition/tx_decode.hpp"
#include "pelun-pos-committee/src/transition/tx_effect.hpp"

namespace pelun_pos_committee {

namespace staking {

// The signed part of an authenticated exit.
struct ExitTx {
    pelun::Hash32 pubkey_hash{};  // SHA3-256 of the exiting validator's public key
    std::uint64_t epoch = 0;      // the epoch of the block that may include it

    // SHA3-256(DS_EXIT ‖ pubkey_hash ‖ epoch u64): 56 bytes hashed.
    pelun::Hash32 signing_root() const;

    bool operator==(const ExitTx&) const = default;
};

}  // namespace staking

namespace slashing {

// Two signed attestations of one validator.
struct SlashingEvidence {
    attestation::Attestation first;
    attestation::Attestation second;

    bool operator==(const SlashingEvidence&) const = default;
};

}  // namespace slashing

namespace transition {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;
using pelun::u128;
using funded::FundedDeposit;

// Wire tags.
inline constexpr std::uint8_t TAG_TRANSFER = 0x01;
inline constexpr std::uint8_t TAG_DEPOSIT = 0x02;
inline constexpr std::uint8_t TAG_EXIT = 0x03;
inline constexpr std::uint8_t TAG_DELEGATE = 0x04;
inline constexpr std::uint8_t TAG_SLASHING_EVIDENCE = 0x05;
inline constexpr std::uint8_t TAG_TRANSFER_V2 = 0x06;
inline constexpr std::uint8_t TAG_RANDAO_RECOMMIT = 0x0A;
inline constexpr std::uint8_t TAG_FUNDED_DEPOSIT = 0x0B;
inline constexpr std::uint8_t TAG_EXIT_V2 = 0x0C;
inline constexpr std::uint8_t TAG_WITHDRAW = 0x0D;

// Sub-tags of slashing evidence.
inline constexpr std::uint8_t EVIDENCE_PROPOSALS = 1;
inline constexpr std::uint8_t EVIDENCE_ATTESTATIONS = 2;

struct TxOutput {
    std::uint64_t value_sat = 0;
    Hash32 script_hash{};  // SHA3-256 of the hybrid public key that may spend it

    bool operator==(const TxOutput&) const = default;
};

struct TransferInput {
    Hash32 txid{};           // transaction that created the spent output
    std::uint32_t vout = 0;  // its output position
    Bytes pubkey;            // the spending hybrid public key
    Bytes signature;         // hybrid signature over the checked signing root

    bool operator==(const TransferInput&) const = default;
};

struct Transfer {
    std::vector<TransferInput> inputs;
    std::vector<TxOutput> outputs;
    std::uint64_t declared_bytes = 0;  // the size the sender pays for
    u128 tip_rate = 0;                 // millisat per gas offered to the proposer

    bool operator==(const Transfer&) const = default;
};

// One distinct spending key of a TransferV2 and its signature.
struct WitnessKey {
    Bytes pubkey;
    Bytes signature;

    bool operator==(const WitnessKey&) const = default;
};

struct TransferV2Input {
    Hash32 txid{};
    std::uint32_t vout = 0;
    std::uint32_t key_index = 0;  // position in the witness table

    bool operator==(const TransferV2Input&) const = default;
};

// The deduplicated transfer: inputs point into a witness table.
struct TransferV2 {
    std::vector<WitnessKey> witnesses;
    std::vector<TransferV2Input> inputs;
    std::vector<TxOutput> outputs;
    std::uint64_t declared_bytes = 0;
    u128 tip_rate = 0;

    bool operator==(const TransferV2&) const = default;
};

// The unfunded deposit, accepted only while the genesis state is built.
struct Deposit {
    Bytes pubkey;
    u128 stake = 0;
    Hash32 randao_commitment{};
    Bytes withdrawal_credentials;
    u128 commission_bps = 0;
    Bytes signature;

    bool operator==(const Deposit&) const = default;
};

struct Exit {
    std::uint32_t validator = 0;

    bool operator==(const Exit&) const = default;
};

struct Withdraw {
    std::uint32_t validator = 0;

    bool operator==(const Withdraw&) const = default;
};

// The authenticated exit.
struct ExitV2 {
    staking::ExitTx exit;
    Bytes signature;  // over exit.signing_root()

    bool operator==(const ExitV2&) const = default;
};

struct RandaoRecommit {
    std::uint32_t validator = 0;
    Hash32 commitment{};  // the new RANDAO chain commitment
    std::uint64_t epoch = 0;
    Bytes signature;

    bool operator==(const RandaoRecommit&) const = default;
};

struct Delegate {
    std::uint32_t delegator = 0;
    std::uint32_t validator = 0;
    u128 amount = 0;
    bool flag = false;  // one byte on the wire, 0 or 1

    bool operator==(const Delegate&) const = default;
};

struct ProposalPair {
    interfaces::ProposalEnvelope first;
    interfaces::ProposalEnvelope second;

    bool operator==(const ProposalPair&) const = default;
};

// What slashing evidence carries: two signed headers (sub-tag 1) or two signed attestations (2).
struct EvidencePair {
    std::variant<ProposalPair, slashing::SlashingEvidence> v;

    bool is_proposals() const { return v.index() == 0; }
    bool operator==(const EvidencePair&) const = default;
};

struct SlashingEvidence {
    EvidencePair pair;

    bool operator==(const SlashingEvidence&) const = default;
};

struct PosTransaction {
    std::variant<FundedDeposit, Transfer, TransferV2, Deposit, Exit, Withdraw, ExitV2, RandaoRecommit, Delegate,
                 SlashingEvidence>
        v;

    std::uint8_t tag() const;
    // How RPC answers and logs name the transaction ("transfer", "funded_deposit", ...).
    std::string_view kind_name() const;

    Bytes canonical_bytes() const;
    // The strict decoder: accepts exactly the canonical encodings.
    static pelun::Result<PosTransaction, TxDecodeError> from_canonical_bytes(ByteView bytes);

    // Transfers: DS_SPEND over outpoints, outputs, declared_bytes and tip_rate (no witnesses).
    // Funded deposit: its intent root. Everything else: DS_SPEND over the whole canonical bytes.
    Hash32 spend_signing_root() const;
    // What input signatures sign: the spend signing root, or at epoch u64::MAX (genesis build)
    // SHA3-256(DS_SPEND2 ‖ "PLUN4:VIROVIV-4:MAINNET" padded to 32 ‖ spend signing root).
    Hash32 checked_signing_root(std::uint64_t epoch) const;
    // SHA3-256(DS_TXID ‖ spend signing root).
    Hash32 txid() const;

    bool operator==(const PosTransaction&) const = default;
};

}  // namespace transition
}  // namespace pelun_pos_committee
