// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelun {

// The character that starts at p, given n > 0 readable bytes: need is its length by the first
// byte (0 when that byte cannot start one) and have how many bytes from p are a valid start of it
// (have == need for a complete character; at least 1).
struct Utf8Start {
    std::size_t have = 1;
    std::size_t need = 0;
};
inline Utf8Start utf8_start(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t b = p[0];
    if (b < 0x80) return {1, 1};
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, 0};
    }
    std::size_t have = 1;
    if (have < n && p[1] >= lo && p[1] <= hi) {
        ++have;
        while (have < len && have < n && p[have] >= 0x80 && p[have] <= 0xBF) ++have;
    }
    return {have, len};
}

// Length (1 to 4) of the valid UTF-8 character that starts at p, given n > 0 readable bytes;
// 0 when the bytes there do not form one.
inline std::size_t utf8_char_len(const std::uint8_t* p, std::size_t n) {
    const Utf8Start s = utf8_start(p, n);
    return s.need != 0 && s.have == s.need ? s.need : 0;
}

inline bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = utf8_char_len(p + i, s.size() - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The text of raw bytes with each ill-formed sequence replaced by one U+FFFD.
inline std::string lossy_utf8(std::string_view raw) {
    std::string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t len = utf8_char_len(p + i, raw.size() - i);
        if (len != 0) {
            out.append(raw.substr(i, len));
            i += len;
            continue;
        }
        // Replace the longest prefix of a well-formed sequence (at least one byte) by one U+FFFD.
        const std::uint8_t lead = p[i];
        std::size_t want = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) want = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) want = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4) want = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
        std::size_t skip = 1;
        for (std::size_t j = 1; j < want && i + j < raw.size(); ++j) {
            const std::uint8_t c = p[i + j];
            const bool ok = j == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            skip = j + 1;
        }
        out += "\xEF\xBF\xBD";
        i += skip;
    }
    return out;
}

}  // namespace pelun
