// The state commitment: the state root (one state tree holding a leaf for every unspent output and
// for every record of the other committed fields) and the coherence root of the economics values.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/transition/smt.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::state_root {

using pelun::u128;

// Leaf kinds of the state tree (0x01 is the UTXO leaf).
enum LeafKind : std::uint8_t {
    KIND_UTXO = 0x01,
    KIND_VALIDATOR = 0x02,
    KIND_ATTESTED = 0x03,
    KIND_ATTESTED_PREVIOUS = 0x04,
    KIND_SEED = 0x05,
    KIND_ECONOMICS_A = 0x06,
    KIND_ECONOMICS_B = 0x07,
    KIND_ECONOMICS_C = 0x08,
    KIND_FINALITY = 0x09,
    KIND_INCLUDED_VOTE = 0x0a,
    KIND_LATEST_MESSAGE = 0x0b,
    KIND_EQUIVOCATOR = 0x0c,
    KIND_DEPOSIT = 0x0d,
    KIND_DELEGATION = 0x0e,
    KIND_FEE_CREDIT = 0x0f,
    KIND_ECONOMICS_D = 0x10,
    KIND_PROCESSED_EVIDENCE = 0x11,
    KIND_PENALTY = 0x12,
    KIND_BALANCE_A = 0x13,
    KIND_ISSUED_SUPPLY = 0x14,
    KIND_FEE_MARKET = 0x15,
    KIND_BALANCE_B = 0x16,
    KIND_BALANCE_C = 0x17,
    KIND_BALANCE_D = 0x18,
    KIND_PROPOSED = 0x19,
    KIND_VOTE_HISTORY = 0x1a,
    KIND_WRITTEN_OFF = 0x1b,
    KIND_PRINCIPAL_OVERRIDE = 0x1c,
    KIND_RANDAO_GENERATION = 0x1d,
    KIND_FUNDED = 0x1e,
};

// The order in which the non-UTXO kinds enter the tree.
inline constexpr std::array<std::uint8_t, 29> INSERT_ORDER = {
    0x02, 0x03, 0x04, 0x05, 0x09, 0x0a, 0x0b, 0x0c, 0x1a, 0x1b, 0x1e, 0x1c, 0x1d, 0x0d, 0x0e,
    0x0f, 0x06, 0x07, 0x08, 0x10, 0x14, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17, 0x18, 0x19,
};

// Leaf key H(0x03 ‖ kind ‖ id) (a singleton has an empty id) and value hash H(0x04 ‖ value).
Hash32 leaf_key(std::uint8_t kind, ByteView id);
Hash32 leaf_value_hash(ByteView value);

// The committed form of a registry entry (value bytes of a validator leaf).
struct ValidatorRecord {
    std::uint32_t index = 0;
    Bytes pubkey;
    std::uint64_t own_stake = 0;  // own_stake_sat saturated to 64 bits
    std::uint64_t activation_epoch = 0;
    std::uint64_t exit_epoch = 0;
    bool slashed = false;
    Hash32 randao_commitment{};
    std::uint32_t randao_reveals_used = 0;
    std::uint64_t withdrawable_epoch = 0;
    Bytes withdrawal_credentials;
    u128 commission_bps = 0;

    static ValidatorRecord of(const interfaces::ValidatorRecord& v, std::uint32_t reveals_used);
    Bytes encode() const;
};

// The committed form of the finality bookkeeping (value bytes of the finality leaf).
struct FinalityRecord {
    finality::FinalityState state;
    Bytes encode() const;
};

// One projected record: its kind, id bytes (empty for a singleton) and value bytes.
struct LeafItem {
    std::uint8_t kind = 0;
    Bytes id;
    Bytes value;
};

// Every non-UTXO record of a state, bucketed by kind, each bucket in projection order.
struct StateProjection {
    std::array<std::vector<LeafItem>, 0x1f> by_kind;
};

// Projects every committed field of a state.
StateProjection project(const transition::CommittedState& state);

// A copy of the UTXO tree (sharing its nodes) with every projected leaf inserted, kind by kind.
Smt build_state_tree_inner(const StateProjection& projection, const Smt& utxo_tree);
Hash32 state_root_with_eutxo_tree(const StateProjection& projection, const Smt& utxo_tree);

// The 64 bytes the coherence root hashes: the third to sixth economics values.
std::array<std::uint8_t, 64> coherence_input(const std::array<u128, transition::ECONOMICS_VALUES>& economics);

// Per-thread count of state roots computed (wrapping); nothing reads it.
extern thread_local constinit std::uint64_t ROOT_COMPUTATION_COUNT;

}  // namespace pelun_pos_committee::state_root
