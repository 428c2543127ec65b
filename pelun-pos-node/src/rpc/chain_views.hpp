// Result views of the chain summary, a submitted transaction and the validators: pure functions
// of a committed state and the values their caller passes in. Every view writes u64 values as
// Numbers, 128-bit amounts (members ending in "_sat" or "_millisat_per_gas") as decimal Strings,
// 32-byte values as 64 lower-case hex digits, an absent value as Null with its member present, and
// its members in a fixed order.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"

namespace pelun_pos::rpc {

using pelun::Hash32;
using pelun::u128;
using pelun_pos_committee::interfaces::Roster;
using pelun_pos_committee::interfaces::ValidatorRecord;
using pelun_pos_committee::transition::CommittedState;
using pelun_pos_committee::transition::PosTransaction;

inline constexpr std::uint64_t SLOTS_PER_EPOCH = 32;

// The chain summary (getchaininfo): twenty members from the head state and what the engine counts.
// devnet_peers and libp2p_peers are present only for a transport that runs.
Json chain_info_json(const CommittedState& state, const Hash32& head_id, const Hash32& state_root,
                     std::uint64_t height, std::optional<std::uint64_t> finalized_height, std::uint64_t wall_slot,
                     std::uint64_t validators_total, std::uint64_t mempool_size, std::uint64_t blocks_known,
                     std::string_view transport, std::optional<std::uint64_t> devnet_peers,
                     std::optional<std::uint64_t> libp2p_peers);

// What sendrawtransaction answers once the mempool holds the transaction.
Json submitted_json(const PosTransaction& tx, bool already_pending);

// The admission rules of new validators and the leaving rules of registered ones.
Json validator_admission_json(const CommittedState& state);

// One registry entry with its lifecycle state and money figures; effective_stake is the
// validator's weight in the state's active-validator set, none outside it.
Json validator_lifecycle_json(const CommittedState& state, const ValidatorRecord& record,
                              std::optional<std::uint64_t> effective_stake);

// Lifecycle state of a record at epoch e, first match wins: "withdrawn", "slashed", "queued",
// "active", "exiting", "exited".
std::string_view lifecycle_state(const ValidatorRecord& record, std::uint64_t e);

// The sum of a roster's weights.
u128 roster_total(const Roster& roster);

// The two fixed texts of the submission answer.
inline constexpr std::string_view TX_HASH_NOTE =
    "local correlation handle only (SHA3-256 of the canonical bytes); not a consensus transaction id \u2014 no "
    "block commits to it";
inline constexpr std::string_view CONFIRMATION_NOTE =
    "this transport does not confirm: watch for the transaction in a block via `getblockbyslot`. `finalized: "
    "true` on that block is the strongest signal this chain offers, but it is NOT a settlement guarantee across "
    "nodes; evidence penalties depend on the activated protocol rules. See "
    "`docs/integration/PELUN-GENESIS4-EXCHANGE-INTEGRATION.md` \u00a75";

}  // namespace pelun_pos::rpc
