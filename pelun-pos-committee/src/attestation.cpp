#include "pelun-pos-committee/src/attestation.hpp"

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee {

namespace attestation {

Hash32 AttestationData::signing_root() const {
    Bytes pre;
    pre.reserve(136);
    pelun::put_raw(pre, DS_ATTEST);
    pelun::put_u64(pre, slot);
    pelun::put_raw(pre, head_root);
    pelun::put_u64(pre, source_epoch);
    pelun::put_raw(pre, source_root);
    pelun::put_u64(pre, target_epoch);
    pelun::put_raw(pre, target_root);
    return pelun_crypto::sha3_256(pre);
}

}  // namespace attestation

}  // namespace pelun_pos_committee
