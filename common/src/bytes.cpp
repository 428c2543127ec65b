/*
 * Hex and decimal text conversions for byte strings and u128 values. Each parse returns none,
 * never a partial value, on any bad character, odd length or overflow.
 */
#include "common/src/bytes.hpp"

namespace pelun {

std::string to_hex(ByteView b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.resize(b.size() * 2);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // b[i] >> 4 takes the high nibble and & 15 the low one, so 0xa7 becomes "a7".
        s[2 * i] = digits[b[i] >> 4];
        s[2 * i + 1] = digits[b[i] & 15];
    }
    return s;
}

static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> from_hex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    Bytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

std::string u128_to_string(u128 v) {
    if (v == 0) return "0";
    // The largest u128 has 39 decimal digits, so 40 chars always suffice; digits are gathered
    // lowest first and copied out in reverse below.
    char buf[40];
    int n = 0;
    while (v != 0) {
        buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::string s;
    s.reserve(n);
    while (n > 0) s.push_back(buf[--n]);
    return s;
}

std::optional<u128> parse_u128(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const u128 max = ~u128(0);
    u128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // v * 10 + d fits in a u128 exactly when v ≤ (max − d) / 10, so overflow is caught before
        // the multiplication could wrap.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace pelun
