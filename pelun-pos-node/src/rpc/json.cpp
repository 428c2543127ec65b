/*
 * A strict JSON reader and compact writer. parse_json runs a recursive-descent Parser whose value
 * step picks a string, literal, number, array or object by the first byte, counting nesting
 * against JSON_MAX_DEPTH so deep input fails instead of exhausting the stack. Numbers keep their
 * source text and become integers only on request through as_u64. Strings are decoded from their
 * escapes and checked as UTF-8; a lone surrogate escape becomes U+FFFD. Objects keep members in
 * input order with duplicates retained, get returns the first match, and write emits the tree with
 * no white space.
 */
#include "pelun-pos-node/src/rpc/json.hpp"

#include <limits>

#include "common/src/utf8.hpp"

namespace pelun_pos::rpc {

using pelun::Err;
using pelun::Result;

namespace {

using Error = std::string_view;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hexadecimal digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Standard UTF-8 encoding, e.g. 0xE9 gives 0xC3 0xA9; callers pass at most 0x10FFFF, the largest a
// surrogate pair can produce.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// U+FFFD, written in place of an unpaired surrogate escape.
constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// The reader's working state: the input, the position and the nesting depth of the value being read.
struct Parser {
    std::string_view in;
    std::size_t pos = 0;
    // Values currently open, the one being read included.
    std::uint32_t depth = 0;

    bool at_end() const { return pos >= in.size(); }
    // Precondition: not at_end.
    char peek() const { return in[pos]; }

    // Only JSON's four white-space bytes are skipped.
    void skip_ws() {
        while (pos < in.size()) {
            char c = in[pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos;
        }
    }

    Result<Json, Error> value() {
        // Checked before descending, so a value nested JSON_MAX_DEPTH levels inside others fails
        // with NESTING_TOO_DEEP.
        if (depth >= JSON_MAX_DEPTH) return Err{json_error::NESTING_TOO_DEEP};
        ++depth;
        auto r = value_inner();
        // Undone on success and failure alike, so later siblings see the parent's depth.
        --depth;
        return r;
    }

    Result<Json, Error> value_inner() {
        if (at_end()) return Err{json_error::UNEXPECTED_END};
        switch (peek()) {
            case '"': {
                // string expects pos past the opening quotation mark.
                ++pos;
                auto s = string();
                if (!s) return Err{s.error()};
                return Json::s(*s);
            }
            case 't': return literal("true", Json::boolean(true));
            case 'f': return literal("false", Json::boolean(false));
            case 'n': return literal("null", Json::null());
            case '[': return array();
            case '{': return object();
            default:
                // Only '-' or a digit starts a number, so "+1" and ".5" are refused.
                if (peek() == '-' || is_digit(peek())) return number();
                return Err{json_error::UNEXPECTED_CHARACTER};
        }
    }

    Result<Json, Error> literal(std::string_view word, Json v) {
        // substr stops at the end of the input, so a truncated "tru" mismatches instead of reading
        // past it.
        if (in.substr(pos, word.size()) != word) return Err{json_error::INVALID_LITERAL};
        pos += word.size();
        return v;
    }

    Result<Json, Error> number() {
        const std::size_t start = pos;
        if (peek() == '-') ++pos;
        // A bare "-" or "-x" has no integer digits.
        if (at_end() || !is_digit(peek())) return Err{json_error::NO_INTEGER_PART};
        // "0" and "-0" are allowed; "01" is refused.
        if (peek() == '0') {
            ++pos;
            if (!at_end() && is_digit(peek())) return Err{json_error::LEADING_ZERO};
        } else {
            while (!at_end() && is_digit(peek())) ++pos;
        }
        if (!at_end() && peek() == '.') {
            ++pos;
            // "1." is refused: a point needs at least one digit after it.
            if (at_end() || !is_digit(peek())) return Err{json_error::NO_FRACTION_DIGITS};
            while (!at_end() && is_digit(peek())) ++pos;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos;
            // One optional sign after the exponent mark: "1e+5" is read, "1e" is refused.
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos;
            if (at_end() || !is_digit(peek())) return Err{json_error::NO_EXPONENT_DIGITS};
            while (!at_end() && is_digit(peek())) ++pos;
        }
        // The source text is kept as written, e.g. "-1.50e3", with no range limit.
        return Json::number(std::string(in.substr(start, pos - start)));
    }

    // Four hexadecimal digits of a \u escape, at pos.
    Result<std::uint32_t, Error> hex4() {
        // The remaining length is counted, so a short escape fails instead of reading past the
        // end.
        if (in.size() - pos < 4) return Err{json_error::TRUNCATED_U_ESCAPE};
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(in[pos + i]);
            if (h < 0) return Err{json_error::INVALID_U_ESCAPE};
            // Four digits build the value, e.g. "00e9" gives 0xE9.
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        pos += 4;
        return v;
    }

    // After the 'u' of a code-point escape: appends the code point, pairing surrogates.
    Result<pelun::Unit, Error> unicode_escape(std::string& out) {
        auto v = hex4();
        if (!v) return Err{v.error()};
        if (*v >= 0xD800 && *v <= 0xDBFF) {
            // The second escape is only looked at here; pos moves only once it is taken.
            if (in.size() - pos >= 2 && in[pos] == '\\' && in[pos + 1] == 'u') {
                const std::size_t second = pos;
                pos += 2;
                auto w = hex4();
                if (!w) return Err{w.error()};
                if (*w >= 0xDC00 && *w <= 0xDFFF) {
                    append_utf8(out, 0x10000 + (*v - 0xD800) * 0x400 + (*w - 0xDC00));
                } else {
                    pos = second;  // the second escape is read again on its own
                    append_utf8(out, REPLACEMENT);
                }
            } else {
                append_utf8(out, REPLACEMENT);
            }
        } else if (*v >= 0xDC00 && *v <= 0xDFFF) {
            // A low surrogate with no high one before it.
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, *v);
        }
        return pelun::Unit{};
    }

    // A string literal after its opening quotation mark.
    Result<std::string, Error> string() {
        std::string out;
        for (;;) {
            if (at_end()) return Err{json_error::UNTERMINATED_STRING};
            const auto b = static_cast<std::uint8_t>(peek());
            if (b == '"') {
                ++pos;
                return out;
            }
            // Raw bytes below 0x20 must be escaped; 0x7F and up are allowed as they stand.
            if (b < 0x20) return Err{json_error::CONTROL_CHARACTER};
            if (b == '\\') {
                // A backslash as the last byte leaves no escape letter.
                if (pos + 1 >= in.size()) return Err{json_error::UNTERMINATED_ESCAPE};
                const char e = in[pos + 1];
                pos += 2;
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '/': out.push_back('/'); break;
                    case '\\': out.push_back('\\'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        auto r = unicode_escape(out);
                        if (!r) return Err{r.error()};
                        break;
                    }
                    default: return Err{json_error::INVALID_ESCAPE};
                }
                continue;
            }
            // The byte and the continuation bytes after it must be exactly one valid character.
            std::size_t end = pos + 1;
            while (end < in.size() && (static_cast<std::uint8_t>(in[end]) & 0xC0) == 0x80) ++end;
            const auto* p = reinterpret_cast<const std::uint8_t*>(in.data()) + pos;
            if (pelun::utf8_char_len(p, end - pos) != end - pos) return Err{json_error::INVALID_UTF8};
            // The checked bytes are copied unchanged.
            out.append(in.substr(pos, end - pos));
            pos = end;
        }
    }

    Result<Json, Error> array() {
        ++pos;  // '['
        Json::Array items;
        skip_ws();
        // The empty array is handled first; afterwards every comma must be followed by a value, so
        // "[1,]" fails at the ']'.
        if (!at_end() && peek() == ']') {
            ++pos;
            return Json::array(std::move(items));
        }
        for (;;) {
            skip_ws();
            auto item = value();
            if (!item) return Err{item.error()};
            items.push_back(std::move(item).value());
            skip_ws();
            // Input ending after an item means the closing ']' is missing.
            if (at_end()) return Err{json_error::ARRAY_SEPARATOR};
            if (peek() == ',') {
                ++pos;
                continue;
            }
            if (peek() == ']') {
                ++pos;
                return Json::array(std::move(items));
            }
            return Err{json_error::ARRAY_SEPARATOR};
        }
    }

    Result<Json, Error> object() {
        ++pos;  // '{'
        Json::Object members;
        skip_ws();
        // The empty object is handled first; a trailing comma in "{"a":1,}" then fails the key
        // check.
        if (!at_end() && peek() == '}') {
            ++pos;
            return Json::obj(std::move(members));
        }
        for (;;) {
            skip_ws();
            // Keys must be strings: "{1:2}" is refused.
            if (at_end() || peek() != '"') return Err{json_error::KEY_NOT_STRING};
            ++pos;
            auto key = string();
            if (!key) return Err{key.error()};
            skip_ws();
            if (at_end() || peek() != ':') return Err{json_error::EXPECTED_COLON};
            ++pos;
            skip_ws();
            auto val = value();
            if (!val) return Err{val.error()};
            // Duplicate keys are appended too, in input order.
            members.emplace_back(std::move(key).value(), std::move(val).value());
            skip_ws();
            if (at_end()) return Err{json_error::OBJECT_SEPARATOR};
            if (peek() == ',') {
                ++pos;
                continue;
            }
            if (peek() == '}') {
                ++pos;
                return Json::obj(std::move(members));
            }
            return Err{json_error::OBJECT_SEPARATOR};
        }
    }
};

// Accepts an optional '+' then digits only, leading zeros allowed ("007" is 7); "-1", "1.0", "1e3"
// and an empty text give none.
std::optional<std::uint64_t> parse_u64_text(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : t) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Refuses when v*10+d would pass the maximum: 18446744073709551615 is accepted,
        // 18446744073709551616 is not.
        if (v > (MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Linear search returning the first member with the key; null for a missing key or a non-object.
const Json* Json::get(std::string_view key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    for (const auto& [k, val] : *o) {
        if (k == key) return &val;
    }
    return nullptr;
}

// Both 42 and "42" give 42; a fraction or exponent, even "1e3", gives none.
std::optional<std::uint64_t> Json::as_u64() const {
    if (const Number* n = as_number()) return parse_u64_text(n->text);
    if (const String* s = as_string()) return parse_u64_text(*s);
    return std::nullopt;
}

void write_string(std::string_view text, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto b = static_cast<std::uint8_t>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX[b >> 4]);
                    out.push_back(HEX[b & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void Json::write(std::string& out) const {
    // The indexes follow the alternative order used below: null, boolean, number, string, array,
    // object.
    switch (v.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<1>(v) ? "true" : "false"; break;
        // A number is written as its stored text.
        case 2: out += std::get<2>(v).text; break;
        case 3: write_string(std::get<3>(v), out); break;
        case 4: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : std::get<4>(v)) {
                if (!first) out.push_back(',');
                first = false;
                item.write(out);
            }
            out.push_back(']');
            break;
        }
        case 5: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, val] : std::get<5>(v)) {
                if (!first) out.push_back(',');
                first = false;
                write_string(k, out);
                out.push_back(':');
                val.write(out);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string Json::to_string() const {
    std::string out;
    write(out);
    return out;
}

// White space is allowed around the one value; anything else after it, as in "1 2", fails with
// TRAILING_BYTES.
Result<Json, std::string_view> parse_json(std::string_view input) {
    Parser p{input};
    p.skip_ws();
    auto v = p.value();
    // The first error found is returned as it stands.
    if (!v) return v;
    p.skip_ws();
    if (!p.at_end()) return Err{json_error::TRAILING_BYTES};
    return v;
}

}  // namespace pelun_pos::rpc
