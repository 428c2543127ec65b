// Votes from the network: a gossip attestation judged against the head state rolled to its epoch
// and recorded as a fork-choice vote when the attestation pool accepts it. A batch of them may have
// their signatures checked on the signature workers first; every verdict stays the one a plain
// check would give.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pelun-pos-committee/src/attestation_rules.hpp"
#include "pelun-pos-committee/src/gossip.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/engine/preverify.hpp"

namespace pelun_pos::engine {

// NotInCommittee, BadSignature, UnknownValidator, FutureSlot, NonMonotonicCheckpoints.
std::string_view reject_reason_name(pelun_pos_committee::attestation::RejectReason r);

// Whether an attestation of `slot` may be judged at wall slot `wall`: its epoch is the wall epoch
// or the next one.
bool vote_epoch_in_reach(std::uint64_t slot, std::uint64_t wall);

// The signatures of these attestations (those in reach whose validator has a key), checked on the
// engine's signature workers; what passed, with the states whose keys the checks point into.
struct PreverifiedVotes {
    std::vector<SharedState> states;
    PassedChecks passed;
};
PreverifiedVotes preverify_votes(Engine& e, const std::vector<const Attestation*>& votes, std::uint64_t wall);

// Steps 1-4 of a gossip attestation: none when its epoch is out of reach (the pool untouched),
// else the decision (the engine's own NoSeed ignore, or the attestation pool's).
std::optional<pelun_pos_committee::gossip::GossipDecision> judge_gossip_attestation(
    Engine& e, const Attestation& a, std::uint64_t wall, const pelun_pos_committee::attestation::SignatureVerifier& verifier);

// Judges one gossip attestation at wall slot `wall`; the verdict to report (0 accepted, 1 ignored
// or held, 2 rejected).
std::uint8_t on_gossip_attestation(Engine& e, const Attestation& a, std::uint64_t wall,
                                   const pelun_pos_committee::attestation::SignatureVerifier& verifier);

}  // namespace pelun_pos::engine
