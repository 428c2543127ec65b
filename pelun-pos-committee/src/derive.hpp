// The two body commitments a header carries: the body root over the block's canonical
// transaction byte strings and the attestation root over its attestations, both built by one
// Merkle rule whose every node is a DS_BODY hash.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/header.hpp"

namespace pelun_pos_committee::derive {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;

// List kinds of the Merkle rule.
inline constexpr std::uint8_t LIST_TRANSACTIONS = 1;
inline constexpr std::uint8_t LIST_ATTESTATIONS = 2;

// SHA3-256(DS_BODY ‖ the parts concatenated in order).
Hash32 body_sha3(std::initializer_list<ByteView> parts);

// Root of `leaves` under list kind `kind`: no leaves hash to (0x02, kind); one leaf is the root
// itself; otherwise pairs from the left become (0x01, kind, left, right) and an odd last node is
// carried up unchanged.
Hash32 merkle_root(std::uint8_t kind, std::vector<Hash32> leaves);

// Leaves (0x00, 0x01, length u64, t) over the canonical transaction byte strings, list kind 1.
Hash32 body_root(const std::vector<Bytes>& transactions);

// Leaves (0x00, 0x02, encoded attestation) in block order, list kind 2.
Hash32 attestation_root(const std::vector<attestation::Attestation>& attestations);

}  // namespace pelun_pos_committee::derive
