/*
 * Implements the codec's byte cursor, the envelope and attestation encodings, and hex text. Reader
 * hands out fixed-width fields and u32-prefixed byte strings from one input slice by advancing a
 * position. decode_envelope and decode_attestation drive it field by field in the order
 * encode_envelope and encode_attestation write, and end with finish, so leftover bytes are an
 * error. Every read failure comes back as a DecodeErr carrying one of the static messages. unhex
 * reports the first bad character in a quoted debug form.
 */
#include "pelun-pos-node/src/codec.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace pelun_pos::codec {

using pelun::Err;

// The length check comes before subspan, so asking for more than remains gives "truncated" and
// leaves pos_ where it was; the returned view points into the caller's input.
Result<ByteView, DecodeErr> Reader::raw(std::size_t n) {
    if (remaining() < n) return Err(DecodeErr{E_TRUNCATED});
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
}

Result<std::uint8_t, DecodeErr> Reader::u8() {
    auto r = raw(1);
    if (!r) return Err(r.error());
    return (*r)[0];
}
Result<std::uint16_t, DecodeErr> Reader::u16() {
    auto r = raw(2);
    if (!r) return Err(r.error());
    // Each fixed-width read takes its bytes through raw, so a short input fails before any byte is
    // interpreted.
    return pelun::le16(r->data());
}
Result<std::uint32_t, DecodeErr> Reader::u32() {
    auto r = raw(4);
    if (!r) return Err(r.error());
    return pelun::le32(r->data());
}
Result<std::uint64_t, DecodeErr> Reader::u64() {
    auto r = raw(8);
    if (!r) return Err(r.error());
    return pelun::le64(r->data());
}
Result<pelun::u128, DecodeErr> Reader::u128() {
    auto r = raw(16);
    if (!r) return Err(r.error());
    return pelun::le128(r->data());
}
Result<Hash32, DecodeErr> Reader::array32() {
    auto r = raw(32);
    if (!r) return Err(r.error());
    Hash32 h;
    std::copy(r->begin(), r->end(), h.begin());
    return h;
}

// The cap is checked before raw, so a prefix of 8388609 (MAX_BYTES + 1) is refused as "length over
// cap" even when that many bytes follow. On any failure after the prefix, the cursor stays just
// past those 4 bytes.
Result<Bytes, DecodeErr> Reader::bytes() {
    auto n = u32();
    if (!n) return Err(n.error());
    if (*n > MAX_BYTES) return Err(DecodeErr{E_OVER_CAP});
    auto r = raw(*n);
    if (!r) return Err(r.error());
    return Bytes(r->begin(), r->end());
}

// A decoder that ends on this turns an input with extra bytes after a valid value into an error.
Result<Unit, DecodeErr> Reader::finish() const {
    if (pos_ != in_.size()) return Err(DecodeErr{E_TRAILING});
    return Unit{};
}

// The byte order must match decode_attestation: the vote fields from put_vote, then the u32
// validator index, then the u32-prefixed signature.
void encode_attestation(Bytes& out, const Attestation& a) {
    a.data.put_vote(out);
    pelun::put_u32(out, a.data.validator_index);
    put_bytes(out, a.signature);
}

// The vote fields and the validator index: 3 x (8 + 32) + 4 bytes.
inline constexpr std::uint64_t ATTESTATION_FIXED_LEN = 124;

// With a 96-byte signature: 124 + 4 + 96 = 224 bytes.
std::uint64_t attestation_len(const Attestation& a) { return ATTESTATION_FIXED_LEN + 4 + a.signature.size(); }

std::uint64_t envelope_len(const BlockEnvelope& e) {
    // Covers the header, the signature's prefix and bytes, and the two u32 counts. A 96-byte
    // signature with an empty body gives 304 + 4 + 96 + 4 + 4 = 412; each transaction adds its
    // 4-byte prefix and its size.
    std::uint64_t n = HEADER_LEN + 4 + e.signature.size() + 4 + 4;
    for (const auto& a : e.body.attestations) n += attestation_len(a);
    for (const auto& t : e.body.transactions) n += 4 + t.size();
    return n;
}

Bytes encode_envelope(const BlockEnvelope& e) {
    Bytes out;
    // Only a capacity guess; the buffer grows as the fields are appended.
    out.reserve(e.signature.size() + 512);
    e.header.write_canonical(out);
    put_bytes(out, e.signature);
    pelun::put_u32(out, static_cast<std::uint32_t>(e.body.attestations.size()));
    for (const auto& a : e.body.attestations) encode_attestation(out, a);
    pelun::put_u32(out, static_cast<std::uint32_t>(e.body.transactions.size()));
    for (const auto& t : e.body.transactions) put_bytes(out, t);
    return out;
}

// Assigns a read value or returns its error from the enclosing function.
#define PELUN_TRY_READ(dst, expr)           \
    do {                                    \
        auto _r = (expr);                   \
        if (!_r) return Err(_r.error());    \
        dst = std::move(_r).value();        \
    } while (0)

Result<Attestation, DecodeErr> decode_attestation(Reader& r) {
    Attestation a;
    AttestationData& d = a.data;
    PELUN_TRY_READ(d.slot, r.u64());
    PELUN_TRY_READ(d.head_root, r.array32());
    PELUN_TRY_READ(d.source_epoch, r.u64());
    PELUN_TRY_READ(d.source_root, r.array32());
    PELUN_TRY_READ(d.target_epoch, r.u64());
    PELUN_TRY_READ(d.target_root, r.array32());
    PELUN_TRY_READ(d.validator_index, r.u32());
    PELUN_TRY_READ(a.signature, r.bytes());
    return a;
}

Result<BlockEnvelope, DecodeErr> decode_envelope(ByteView bytes) {
    // An input shorter than the header is refused before any field is read.
    if (bytes.size() < HEADER_LEN) return Err(DecodeErr{E_TRUNCATED});
    Reader r(bytes);
    BlockEnvelope e;
    BlockHeaderV4& h = e.header;
    // The fields read here total 4 + 3×32 + 8 + 4 + 6×32 = 304 bytes, which is HEADER_LEN; their
    // order must match write_canonical.
    PELUN_TRY_READ(h.version, r.u32());
    PELUN_TRY_READ(h.parent, r.array32());
    PELUN_TRY_READ(h.state_root, r.array32());
    PELUN_TRY_READ(h.body_root, r.array32());
    PELUN_TRY_READ(h.slot, r.u64());
    PELUN_TRY_READ(h.proposer_index, r.u32());
    PELUN_TRY_READ(h.randao_reveal, r.array32());
    PELUN_TRY_READ(h.randao_mix, r.array32());
    PELUN_TRY_READ(h.justified_root, r.array32());
    PELUN_TRY_READ(h.finalized_root, r.array32());
    PELUN_TRY_READ(h.attestation_root, r.array32());
    PELUN_TRY_READ(h.coherence_root, r.array32());
    PELUN_TRY_READ(e.signature, r.bytes());

    std::uint32_t count;
    PELUN_TRY_READ(count, r.u32());
    // The count is bounded before the loop, so a forged count cannot drive more than
    // MAX_ATTESTATIONS decodes.
    if (count > MAX_ATTESTATIONS) return Err(DecodeErr{E_TOO_MANY_ATT});
    // Never reserve more than the remaining bytes could hold (an attestation is at least 128 bytes).
    e.body.attestations.reserve(std::min<std::size_t>(count, r.remaining() / 128));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto a = decode_attestation(r);
        if (!a) return Err(a.error());
        e.body.attestations.push_back(std::move(a).value());
    }

    PELUN_TRY_READ(count, r.u32());
    if (count > MAX_TRANSACTIONS) return Err(DecodeErr{E_TOO_MANY_TX});
    // Every transaction needs at least its 4-byte prefix. With 40 bytes left and a count of 65536,
    // only 10 entries are reserved.
    e.body.transactions.reserve(std::min<std::size_t>(count, r.remaining() / 4));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto t = r.bytes();
        if (!t) return Err(t.error());
        e.body.transactions.push_back(std::move(t).value());
    }
    // Runs after the last transaction, so bytes beyond the declared counts make the whole envelope
    // fail.
    if (auto f = r.finish(); !f) return Err(f.error());
    return e;
}

#undef PELUN_TRY_READ

void put_bytes(Bytes& out, ByteView b) { pelun::put_bytes_u32(out, b); }

// The high nibble comes first, so byte 0xab becomes "ab". Empty input gives an empty string.
std::string hex(ByteView b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (std::uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Takes only the first 4 bytes, so distinct hashes can share one short id.
std::string hex8(const Hash32& h) { return hex(ByteView(h.data(), 4)); }
std::string hex32(const Hash32& h) { return hex(ByteView(h.data(), h.size())); }

namespace {

// Returns -1 for anything that is not a hex digit, including '+', blanks and "x", which is how
// unhex finds bad input.
int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The debug form of one character whose code point is the byte's value, in single quotes.
std::string quote_char(unsigned char c) {
    std::string body;
    switch (c) {
        case '\0': body = "\\0"; break;
        case '\t': body = "\\t"; break;
        case '\r': body = "\\r"; break;
        case '\n': body = "\\n"; break;
        case '\'': body = "\\'"; break;
        case '\\': body = "\\\\"; break;
        default:
            // Control characters (C0, DEL, C1), the no-break space and the soft hyphen are not printable.
            if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) {
                body = fmt::format("\\u{{{:x}}}", c);
            } else if (c < 0x80) {
                body = std::string(1, static_cast<char>(c));
            } else {
                // Bytes 0xa1 to 0xff (except 0xad) are written as the two-byte UTF-8 form of that
                // code point. For 0xe9: 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
                body.push_back(static_cast<char>(0xc0 | (c >> 6)));
                body.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            }
    }
    return "'" + body + "'";
}

}  // namespace

// Only a lower-case "0x" is stripped, so "0X12" fails on 'X'. Length is judged after stripping:
// "0xabc" gives "odd-length hex (3 digits)". Both "" and "0x" give empty bytes.
Result<Bytes, std::string> unhex(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
    if (text.size() % 2 != 0) return Err(fmt::format("odd-length hex ({} digits)", text.size()));
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit_value(static_cast<unsigned char>(text[i]));
        // The high digit of each pair is checked first, so "zq" reports 'z'.
        if (hi < 0) return Err("bad hex digit " + quote_char(static_cast<unsigned char>(text[i])));
        int lo = digit_value(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0) return Err("bad hex digit " + quote_char(static_cast<unsigned char>(text[i + 1])));
        // "Af" gives 10 << 4 | 15 = 0xaf.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace pelun_pos::codec
