/*
 * Looks up validator public keys by index in the registry and picks the RANDAO seed for an epoch;
 * CommittedState answers key queries by wrapping its own validator map.
 */
#include "pelun-pos-committee/src/transition/state.hpp"

namespace pelun_pos_committee::attestation {

std::optional<pelun::ByteView> ValidatorMapKeys::pubkey(std::uint32_t validator_index) const {
    auto it = validators_.find(validator_index);
    if (it == validators_.end()) return std::nullopt;
    return pelun::ByteView(it->second.pubkey);
}

}  // namespace pelun_pos_committee::attestation

namespace pelun_pos_committee::transition {

Hash32 CommittedState::seed_for_epoch(std::uint64_t e) const {
    // In genesis mode e is u64::MAX, so k is 2 and the seed comes from two epochs back; otherwise
    // e = 10 reads epoch_seeds[9].
    const std::uint64_t k = e == GENESIS_MODE_EPOCH ? 2 : 1;
    // Guards the subtraction: epoch 0 has no earlier seed and falls through to the genesis seed.
    if (e >= k) {
        auto it = epoch_seeds.find(e - k);
        if (it != epoch_seeds.end()) return it->second;
    }
    return genesis_seed;
}

std::optional<pelun::ByteView> CommittedState::pubkey(std::uint32_t validator_index) const {
    // A temporary wrapper is enough because the returned view points into the shared validator
    // map, not into the wrapper.
    return attestation::ValidatorMapKeys(*validators).pubkey(validator_index);
}

}  // namespace pelun_pos_committee::transition
