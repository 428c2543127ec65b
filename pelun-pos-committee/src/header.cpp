/*
 * Lays a block header out as fixed-width fields and derives two hashes from that layout. The first
 * is a proposal signing root and the second is the block id. The layout runs version (4 bytes),
 * three roots, slot (8), proposer index (4) and six more roots. That makes 4+96+8+4+192 = 304
 * bytes. Both hashes are SHA3-256 over the same bytes, each behind its own domain tag.
 */
#include "pelun-pos-committee/src/header.hpp"

#include <algorithm>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee {

namespace header {

// Field order here fixes the offsets that canonical_deserialize reads, so the two functions must
// change together.
void BlockHeaderV4::write_canonical(Bytes& out) const {
    pelun::put_u32(out, version);
    pelun::put_raw(out, parent);
    pelun::put_raw(out, state_root);
    pelun::put_raw(out, body_root);
    pelun::put_u64(out, slot);
    pelun::put_u32(out, proposer_index);
    pelun::put_raw(out, randao_reveal);
    pelun::put_raw(out, randao_mix);
    pelun::put_raw(out, justified_root);
    pelun::put_raw(out, finalized_root);
    pelun::put_raw(out, attestation_root);
    pelun::put_raw(out, coherence_root);
}

HeaderBytes BlockHeaderV4::canonical_serialize() const {
    Bytes b;
    b.reserve(HEADER_BYTES);
    write_canonical(b);
    HeaderBytes out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

BlockHeaderV4 BlockHeaderV4::canonical_deserialize(std::span<const std::uint8_t, HEADER_BYTES> bytes) {
    const std::uint8_t* p = bytes.data();
    auto root_at = [p](std::size_t off) {
        Hash32 h;
        std::copy(p + off, p + off + 32, h.begin());
        return h;
    };
    BlockHeaderV4 h;
    // Each offset is the previous one plus the width of the field before it. Example: slot sits at
    // 100 = 4+3·32 and proposer_index at 108 = 100+8.
    h.version = pelun::le32(p + 0);
    h.parent = root_at(4);
    h.state_root = root_at(36);
    h.body_root = root_at(68);
    h.slot = pelun::le64(p + 100);
    h.proposer_index = pelun::le32(p + 108);
    h.randao_reveal = root_at(112);
    h.randao_mix = root_at(144);
    h.justified_root = root_at(176);
    h.finalized_root = root_at(208);
    h.attestation_root = root_at(240);
    h.coherence_root = root_at(272);
    return h;
}

// DS_PROPOSE keeps this hash apart from BlockId::of, which hashes the same bytes under DS_BLOCK.
Hash32 BlockHeaderV4::proposal_signing_root() const {
    const HeaderBytes b = canonical_serialize();
    pelun_crypto::Sha3_256 h;
    h.update(DS_PROPOSE.data(), DS_PROPOSE.size());
    h.update(b.data(), b.size());
    return h.finish();
}

Hash32 BlockId::of(const BlockHeaderV4& header) {
    const HeaderBytes b = header.canonical_serialize();
    pelun_crypto::Sha3_256 h;
    h.update(DS_BLOCK.data(), DS_BLOCK.size());
    h.update(b.data(), b.size());
    return h.finish();
}

}  // namespace header
}  // namespace pelun_pos_committee
