// Byte strings, 32-byte hashes and little-endian helpers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelun {

using u128 = unsigned __int128;
using Bytes = std::vector<std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends little-endian integers.
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u128(Bytes& out, u128 v) {
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_raw(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
// Appends the length of b as a u32, then b.
inline void put_bytes_u32(Bytes& out, ByteView b) {
    put_u32(out, static_cast<std::uint32_t>(b.size()));
    put_raw(out, b);
}

// FNV-1a of b, for hash tables (not a cryptographic hash).
inline std::size_t fnv1a(ByteView b) {
    std::size_t h = 1469598103934665603ull;
    for (auto x : b) h = (h ^ x) * 1099511628211ull;
    return h;
}

// Reads little-endian integers from at least N bytes at p.
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
    return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32);
}
inline u128 le128(const std::uint8_t* p) { return u128(le64(p)) | (u128(le64(p + 8)) << 64); }

// Lower-case hex of every byte, high nibble first.
std::string to_hex(ByteView b);
inline std::string to_hex(const Hash32& h) { return to_hex(ByteView(h.data(), h.size())); }
// Strict hex digits (either case), even length, no prefix; none on any other character.
std::optional<Bytes> from_hex(std::string_view s);

// Decimal text of a u128; parse of plain decimal digits (no sign, no blanks), none on overflow.
std::string u128_to_string(u128 v);
std::optional<u128> parse_u128(std::string_view s);

}  // namespace pelun
