// The node's start-up: everything `run` does before the slot loop, in its order (metrics, manifest
// and carryover, keystore, data directory and its identity file, store and slashing protection,
// genesis, the threads between the transports and the engine, the replay of the block log, the
// validator's identity against the registry, the weak-subjectivity anchor, the doppelganger window
// and the RPC server), then the loop itself.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-node/src/engine/config.hpp"

namespace pelun_pos::engine {

// Runs the node until the stop slot (success) or a failure (its sentence). Threads started on the
// way (metrics, forwarder, transports, RPC) are detached and outlive a failed start.
pelun::Result<pelun::Unit, pelun::IoError> run(const Config& config);

// The verdicts of check_joining_registry_identity.
inline constexpr std::uint8_t IDENTITY_ACTIVE = 0;
inline constexpr std::uint8_t IDENTITY_EXITED = 1;
inline constexpr std::uint8_t IDENTITY_NOT_STARTED = 2;  // not registered, or queued
inline constexpr std::uint8_t IDENTITY_OTHER_KEY = 3;
inline constexpr std::uint8_t IDENTITY_RANDAO_MISMATCH = 4;

// How a validator's local identity stands in the committed registry of `state`.
std::uint8_t check_joining_registry_identity(const pelun_pos_committee::transition::CommittedState& state,
                                             std::uint32_t index, pelun::ByteView pubkey,
                                             const pelun::Hash32& randao_seed);

// meta.bin: "PNSKMETA", the schema word 0x7E3A0005 and the network digest (44 bytes).
inline constexpr std::size_t META_LEN = 44;
inline constexpr std::uint32_t META_SCHEMA = 0x7E3A0005;
pelun::Bytes meta_bytes(const pelun::Hash32& network_digest);

// For every epoch 0..=finalized_epoch, the id of the last canonical entry whose slot is below
// 32 × epoch (entry 0 when none is), in one forward pass over the canonical index.
std::vector<std::pair<std::uint64_t, pelun::Hash32>> checkpoint_blocks(
    const std::vector<std::pair<std::uint64_t, pelun::Hash32>>& canonical, std::uint64_t finalized_epoch);

}  // namespace pelun_pos::engine
