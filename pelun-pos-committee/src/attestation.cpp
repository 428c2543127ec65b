/*
 * Builds the bytes that a vote's signature covers. put_vote appends the six vote fields in order,
 * and signing_root prefixes the attestation domain tag and hashes the result with SHA3-256.
 */
#include "pelun-pos-committee/src/attestation.hpp"

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee {

namespace attestation {

void AttestationData::put_vote(Bytes& out) const {
    pelun::put_u64(out, slot);
    pelun::put_raw(out, head_root);
    pelun::put_u64(out, source_epoch);
    pelun::put_raw(out, source_root);
    pelun::put_u64(out, target_epoch);
    pelun::put_raw(out, target_root);
}

Hash32 AttestationData::signing_root() const {
    Bytes pre;
    // 136 bytes are the tag plus the 112 vote bytes, so the buffer never grows.
    pre.reserve(136);
    pelun::put_raw(pre, DS_ATTEST);
    put_vote(pre);
    return pelun_crypto::sha3_256(pre);
}

}  // namespace attestation

}  // namespace pelun_pos_committee
