// Block ingestion: the one door through which every block reaches the chain, whether a peer sent
// it, this node proposed it or the block log is being replayed. A block is judged (known,
// commitments, body, slot, horizon, proposer key and signature, parent) and then rejected, ignored,
// parked as an orphan or accepted; an accepted block runs the chain advance, releases the
// attestations that waited for it, prunes below finality and brings back the orphans waiting on it.
#pragma once
#include <cstdint>

#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

enum class IngestSource : std::uint8_t { Network = 0, Own = 1, Replay = 2 };
enum class IngestVerdict : std::uint8_t { Accepted = 0, Ignored = 1, Rejected = 2 };

// How far a network block may lie beyond the wall slot before it is rejected, and (once live)
// before it is ignored.
inline constexpr std::uint64_t HORIZON_SLOTS = 64;
inline constexpr std::uint64_t AHEAD_SLOTS = 8;

// Judges the block and every orphan it brings back; the verdict is the first block's.
IngestVerdict ingest_from_judged(Engine& e, BlockEnvelope envelope, IngestSource source);

// Puts a block into the orphan pool (no duplicate ids; the oldest leave at 256 entries or past the
// byte cap) and sets sync wanted.
void park_orphan(Engine& e, const Hash32& id, BlockEnvelope envelope);

// Judges again the attestations the attestation pool holds for block `id`; the accepted ones are
// recorded (and broadcast once live).
void release_held(Engine& e, const Hash32& id);

// Removes non-canonical known blocks and orphans below the first slot of the finalized epoch; the
// canonical blocks at or below the finalized checkpoint leave memory for the block log
// (engine/archive).
void prune_below_finalized(Engine& e);

}  // namespace pelun_pos::engine
