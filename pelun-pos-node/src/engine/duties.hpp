// The validator's two duties: the vote of a slot in which its validator sits in the committee, and
// the block of a slot for which it is the scheduled proposer. Both are quiet no-ops when they do
// not apply (an observer, a detected doppelganger, inside the observation window, not in the
// committee, not the proposer), so the slot loop calls them without asking first.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "common/src/result.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/block.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"

namespace pelun_pos::engine {

inline constexpr std::size_t MAX_PROPOSAL_ATTESTATIONS = 4096;

// The roster and seed every duty of `epoch` uses, from the head state rolled to that epoch: the
// consensus roster (duty roster less the inactivity deductions from epoch 1,400) and the seed of
// the epoch (the previous epoch's seed, the genesis seed in epoch 0).
struct DutyBasis {
    pelun_pos_committee::interfaces::Roster roster;
    Hash32 seed{};
};
DutyBasis duty_basis(const CommittedState& rolled, std::uint64_t epoch);

// The id of the last canonical block whose slot lies strictly below the epoch's first slot.
Hash32 target_root_for(const Engine& e, std::uint64_t epoch);

// The attestation duty of one slot.
void attest(Engine& e, std::uint64_t slot);

// The recorded votes a proposal at `slot` carries: those of the slot's epoch, not after the slot,
// with source below target, from a member of their slot's committee; in (slot, validator, signing
// root) order, at most 4,096.
std::vector<Attestation> select_attestations(const Engine& e, std::uint64_t slot,
                                             const pelun_pos_committee::committees::EpochCommittees& committees);

// The largest block envelope that the block log stores and every running transport carries: the
// log takes envelopes up to 8 MiB, a mesh frame holds the kind byte and the envelope within 8 MiB,
// and gossip carries block payloads up to 4,194,159 bytes (libp2p alone or beside the mesh).
std::uint64_t proposal_byte_cap(const Net& net);

// Room for the envelope's header, a proposer signature of any suite and the two counts.
inline constexpr std::uint64_t PROPOSAL_FIXED_BYTES = 304 + 4 + 8192 + 4 + 4;

// Keeps the longest prefix of `atts` whose encodings, with `other_bytes` for the rest of the
// envelope, fit within `cap` bytes. Returns how many were dropped.
std::size_t fit_attestations(std::vector<Attestation>& atts, std::uint64_t other_bytes, std::uint64_t cap);

// What computes a proposal's post state: the block pipeline on the head state without the proposer
// signature and the state-root comparison. Tests put a faulty one in its place.
using DryRun = std::function<pelun::Result<CommittedState, pelun_pos_committee::interfaces::TransitionError>(
    const CommittedState& parent, const pelun_pos_committee::header::BlockHeaderV4& header,
    const std::vector<Attestation>& atts, const std::vector<PosTransaction>& txs)>;
// The pipeline's dry run with the accept-all verifier.
DryRun standard_dry_run();

// The proposal duty of one slot.
void propose(Engine& e, std::uint64_t slot);
void propose_with(Engine& e, std::uint64_t slot, const DryRun& dry_run);

}  // namespace pelun_pos::engine
