// Byte encodings of block envelopes and attestations, the shared decode cursor, and hex text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/attestation.hpp"
#include "pelun-pos-committee/src/header.hpp"

namespace pelun_pos::codec {

using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;
using pelun::Result;
using pelun::Unit;

// Largest u32-prefixed byte string any decoder of the node accepts.
inline constexpr std::uint32_t MAX_BYTES = 8 * 1024 * 1024;
inline constexpr std::uint32_t MAX_ATTESTATIONS = 4096;
inline constexpr std::uint32_t MAX_TRANSACTIONS = 65536;
inline constexpr std::size_t HEADER_LEN = 304;

// A decode failure with one static message; shown as "decode error: <message>".
struct DecodeErr {
    std::string_view message;
    std::string to_string() const { return "decode error: " + std::string(message); }
    bool operator==(const DecodeErr& o) const { return message == o.message; }
};

inline constexpr std::string_view E_TRUNCATED = "truncated";
inline constexpr std::string_view E_OVER_CAP = "length over cap";
inline constexpr std::string_view E_TOO_MANY_ATT = "too many attestations";
inline constexpr std::string_view E_TOO_MANY_TX = "too many transactions";
inline constexpr std::string_view E_TRAILING = "trailing bytes";

// A cursor over an input byte slice. Fixed-width reads fail with "truncated" when too few bytes remain.
class Reader {
public:
    explicit Reader(ByteView in) : in_(in) {}
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return in_.size() - pos_; }
    ByteView input() const { return in_; }

    Result<std::uint8_t, DecodeErr> u8();
    Result<std::uint16_t, DecodeErr> u16();
    Result<std::uint32_t, DecodeErr> u32();
    Result<std::uint64_t, DecodeErr> u64();
    Result<pelun::u128, DecodeErr> u128();
    Result<Hash32, DecodeErr> array32();
    // The next n bytes, without copying.
    Result<ByteView, DecodeErr> raw(std::size_t n);
    // A u32-prefixed byte string of at most MAX_BYTES.
    Result<Bytes, DecodeErr> bytes();
    // "trailing bytes" unless the whole input was consumed.
    Result<Unit, DecodeErr> finish() const;

private:
    ByteView in_;
    std::size_t pos_ = 0;
};

using pelun_pos_committee::attestation::Attestation;
using pelun_pos_committee::attestation::AttestationData;
using pelun_pos_committee::header::BlockEnvelope;
using pelun_pos_committee::header::BlockHeaderV4;
using pelun_pos_committee::header::Body;

// Envelope: the 304 header bytes, the u32-prefixed signature, the attestation count and encodings,
// the transaction count and u32-prefixed transactions. The encoder checks none of the decoder's bounds.
Bytes encode_envelope(const BlockEnvelope& envelope);
// The whole input must be one envelope; the header's values are not judged here.
Result<BlockEnvelope, DecodeErr> decode_envelope(ByteView bytes);

// Attestation: slot, head_root, source_epoch, source_root, target_epoch, target_root, validator_index,
// then the u32-prefixed signature (128 + S bytes).
void encode_attestation(Bytes& out, const Attestation& a);

// The lengths of the two encodings above, from the field lengths alone (no bytes are built).
std::uint64_t attestation_len(const Attestation& a);
std::uint64_t envelope_len(const BlockEnvelope& envelope);
// Reads one attestation at the cursor and leaves the cursor just after it.
Result<Attestation, DecodeErr> decode_attestation(Reader& r);

// Appends the u32 length and the bytes (the length must fit in 32 bits).
void put_bytes(Bytes& out, ByteView b);

// Lower-case hex, two digits per byte.
std::string hex(ByteView b);
// The first 4 bytes as 8 hex digits: the short id of log lines.
std::string hex8(const Hash32& h);
// All 32 bytes as 64 hex digits.
std::string hex32(const Hash32& h);
// Hex text with an optional "0x" prefix (lower-case x only) and digits of either case.
Result<Bytes, std::string> unhex(std::string_view text);

}  // namespace pelun_pos::codec
