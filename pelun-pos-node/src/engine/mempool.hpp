// The mempool: admission of transactions from the network, RPC and the node itself, packing of a
// proposal, bars on transactions the transition refused, the inclusion record, and the upkeep
// after every applied block (included, no-longer-valid, expired and stale transactions leave).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

inline constexpr std::size_t MEMPOOL_CAPACITY = 4096;
inline constexpr std::uint64_t MEMPOOL_MAX_PER_SOURCE = 64;
inline constexpr std::size_t MAX_TX_BARS = 4096;
inline constexpr std::uint64_t BAR_SLOTS = 128;
inline constexpr std::uint64_t MEMPOOL_TTL_SLOTS = 100;
inline constexpr std::size_t MAX_PROPOSAL_TXS = 256;
inline constexpr std::uint64_t PROPOSAL_BYTES = 262144;
inline constexpr std::uint64_t PROPOSAL_BYTES_DOUBLED = 524288;
inline constexpr std::uint64_t PROPOSAL_BYTES_DOUBLING_EPOCH = 800;
// Flag days, as wall slots.
inline constexpr std::uint64_t TRANSFER_V2_SLOT = 25600;
inline constexpr std::uint64_t LIFECYCLE_SLOT = 92288;
inline constexpr std::size_t MAX_TRANSFER_OUTPUTS = 256;
inline constexpr std::uint64_t MIN_OUTPUT_VALUE = 1000;
// How far the declared size may pass the canonical length.
inline constexpr std::uint64_t DECLARED_SIZE_SLACK = 4589;

// The Invalid texts of admission.
namespace invalid_text {
inline constexpr std::string_view FUNDED_OTHER_NETWORK =
    "funded deposit belongs to a different genesis manifest";
inline constexpr std::string_view FUNDED_NOT_ACTIVE =
    "funded validator admission is not active: FUNDED_VALIDATOR_ADMISSION_ACTIVATION_EPOCH is unarmed or not reached";
inline constexpr std::string_view FUNDED_EXPIRED =
    "funded deposit has expired";
inline constexpr std::string_view FUNDED_AUTHORIZATION =
    "invalid funded deposit shape or hybrid PQ authorization";
inline constexpr std::string_view NO_INPUTS =
    "transfer has no inputs — it spends nothing and cannot apply";
inline constexpr std::string_view NO_OUTPUTS =
    "transfer has no outputs — it pays no one and cannot apply";
inline constexpr std::string_view TOO_MANY_OUTPUTS =
    "transfer creates more outputs than the per-transaction cap —                      each output is a permanent ledger entry on every node";
inline constexpr std::string_view DUST_OUTPUT =
    "transfer creates a dust or zero-value output — below the minimum                      output value, it grows the permanent ledger for (almost) nothing";
inline constexpr std::string_view TIP_ABOVE_CEILING =
    "transfer names a tip above the consensus ceiling — no block could carry it";
inline constexpr std::string_view GAS_ABOVE_CEILING =
    "transfer declares more gas than a whole block may spend — no block could carry it";
inline constexpr std::string_view DECLARED_SIZE =
    "transfer declares far more bytes than its encoding carries — the declared size is what the block byte cap counts, so this would crowd honest transactions out of blocks without carrying anything";
inline constexpr std::string_view BAD_SIGNATURE =
    "transfer carries a signature that does not verify";
inline constexpr std::string_view TRANSFER_V2_NOT_ACTIVE =
    "deduplicated transfers (tag 0x06) are not active: the format ships behind a flag day (TRANSFER_WITNESS_DEDUP_ACTIVATION_EPOCH) that this chain has not reached";
inline constexpr std::string_view NO_WITNESS_KEYS =
    "deduplicated transfer carries no witness keys — nothing authorises it";
inline constexpr std::string_view REPEATED_WITNESS_KEY =
    "deduplicated transfer repeats a witness key — one entry per owner";
inline constexpr std::string_view KEY_INDEX_OUTSIDE =
    "transfer input names a witness index outside the table";
inline constexpr std::string_view UNREFERENCED_WITNESS =
    "witness table carries an entry no input references — unpaid padding";
inline constexpr std::string_view DEPOSIT_REFUSED =
    "deposits are not accepted: bonding is not yet funded from the UTXO set, so a deposit would create stake without spending coins";
inline constexpr std::string_view EXIT_REFUSED =
    "exits are not accepted: the Exit message is not authenticated, so anyone could retire any validator irreversibly";
inline constexpr std::string_view DELEGATE_REFUSED =
    "delegations are not accepted: bonding is not yet funded from the UTXO set, so a delegation would create stake without spending coins";
inline constexpr std::string_view WITHDRAW_NOT_ACTIVE =
    "validator withdrawals (tag 0x0D) are not active";
inline constexpr std::string_view EXIT_V2_NOT_ACTIVE =
    "authenticated exits (tag 0x0C) are not active: the format ships behind a flag day (EXIT_AUTH_ACTIVATION_EPOCH) that this chain has not reached, and lifecycle activation remains disabled";
inline constexpr std::string_view EXIT_V2_NO_SIGNATURE =
    "authenticated exit carries no signature — nothing authorises it";
inline constexpr std::string_view EXIT_V2_WRONG_EPOCH =
    "authenticated exit is signed for a different epoch than the one it would be included in; consensus binds the two, so this can never apply";
inline constexpr std::string_view RECOMMIT_NOT_ACTIVE =
    "RANDAO re-commits (tag 0x0A) are not active: the format ships                      behind a flag day (RANDAO_RECOMMIT_ACTIVATION_EPOCH) that this                      chain has not reached, and lifecycle activation remains disabled";
inline constexpr std::string_view EVIDENCE_NOT_ACTIVE =
    "slashing evidence (tag 0x05) is not active: the transaction ships behind a flag day (SLASHING_EVIDENCE_ACTIVATION_EPOCH) that this chain has not reached, so no block could carry it";
inline constexpr std::string_view FUNDED_CONFLICT =
    "funded deposit conflicts with a pending input or validator key";
inline constexpr std::string_view LIFECYCLE_STATE =
    "lifecycle transaction fails committed-state validation";
inline constexpr std::string_view MISSING_INPUT =
    "transfer spends an output this chain does not have and no pending transaction creates — it cannot apply until that output exists";
}  // namespace invalid_text

// Why admission refused a transaction.
struct Refusal {
    enum class Kind : std::uint8_t { AtCapacity = 0, Invalid = 1, PreviouslyRefused = 2, TooManyFromSource = 3 };
    Kind kind = Kind::AtCapacity;
    std::string text;             // Invalid: one of invalid_text
    std::uint64_t until_slot = 0;  // PreviouslyRefused

    static Refusal at_capacity() { return {Kind::AtCapacity, {}, 0}; }
    static Refusal invalid(std::string_view text) { return {Kind::Invalid, std::string(text), 0}; }
    static Refusal previously_refused(std::uint64_t until) { return {Kind::PreviouslyRefused, {}, until}; }
    static Refusal too_many_from_source() { return {Kind::TooManyFromSource, {}, 0}; }

    // AtCapacity, Invalid("…"), PreviouslyRefused { until_slot: N }, TooManyFromSource.
    std::string debug() const;
    bool operator==(const Refusal&) const = default;
};

struct Admitted {
    bool already_pending = false;  // the same canonical bytes were pending; nothing changed
};

// Admission: duplicates, bars, the per-source quota, capacity with low-fee eviction, the kind
// rules at the wall slot, conflicts with pending funded deposits, the lifecycle dry run and, for a
// transfer, inputs that exist (unspent at the head, or created by a pending transaction); an
// admitted transaction is broadcast as a transaction frame. No refusal broadcasts anything.
pelun::Result<Admitted, Refusal> on_transaction(Engine& e, PosTransaction tx);

// The candidates of a proposal at `epoch`, in block order.
std::vector<PosTransaction> select_transactions(const Engine& e, std::uint64_t epoch);

// Bars the bytes until slot + 128 (hits 0); expired bars go first, then the smallest keys while
// 4,096 remain. The mempool is not touched.
void reject_transaction(Engine& e, Bytes bytes, std::uint64_t slot);

// Whether tx and some pending transaction, one of them a funded deposit, share a spent outpoint
// or are two funded deposits of one validator key.
bool funded_mempool_conflict(const Engine& e, const PosTransaction& tx);

// The lifecycle dry run on the head state (with the hybrid verifier); other kinds pass.
pelun::Result<pelun::Unit, Refusal> validate_lifecycle_admission(const Engine& e, const PosTransaction& tx);

// Drops pending lifecycle transactions the head state no longer admits (signatures not checked
// again), then admission slots and suspects that are no longer pending. Nothing is barred,
// counted or printed.
void revalidate_lifecycle_mempool(Engine& e);

// Records the transactions of a canonical block at `slot`; a known txid keeps its place.
void note_tx_slots(Engine& e, std::uint64_t slot, const std::vector<PosTransaction>& txs);

// The declared-size text when declared passes the canonical length + 4,589.
std::optional<std::string_view> declared_size_bound(std::uint64_t canonical_len, std::uint64_t declared);
std::optional<std::string_view> declared_size_bound(const PosTransaction& tx, std::uint64_t declared);

// Upkeep after the canonical block `block` (whose decoded transactions are txs) was applied and
// published: its transactions leave, the inclusion record, revalidation, and the TTL.
void mempool_after_block(Engine& e, const BlockEnvelope& block, const std::vector<PosTransaction>& txs);

// Once per head epoch: marks pending transactions whose spent outputs are missing from the head
// state, evicts and bars those marked at the previous sweep and still missing one.
void stale_input_sweep(Engine& e);

}  // namespace pelun_pos::engine
