// Body and attestation roots for 0, 1, 2, 3 and 5 leaves, with every node written out by hand.
#include <gtest/gtest.h>

#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/derive.hpp"

namespace pc = pelun_pos_committee;
namespace derive = pc::derive;
using namespace consensus_oracle;

namespace {

// The root of an empty list is its own hash, tagged 0x02 with the list kind k, so an empty body (k
// = 1) and an empty attestation list (k = 2) get different roots.
H32 empty_root(std::uint8_t k) { return Pre{}.tag("PLUN4:BODY").u8(0x02).u8(k).hash(); }
// Inner nodes are tagged 0x01, carry the kind, and hash the left child before the right.
H32 node(std::uint8_t k, const H32& l, const H32& r) {
    return Pre{}.tag("PLUN4:BODY").u8(0x01).u8(k).raw(l).raw(r).hash();
}
// Transaction leaves carry tag 0x00, kind 0x01 and the length as a u64 ahead of the bytes, so even
// an empty transaction hashes its eight length bytes.
H32 tx_leaf(const Buf& t) { return Pre{}.tag("PLUN4:BODY").u8(0x00).u8(0x01).u64(t.size()).raw(t).hash(); }

// Every field moves with seed, so no two samples share a leaf; sig_len sets only the signature's
// length.
pc::attestation::Attestation sample_attestation(std::uint8_t seed, std::size_t sig_len) {
    pc::attestation::Attestation a;
    a.data.slot = 1000 + seed;
    a.data.head_root = h32(seed);
    a.data.source_epoch = 30 + seed;
    a.data.source_root = h32(seed + 50);
    a.data.target_epoch = 31 + seed;
    a.data.target_root = h32(seed + 100);
    a.data.validator_index = 7u * seed;
    a.signature = pattern(sig_len, seed);
    return a;
}

H32 att_leaf(const pc::attestation::Attestation& a) {
    Pre e;
    e.u64(a.data.slot).raw(a.data.head_root).u64(a.data.source_epoch).raw(a.data.source_root);
    e.u64(a.data.target_epoch).raw(a.data.target_root).u32(a.data.validator_index);
    e.var(a.signature);
    // The fixed fields come to 8 + 32 + 8 + 32 + 8 + 32 + 4 = 124 bytes, so the check leaves four
    // bytes for what var writes ahead of the signature.
    EXPECT_EQ(e.b.size(), 128 + a.signature.size());
    return Pre{}.tag("PLUN4:BODY").u8(0x00).u8(0x02).raw(e.b).hash();
}

// The root the Merkle rule must give for n leaves, written out per case.
H32 expected_root(std::uint8_t k, const std::vector<H32>& l) {
    // One leaf is the root itself, unhashed; with three or five leaves the last one has no partner
    // and is paired only at a higher level.
    switch (l.size()) {
        case 0: return empty_root(k);
        case 1: return l[0];
        case 2: return node(k, l[0], l[1]);
        case 3: return node(k, node(k, l[0], l[1]), l[2]);
        case 5: return node(k, node(k, node(k, l[0], l[1]), node(k, l[2], l[3])), l[4]);
    }
    // Other counts fail the test rather than guess a tree shape.
    ADD_FAILURE() << "no hand-written root for " << l.size() << " leaves";
    return {};
}

}  // namespace

TEST(Derive, EmptyRootsDifferByListKind) {
    EXPECT_EQ(derive::body_root({}), empty_root(1));
    EXPECT_EQ(derive::attestation_root({}), empty_root(2));
    EXPECT_NE(empty_root(1), empty_root(2));
}

TEST(Derive, BodyRootForZeroToFiveLeaves) {
    // The first transaction is empty, and each n takes the first n of these.
    const std::vector<Buf> all = {Buf{}, pattern(1, 3), pattern(77, 9), pattern(300, 1), pattern(5, 200)};
    for (std::size_t n : {0u, 1u, 2u, 3u, 5u}) {
        std::vector<pelun::Bytes> txs(all.begin(), all.begin() + n);
        std::vector<H32> leaves;
        for (const Buf& t : txs) leaves.push_back(tx_leaf(t));
        EXPECT_EQ(derive::body_root(txs), expected_root(1, leaves)) << n << " transactions";
    }
}

TEST(Derive, AttestationRootForZeroToFiveLeaves) {
    std::vector<pc::attestation::Attestation> all;
    // Seeds run 1 to 5; the third attestation has an empty signature, the others 40, 41, 43 and 44
    // bytes.
    for (std::uint8_t i = 0; i < 5; ++i) all.push_back(sample_attestation(i + 1, i == 2 ? 0 : 40 + i));
    for (std::size_t n : {0u, 1u, 2u, 3u, 5u}) {
        std::vector<pc::attestation::Attestation> atts(all.begin(), all.begin() + n);
        std::vector<H32> leaves;
        for (const auto& a : atts) leaves.push_back(att_leaf(a));
        EXPECT_EQ(derive::attestation_root(atts), expected_root(2, leaves)) << n << " attestations";
    }
}

TEST(Derive, MerkleRuleCarriesOddNodesUpUnhashed) {
    std::vector<H32> leaves;
    for (std::uint8_t i = 0; i < 5; ++i) leaves.push_back(h32(i * 40));
    for (std::size_t n : {0u, 1u, 2u, 3u, 5u}) {
        std::vector<H32> part(leaves.begin(), leaves.begin() + n);
        // Kind 7 belongs to neither list, so the rule is checked apart from body_root and
        // attestation_root.
        EXPECT_EQ(derive::merkle_root(7, part), expected_root(7, part)) << n << " leaves";
    }
    // Six leaves: three pairs, then the third pair's node is carried past the first two.
    std::vector<H32> six = leaves;
    six.push_back(h32(0xAB));
    const H32 expect = node(1, node(1, node(1, six[0], six[1]), node(1, six[2], six[3])), node(1, six[4], six[5]));
    EXPECT_EQ(derive::merkle_root(1, six), expect);
}

TEST(Derive, BodySha3ConcatenatesParts) {
    const Buf a = pattern(3, 1), b = pattern(40, 2);
    // Parts are joined with no length or separator, and an empty list hashes the tag alone.
    EXPECT_EQ(derive::body_sha3({a, b}), Pre{}.tag("PLUN4:BODY").raw(a).raw(b).hash());
    EXPECT_EQ(derive::body_sha3({}), Pre{}.tag("PLUN4:BODY").hash());
}
