#include "common/src/quote.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/src/utf8.hpp"

namespace pelun {

namespace {

// An ASCII byte that is not printable (a control character or DEL).
void put_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default: out += fmt::format("\\u{{{:x}}}", c);
    }
}

bool printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The code point of the well-formed character of `len` bytes at p.
std::uint32_t code_point(const std::uint8_t* p, std::size_t len) {
    static constexpr std::uint8_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t c = p[0] & lead_bits[len];
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c < 0x20 || c == 0x7f) put_control(out, c);
        else out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string escape_unprintable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            if (printable_ascii(c)) out.push_back(static_cast<char>(c));
            else put_control(out, c);
            ++i;
            continue;
        }
        const std::size_t len = utf8_char_len(p + i, s.size() - i);
        // With a zero length, only this byte is written as \x and scanning resumes at the next
        // byte.
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else {
            out += fmt::format("\\u{{{:x}}}", code_point(p + i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace pelun
