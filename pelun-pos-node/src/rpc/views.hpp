// Result views of the RPC: pure functions from the committed state (or its parts) to the Json
// objects that calls answer with. Members appear in their fixed order; u64 values are Numbers,
// 128-bit amounts decimal Strings, 32-byte values 64 lower-case hex digits.
#pragma once
#include <cstdint>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/transition/eutxo.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"

namespace pelun_pos::rpc {

// {"txid", "vout", "value_sat", "script_hash"} of one unspent output.
Json eutxo_json(const pelun_pos_committee::state_root::EutxoEntry& entry);

// One page of the outputs locked to script_hash: {"script_hash", "total", "returned", "truncated",
// "utxos"}. Walks the script hash's outpoints in OutPoint order and stops once `limit` entries are
// listed; an outpoint missing from the entry map is skipped but still counts in total. Each
// outpoint visited adds one to the thread's EUTXO_ENTRY_VISITS.
Json utxos_json(const pelun_pos_committee::transition::EutxoMaps& maps, const pelun::Hash32& script_hash,
                std::uint64_t limit);

// The balance of script_hash: {"script_hash", "balance_sat", "utxo_count"}. Sums the values of
// all its outpoints found in the entry map (u128); utxo_count counts the outpoints of the index.
// Each outpoint visited adds one to the thread's EUTXO_ENTRY_VISITS.
Json balance_json(const pelun_pos_committee::transition::EutxoMaps& maps, const pelun::Hash32& script_hash);

}  // namespace pelun_pos::rpc
