// The engine's answers to RPC calls, computed on the main thread from the engine's own record, so
// that every answer reflects one moment of the chain.
#pragma once
#include <optional>

#include "common/src/bytes.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"
#include "pelun-pos-node/src/rpc/request.hpp"

namespace pelun_pos::engine {

// Answers one call. Only SendRawTransaction changes the engine (through mempool admission).
RpcOutcome serve_rpc(Engine& e, rpc::RpcRequest request);

// The block summary of getblockbyslot and getblockbyid, judged against the head state.
rpc::Json block_reply(const Engine& e, const BlockEnvelope& block);

// The block with that id: the genesis block rebuilt from the manifest for canonical entry 0,
// else a copy of the known block; none when the node does not hold it.
std::optional<BlockEnvelope> envelope_by_id(const Engine& e, const Hash32& id);

}  // namespace pelun_pos::engine
