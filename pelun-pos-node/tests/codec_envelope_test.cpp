// Envelope and attestation encodings against bytes laid out by hand, and the decoder's bounds.
#include <gtest/gtest.h>

#include "pelun-pos-node/src/codec.hpp"

using namespace pelun_pos::codec;
using pelun::Bytes;
using pelun::Hash32;

namespace {

// Byte i is v + i, wrapping modulo 256, so every field gets different bytes and a misplaced or
// byte-reversed field shows up in the comparison.
Hash32 filled(std::uint8_t v) {
    Hash32 h;
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(v + i);
    return h;
}

BlockHeaderV4 sample_header() {
    BlockHeaderV4 h;
    // Every integer has distinct bytes so its little-endian order is visible in header_bytes:
    // 0x7E3A0005 is laid out as 05 00 3A 7E.
    h.version = 0x7E3A0005;
    h.parent = filled(0x10);
    h.state_root = filled(0x20);
    h.body_root = filled(0x30);
    h.slot = 0x0102030405060708ull;
    h.proposer_index = 0xA1A2A3A4;
    h.randao_reveal = filled(0x40);
    h.randao_mix = filled(0x50);
    h.justified_root = filled(0x60);
    h.finalized_root = filled(0x70);
    h.attestation_root = filled(0x80);
    h.coherence_root = filled(0x90);
    return h;
}

// The 304 header bytes, placed at the offsets of the layout table.
Bytes header_bytes() {
    // Filled with 0xEE so a gap left by the layout would show. The puts cover 0..304 exactly: a
    // 4-byte version, three 32-byte roots to offset 100, an 8-byte slot to 108, a 4-byte proposer
    // index to 112, then six 32-byte hashes ending at 304.
    Bytes b(304, 0xEE);
    auto put = [&](std::size_t off, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(off)); };
    auto h32 = [](std::uint8_t v) { Hash32 h = filled(v); return Bytes(h.begin(), h.end()); };
    put(0, {0x05, 0x00, 0x3A, 0x7E});
    put(4, h32(0x10));
    put(36, h32(0x20));
    put(68, h32(0x30));
    put(100, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    put(108, {0xA4, 0xA3, 0xA2, 0xA1});
    put(112, h32(0x40));
    put(144, h32(0x50));
    put(176, h32(0x60));
    put(208, h32(0x70));
    put(240, h32(0x80));
    put(272, h32(0x90));
    return b;
}

void le32(Bytes& b, std::uint32_t v) { pelun::put_u32(b, v); }

// Adding seed to every field makes two attestations in one envelope differ in every field; the
// signature is sig_len copies of 0xC0 + seed.
Attestation sample_attestation(std::uint8_t seed, std::size_t sig_len) {
    Attestation a;
    a.data.slot = 1000 + seed;
    a.data.head_root = filled(seed);
    a.data.source_epoch = 30 + seed;
    a.data.source_root = filled(seed + 1);
    a.data.target_epoch = 31 + seed;
    a.data.target_root = filled(seed + 2);
    a.data.validator_index = 77 + seed;
    a.signature.assign(sig_len, static_cast<std::uint8_t>(0xC0 + seed));
    return a;
}

// The attestation layout, offset by offset.
Bytes attestation_bytes(std::uint8_t seed, std::size_t sig_len) {
    // The fixed part is 8 + 32 + 8 + 32 + 8 + 32 + 4 = 124 bytes, checked below before the 4-byte
    // signature length and the signature follow.
    Bytes b;
    pelun::put_u64(b, 1000 + seed);
    Hash32 h = filled(seed);
    b.insert(b.end(), h.begin(), h.end());
    pelun::put_u64(b, 30 + seed);
    h = filled(seed + 1);
    b.insert(b.end(), h.begin(), h.end());
    pelun::put_u64(b, 31 + seed);
    h = filled(seed + 2);
    b.insert(b.end(), h.begin(), h.end());
    le32(b, 77 + seed);
    EXPECT_EQ(b.size(), 124u);
    le32(b, static_cast<std::uint32_t>(sig_len));
    b.insert(b.end(), sig_len, static_cast<std::uint8_t>(0xC0 + seed));
    return b;
}

// A single envelope reaches several length cases: a 37-byte signature, one attestation with an
// empty signature and one with 9 bytes, and transactions of 3, 0 and 300 bytes.
BlockEnvelope full_envelope() {
    BlockEnvelope e;
    e.header = sample_header();
    e.signature = Bytes(37, 0x5A);
    e.body.attestations = {sample_attestation(1, 0), sample_attestation(2, 9)};
    e.body.transactions = {Bytes{0x01, 0x02, 0x03}, Bytes{}, Bytes(300, 0x77)};
    return e;
}

// The field order is the header, the signature length and bytes, the attestation count and
// attestations, the transaction count, then each transaction with its own 4-byte length.
Bytes full_envelope_bytes() {
    Bytes b = header_bytes();
    le32(b, 37);
    b.insert(b.end(), 37, 0x5A);
    le32(b, 2);
    Bytes a1 = attestation_bytes(1, 0), a2 = attestation_bytes(2, 9);
    b.insert(b.end(), a1.begin(), a1.end());
    b.insert(b.end(), a2.begin(), a2.end());
    le32(b, 3);
    le32(b, 3);
    b.insert(b.end(), {0x01, 0x02, 0x03});
    le32(b, 0);
    le32(b, 300);
    b.insert(b.end(), 300, 0x77);
    return b;
}

// The result is "ok" or the decoder's message, so the cases below compare plain strings.
std::string err_of(const Bytes& b) {
    auto r = decode_envelope(b);
    return r.ok() ? "ok" : std::string(r.error().message);
}

}  // namespace

// 304 header bytes plus three zero u32 fields (signature length, attestation count, transaction
// count) give 316.
TEST(Envelope, ShortestIs316Bytes) {
    BlockEnvelope e;
    e.header = sample_header();
    Bytes want = header_bytes();
    want.insert(want.end(), 12, 0x00);  // empty signature, no attestations, no transactions
    Bytes got = encode_envelope(e);
    EXPECT_EQ(got.size(), 316u);
    EXPECT_EQ(got, want);
    auto back = decode_envelope(got);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, e);
}

TEST(Envelope, FullLayoutRoundTrips) {
    const Bytes want = full_envelope_bytes();
    EXPECT_EQ(encode_envelope(full_envelope()), want);
    auto back = decode_envelope(want);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, full_envelope());
}

// Every strict prefix, including the empty one, must fail as "truncated" and not as some other
// error. This is checked for both the minimal and the full envelope, and a single extra byte must
// fail as "trailing bytes".
TEST(Envelope, EveryPrefixIsTruncatedAndOneMoreByteIsTrailing) {
    for (const Bytes& whole : {encode_envelope(BlockEnvelope{}), full_envelope_bytes()}) {
        for (std::size_t n = 0; n < whole.size(); ++n)
            EXPECT_EQ(err_of(Bytes(whole.begin(), whole.begin() + static_cast<long>(n))), "truncated") << n;
        Bytes more = whole;
        more.push_back(0x00);
        EXPECT_EQ(err_of(more), "trailing bytes");
    }
}

TEST(Envelope, AnyVersionWordDecodes) {
    // The decoder accepts any version word, so zero, another version and all ones all decode.
    // Bytes 0..3 are rewritten little-endian.
    for (std::uint32_t v : {0u, 0x7E3A0004u, 0xffffffffu}) {
        Bytes b = full_envelope_bytes();
        b[0] = v & 0xff;
        b[1] = (v >> 8) & 0xff;
        b[2] = (v >> 16) & 0xff;
        b[3] = v >> 24;
        auto r = decode_envelope(b);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->header.version, v);
    }
}

// Each builder starts from the 304 header bytes, so a signature length ends at 308 bytes. The
// cases straddle each cap: one above it is refused on the length or count alone, while exactly the
// cap passes that check and then fails as "truncated" until every byte is present.
TEST(Envelope, BoundsAtTheirEdges) {
    auto with_sig_len = [](std::uint32_t s) {
        Bytes b = header_bytes();
        le32(b, s);
        return b;
    };
    auto with_att_count = [](std::uint32_t a, std::size_t present) {
        Bytes b = header_bytes();
        le32(b, 0);
        le32(b, a);
        for (std::size_t i = 0; i < present; ++i) {
            Bytes one = attestation_bytes(static_cast<std::uint8_t>(i), 0);
            b.insert(b.end(), one.begin(), one.end());
        }
        le32(b, 0);
        return b;
    };
    auto with_tx_count = [](std::uint32_t t, std::size_t present) {
        Bytes b = header_bytes();
        le32(b, 0);
        le32(b, 0);
        le32(b, t);
        for (std::size_t i = 0; i < present; ++i) le32(b, 0);
        return b;
    };
    auto with_tx_len = [](std::uint32_t len, std::size_t present) {
        Bytes b = header_bytes();
        le32(b, 0);
        le32(b, 0);
        le32(b, 1);
        le32(b, len);
        b.insert(b.end(), present, 0x33);
        return b;
    };
    struct Case {
        const char* name;
        Bytes in;
        const char* err;
    } cases[] = {
        {"signature 8,388,609 on 308 bytes", with_sig_len(8388609), "length over cap"},
        {"signature 8,388,608 on 308 bytes", with_sig_len(8388608), "truncated"},
        {"signature u32 max", with_sig_len(0xffffffff), "length over cap"},
        {"4,097 attestations", with_att_count(4097, 0), "too many attestations"},
        {"4,096 attestations, none present", with_att_count(4096, 0), "truncated"},
        {"4,096 attestations, 4,095 present", with_att_count(4096, 4095), "truncated"},
        {"4,096 attestations present", with_att_count(4096, 4096), "ok"},
        {"65,537 transactions", with_tx_count(65537, 0), "too many transactions"},
        {"65,536 transactions, none present", with_tx_count(65536, 0), "truncated"},
        {"65,536 transactions present", with_tx_count(65536, 65536), "ok"},
        {"u32 max transactions", with_tx_count(0xffffffff, 0), "too many transactions"},
        {"transaction 8,388,609 bytes", with_tx_len(8388609, 0), "length over cap"},
        {"transaction 8,388,608 bytes, 10 present", with_tx_len(8388608, 10), "truncated"},
        {"transaction 8,388,608 bytes present", with_tx_len(8388608, 8388608), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(err_of(c.in), c.err) << c.name;
    // The cap is judged before any attestation is read: a bad attestation behind a count of 4,097.
    Bytes b = with_att_count(4097, 0);
    b.resize(b.size() + 7, 0xff);
    EXPECT_EQ(err_of(b), "too many attestations");
}

TEST(Attestation, EncodingAndCursor) {
    // Encoding appends to an existing buffer: the leading 0xAA must survive in front of the
    // attestation.
    Bytes out = {0xAA};
    encode_attestation(out, sample_attestation(5, 3));
    Bytes want = {0xAA};
    Bytes a = attestation_bytes(5, 3);
    want.insert(want.end(), a.begin(), a.end());
    EXPECT_EQ(out, want);
    EXPECT_EQ(a.size(), 128u + 3);

    Bytes with_tail = a;
    with_tail.insert(with_tail.end(), {0x01, 0x02});
    // The two extra bytes show that decode_attestation stops right after its own 131 bytes and
    // leaves the rest for finish to report.
    Reader r(with_tail);
    auto got = decode_attestation(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, sample_attestation(5, 3));
    EXPECT_EQ(r.pos(), a.size());
    EXPECT_EQ(r.finish().error().message, "trailing bytes");

    for (std::size_t n = 0; n < a.size(); ++n) {
        Bytes cut(a.begin(), a.begin() + static_cast<long>(n));
        Reader rc(cut);
        auto e = decode_attestation(rc);
        ASSERT_FALSE(e.ok()) << n;
        EXPECT_EQ(e.error().message, "truncated") << n;
    }
    // A signature length over the cap inside an attestation.
    Bytes big(a.begin(), a.begin() + 124);
    le32(big, 8388609);
    Reader rb(big);
    EXPECT_EQ(decode_attestation(rb).error().message, "length over cap");
}
