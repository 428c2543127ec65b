/*
 * Applies the attestation checks in a fixed order and returns the first reason that fails. The
 * structural checks run before the registry lookup, and the signature check runs last.
 */
#include "pelun-pos-committee/src/attestation_rules.hpp"

#include <algorithm>

namespace pelun_pos_committee::attestation {

pelun::Result<pelun::Unit, RejectReason> validate(const Attestation& attestation,
                                                  std::span<const std::uint32_t> committee,
                                                  std::uint64_t reference_slot, const SignatureVerifier& verifier,
                                                  const interfaces::ValidatorMap& registry) {
    const AttestationData& d = attestation.data;
    // binary_search needs the committee sorted ascending; on an unsorted span a real member can be
    // rejected.
    if (!std::binary_search(committee.begin(), committee.end(), d.validator_index)) {
        return pelun::Err(RejectReason::NotInCommittee);
    }
    if (d.slot > reference_slot) return pelun::Err(RejectReason::FutureSlot);
    // Equal epochs fail too: source 3 with target 3 is refused.
    if (d.source_epoch >= d.target_epoch) return pelun::Err(RejectReason::NonMonotonicCheckpoints);
    auto it = registry.find(d.validator_index);
    if (it == registry.end()) return pelun::Err(RejectReason::UnknownValidator);
    // The key comes from the registry entry for the index, because the index itself is not part of
    // the signing root.
    if (!verifier.verify_with_key(it->second.pubkey, d.signing_root(), attestation.signature)) {
        return pelun::Err(RejectReason::BadSignature);
    }
    return pelun::Unit{};
}

}  // namespace pelun_pos_committee::attestation
