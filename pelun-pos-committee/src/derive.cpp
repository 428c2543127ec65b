#include "pelun-pos-committee/src/derive.hpp"

#include <utility>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee::derive {

namespace {

constexpr std::uint8_t NODE_LEAF = 0x00;
constexpr std::uint8_t NODE_INNER = 0x01;
constexpr std::uint8_t NODE_EMPTY = 0x02;

ByteView one(const std::uint8_t& b) { return ByteView(&b, 1); }

// The attestation's 128 + S byte encoding: the vote fields, the validator index and the
// u32-prefixed signature.
Bytes encode_attestation(const attestation::Attestation& a) {
    Bytes e;
    e.reserve(128 + a.signature.size());
    a.data.put_vote(e);
    pelun::put_u32(e, a.data.validator_index);
    pelun::put_bytes_u32(e, a.signature);
    return e;
}

}  // namespace

Hash32 body_sha3(std::initializer_list<ByteView> parts) {
    pelun_crypto::Sha3_256 h;
    h.update(DS_BODY.data(), DS_BODY.size());
    for (ByteView p : parts) h.update(p);
    return h.finish();
}

Hash32 merkle_root(std::uint8_t kind, std::vector<Hash32> leaves) {
    // 1. No leaves: the empty root of this list kind.
    if (leaves.empty()) return body_sha3({one(NODE_EMPTY), one(kind)});
    // 2. One leaf: the leaf itself, unhashed.
    // 3. Pair from the left level by level; an odd last node moves up unchanged.
    while (leaves.size() > 1) {
        std::vector<Hash32> next;
        next.reserve((leaves.size() + 1) / 2);
        std::size_t i = 0;
        for (; i + 1 < leaves.size(); i += 2) {
            next.push_back(body_sha3({one(NODE_INNER), one(kind), leaves[i], leaves[i + 1]}));
        }
        if (i < leaves.size()) next.push_back(leaves[i]);
        leaves = std::move(next);
    }
    // 4. The single remaining node.
    return leaves.front();
}

Hash32 body_root(const std::vector<Bytes>& transactions) {
    std::vector<Hash32> leaves;
    leaves.reserve(transactions.size());
    for (const Bytes& t : transactions) {
        Bytes len;
        pelun::put_u64(len, static_cast<std::uint64_t>(t.size()));
        leaves.push_back(body_sha3({one(NODE_LEAF), one(LIST_TRANSACTIONS), len, t}));
    }
    return merkle_root(LIST_TRANSACTIONS, std::move(leaves));
}

Hash32 attestation_root(const std::vector<attestation::Attestation>& attestations) {
    std::vector<Hash32> leaves;
    leaves.reserve(attestations.size());
    for (const attestation::Attestation& a : attestations) {
        const Bytes e = encode_attestation(a);
        leaves.push_back(body_sha3({one(NODE_LEAF), one(LIST_ATTESTATIONS), e}));
    }
    return merkle_root(LIST_ATTESTATIONS, std::move(leaves));
}

}  // namespace pelun_pos_committee::derive
