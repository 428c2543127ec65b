// Block header bytes, block id, proposal and attestation signing roots, and the domain tags,
// checked against preimages laid out by hand and hashed with OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"
#include "pelun-pos-committee/src/header.hpp"

namespace pc = pelun_pos_committee;
using pc::header::BlockHeaderV4;
using pc::header::BlockId;
using namespace consensus_oracle;

namespace {

// Each field gets its own fill byte or a multi-byte value, so a field written at the wrong offset
// or in the wrong byte order shows up.
BlockHeaderV4 sample_header() {
    BlockHeaderV4 h;
    h.version = 0x7E3A0005;
    h.parent = h32(0x10);
    h.state_root = h32(0x30);
    h.body_root = h32(0x50);
    h.slot = 0x0102030405060708ULL;
    h.proposer_index = 0xA1B2C3D4;
    h.randao_reveal = h32(0x70);
    h.randao_mix = h32(0x90);
    h.justified_root = h32(0xB0);
    h.finalized_root = h32(0xD0);
    h.attestation_root = h32(0xF0);
    h.coherence_root = h32(0x05);
    return h;
}

// The 304 bytes placed by the offset table.
Buf laid_out(const BlockHeaderV4& h) {
    // Prefilled with 0xEE so any byte the table failed to cover would show. The offsets cover all
    // 304 bytes: 4 + 3×32 + 8 + 4 + 6×32.
    Buf b(304, 0xEE);
    auto put = [&](std::size_t off, const Buf& field) { std::memcpy(b.data() + off, field.data(), field.size()); };
    // Writes the value's low n bytes in little-endian order. The deserialize test confirms this:
    // changing byte 0 changes the version's lowest byte.
    auto le = [](unsigned __int128 v, int n) { return Pre{}.le(v, n).b; };
    auto raw = [](const H32& x) { return Buf(x.begin(), x.end()); };
    put(0, le(h.version, 4));
    put(4, raw(h.parent));
    put(36, raw(h.state_root));
    put(68, raw(h.body_root));
    put(100, le(h.slot, 8));
    put(108, le(h.proposer_index, 4));
    put(112, raw(h.randao_reveal));
    put(144, raw(h.randao_mix));
    put(176, raw(h.justified_root));
    put(208, raw(h.finalized_root));
    put(240, raw(h.attestation_root));
    put(272, raw(h.coherence_root));
    return b;
}

}  // namespace

TEST(DomainTags, TextsArePaddedToSixteenBytes) {
    struct Case {
        pc::DomainTag tag;
        std::string text;
    };
    const Case cases[] = {
        {pc::DS_BLOCK, "PLUN4:BLOCK"},     {pc::DS_BODY, "PLUN4:BODY"},       {pc::DS_STATE, "PLUN4:STATE"},
        {pc::DS_ATTEST, "PLUN4:ATTEST"},   {pc::DS_RANDAO, "PLUN4:RANDAO"},   {pc::DS_SORTITION, "PLUN4:SORTIT"},
        {pc::DS_DEPOSIT, "PLUN4:DEPOSIT"}, {pc::DS_SLASH, "PLUN4:SLASH"},     {pc::DS_PROPOSE, "PLUN4:PROPOSE"},
        {pc::DS_EXIT, "PLUN4:EXIT"},       {pc::DS_TXID, "PLUN4:TXID"},       {pc::DS_SPEND, "PLUN4:SPEND"},
        {pc::DS_SPEND2, "PLUN4:SPEND2"},   {pc::DS_COHERE, "PLUN4:COHERE"},   {pc::DS_WSCKPT, "PLUN4:WSCKPT"},
    };
    // Every tag must equal its text padded to 16 bytes, and all fifteen tags must differ.
    std::set<pc::DomainTag> seen;
    for (const Case& c : cases) {
        const Buf expect = Pre{}.tag(c.text).b;
        EXPECT_EQ(Buf(c.tag.begin(), c.tag.end()), expect) << c.text;
        EXPECT_TRUE(seen.insert(c.tag).second) << c.text;
    }
    // Pins DS_BLOCK to literal bytes, so a padding fault shared by Pre::tag and the constants
    // would still fail. The padding is zero bytes.
    const Buf block = {0x50, 0x4C, 0x55, 0x4E, 0x34, 0x3A, 0x42, 0x4C, 0x4F, 0x43, 0x4B, 0, 0, 0, 0, 0};
    EXPECT_EQ(Buf(pc::DS_BLOCK.begin(), pc::DS_BLOCK.end()), block);
}

TEST(DomainTags, TheTenNamedTagsAreDistinctAndPrefixed) {
    // A set size of 10 shows the named list has no duplicate tags.
    std::set<pc::DomainTag> seen(pc::NAMED_DOMAIN_TAGS.begin(), pc::NAMED_DOMAIN_TAGS.end());
    EXPECT_EQ(seen.size(), 10u);
    for (const pc::DomainTag& t : pc::NAMED_DOMAIN_TAGS) {
        EXPECT_EQ(std::memcmp(t.data(), "PLUN4:", 6), 0);
    }
}

TEST(BlockHeader, CanonicalBytesFollowTheOffsetTable) {
    const BlockHeaderV4 h = sample_header();
    const auto bytes = h.canonical_serialize();
    EXPECT_EQ(Buf(bytes.begin(), bytes.end()), laid_out(h));
    // write_canonical appends after existing content rather than clearing it, so the leading 0xAA
    // must remain.
    pelun::Bytes appended = {0xAA};
    h.write_canonical(appended);
    ASSERT_EQ(appended.size(), 305u);
    EXPECT_EQ(Buf(appended.begin() + 1, appended.end()), laid_out(h));
}

TEST(BlockHeader, IdAndProposalRootHashTaggedCanonicalBytes) {
    BlockHeaderV4 zero;
    zero.version = 0;
    // Runs the default header and an all-zero-version header as well as the sample, so the digests
    // are checked even for empty fields.
    const BlockHeaderV4 headers[] = {sample_header(), BlockHeaderV4{}, zero};
    for (const BlockHeaderV4& h : headers) {
        const Buf bytes = laid_out(h);
        EXPECT_EQ(BlockId::of(h), Pre{}.tag("PLUN4:BLOCK").raw(bytes).hash());
        EXPECT_EQ(h.proposal_signing_root(), Pre{}.tag("PLUN4:PROPOSE").raw(bytes).hash());
        // The id and the proposal root hash the same bytes under different tags, so they never
        // coincide here.
        EXPECT_NE(BlockId::of(h), h.proposal_signing_root());
    }
}

TEST(BlockHeader, DeserializeCopiesEveryFieldAndChecksNothing) {
    Buf bytes = laid_out(sample_header());
    // Deserializing does no validation. A version rejected elsewhere is read as is, 0x7E3A0001,
    // and round-trips byte for byte.
    bytes[0] = 0x01;  // a version that is not accepted anywhere else
    const BlockHeaderV4 h =
        BlockHeaderV4::canonical_deserialize(std::span<const std::uint8_t, 304>(bytes.data(), 304));
    EXPECT_EQ(h.version, 0x7E3A0001u);
    const auto again = h.canonical_serialize();
    EXPECT_EQ(Buf(again.begin(), again.end()), bytes);

    const BlockHeaderV4 s = sample_header();
    const Buf sb = laid_out(s);
    EXPECT_EQ(BlockHeaderV4::canonical_deserialize(std::span<const std::uint8_t, 304>(sb.data(), 304)), s);
}

TEST(BlockHeader, EveryByteChangesBothDigests) {
    const Buf base = laid_out(sample_header());
    const auto id0 = BlockId::of(sample_header());
    const auto root0 = sample_header().proposal_signing_root();
    // Flipping one bit in each of the 304 bytes in turn shows that both digests cover every field.
    for (std::size_t i = 0; i < 304; ++i) {
        Buf b = base;
        b[i] ^= 0x01;
        const BlockHeaderV4 h =
            BlockHeaderV4::canonical_deserialize(std::span<const std::uint8_t, 304>(b.data(), 304));
        EXPECT_NE(BlockId::of(h), id0) << "byte " << i;
        EXPECT_NE(h.proposal_signing_root(), root0) << "byte " << i;
    }
}

TEST(AttestationData, SigningRootCoversEverythingButTheValidatorIndex) {
    pc::attestation::AttestationData d;
    d.slot = 0x1122334455667788ULL;
    d.head_root = h32(0x01);
    d.source_epoch = 7;
    d.source_root = h32(0x40);
    d.target_epoch = 0xFFFFFFFFFFFFFFFEULL;
    d.target_root = h32(0x80);
    d.validator_index = 42;
    Pre pre;
    pre.tag("PLUN4:ATTEST").u64(d.slot).raw(d.head_root).u64(d.source_epoch).raw(d.source_root);
    pre.u64(d.target_epoch).raw(d.target_root);
    // 136 bytes: a 16-byte tag plus three 8-byte values and three 32-byte roots. validator_index
    // is not included.
    ASSERT_EQ(pre.b.size(), 136u);
    EXPECT_EQ(d.signing_root(), pre.hash());

    pc::attestation::AttestationData other = d;
    other.validator_index = 43;
    // Attestations that differ only by validator sign the same root, while any change to the voted
    // data changes it.
    EXPECT_EQ(other.signing_root(), d.signing_root());
    other.target_epoch -= 1;
    EXPECT_NE(other.signing_root(), d.signing_root());
}
