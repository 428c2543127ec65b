// The transaction decoder's error type and its cursor over the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/src/bytes.hpp"

namespace pelun_pos_committee::transition {

enum class TxDecodeErrorKind : std::uint8_t {
    Truncated = 0,
    UnknownTag = 1,             // detail: the tag byte
    RetiredEvidenceFormat = 2,  // never produced; kept so its text stays defined
    NonCanonical = 3,           // detail: the offending byte or field code
    TrailingBytes = 4,
};

struct TxDecodeError {
    TxDecodeErrorKind kind = TxDecodeErrorKind::Truncated;
    std::uint8_t detail = 0;

    static TxDecodeError truncated() { return {TxDecodeErrorKind::Truncated, 0}; }
    static TxDecodeError unknown_tag(std::uint8_t tag) { return {TxDecodeErrorKind::UnknownTag, tag}; }
    static TxDecodeError non_canonical(std::uint8_t detail) { return {TxDecodeErrorKind::NonCanonical, detail}; }
    static TxDecodeError trailing_bytes() { return {TxDecodeErrorKind::TrailingBytes, 0}; }

    // The display text ("transaction truncated", "unknown transaction tag 0x07", ...).
    std::string to_string() const;

    bool operator==(const TxDecodeError&) const = default;
};

// The decoder's cursor. Every read either consumes its bytes and returns true, or consumes
// nothing and returns false when it would pass the end of the input (truncation).
class TxReader {
public:
    explicit TxReader(pelun::ByteView input) : data_(input.data()), len_(input.size()) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return len_ - pos_; }
    bool at_end() const { return pos_ == len_; }

    bool u8(std::uint8_t& out);
    bool u32(std::uint32_t& out);
    bool u64(std::uint64_t& out);
    bool u128(pelun::u128& out);
    bool hash32(pelun::Hash32& out);
    // `n` raw bytes.
    bool raw(std::size_t n, pelun::Bytes& out);
    // A u32 length, then that many bytes. The bytes are copied only once the whole length is
    // known to lie inside the input.
    bool bytes(pelun::Bytes& out);

private:
    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t pos_ = 0;
};

}  // namespace pelun_pos_committee::transition
