// Unsigned varints (multiformats): 7 bits per byte, least significant group first.
#pragma once
#include <cstdint>
#include <string>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"

namespace libp2p {

// Longest encoding accepted: 9 bytes carry values up to 2^63 - 1.
inline constexpr std::size_t kMaxVarintBytes = 9;

enum class VarintError { Truncated, TooLong, NotMinimal };
const char* to_string(VarintError e);

void put_uvarint(pelun::Bytes& out, std::uint64_t v);
pelun::Bytes uvarint(std::uint64_t v);

struct Varint {
    std::uint64_t value;
    std::size_t size;  // bytes consumed
};
// Reads one varint at the start of `in`; refuses encodings over 9 bytes and padded ones.
pelun::Result<Varint, VarintError> read_uvarint(pelun::ByteView in);

}  // namespace libp2p
