// Small read-mostly views of the engine record that several roads share: the head state rolled
// forward to a later epoch, the head's id, the last applied states, a block body's transactions,
// this node's validator index and the committee seed of an attestation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

// The head state carried through epoch closes to epoch `target` (the head state itself when target
// is at or below the head's slot epoch). Rolled states are cached per head version, at most four.
SharedState rolled_to(Engine& e, std::uint64_t target);

// The state the block pipeline judges a block at `slot` on `parent` with (the parent's post state
// carried through the epoch closes up to the block's epoch), when the engine holds it already:
// the parent's state among the recent states (or the head state) when it lies in the block's
// epoch, or, for a block on the head, the head rolled to that epoch in the rolled-state cache.
// None otherwise; nothing is computed.
std::optional<SharedState> state_at_hand_for(const Engine& e, const Hash32& parent, std::uint64_t slot);

// The id of the last canonical index entry; the manifest's genesis id when the index is empty.
Hash32 head_id(const Engine& e);

// Appends (id, state) to the recent states and keeps the last two.
void remember_state(Engine& e, const Hash32& id, SharedState state);

// The transactions of a block body in body order, or "undecodable transaction in block body: {}"
// with the decoder's text of the first that does not decode.
pelun::Result<std::vector<PosTransaction>, std::string> body_transactions(const std::vector<Bytes>& transactions);

// This node's validator index in `state`: none without a keystore; with a set index, that index
// when its registry key equals the keystore's key byte for byte, else none; with the unknown index,
// the registry's lookup of the keystore key.
std::optional<std::uint32_t> duty_index(const Engine& e, const CommittedState& state);

// The RANDAO mix of the newest block on start_root's branch whose slot lies before epoch's first
// slot (the manifest's genesis mix at genesis); none when the branch leaves the known blocks (the
// canonical blocks held only in the block log count as known).
std::optional<Hash32> seed_for_attestation(const Engine& e, const Hash32& start_root, std::uint64_t epoch);

}  // namespace pelun_pos::engine
