// The rule every attestation carried by a block must pass.
#pragma once
#include <cstdint>
#include <span>

#include "common/src/result.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::attestation {

enum class RejectReason : std::uint8_t {
    NotInCommittee = 0,           // not in the committee of the attestation's slot
    BadSignature = 1,             // the signature does not verify under the validator's key
    UnknownValidator = 2,         // the validator index is not in the registry
    FutureSlot = 3,               // the slot lies after the reference slot
    NonMonotonicCheckpoints = 4,  // source_epoch is not below target_epoch
};

// Checks, in order: committee membership (binary search in the sorted `committee`), slot not after
// `reference_slot`, source before target, a registered validator, and its signature over the
// signing root. The first failure decides.
pelun::Result<pelun::Unit, RejectReason> validate(const Attestation& attestation,
                                                  std::span<const std::uint32_t> committee,
                                                  std::uint64_t reference_slot, const SignatureVerifier& verifier,
                                                  const interfaces::ValidatorMap& registry);

}  // namespace pelun_pos_committee::attestation
