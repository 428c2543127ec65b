// The node's JSON value, strict reader and compact writer.
//
// Numbers are never converted while reading or writing: a Number holds its text exactly as read
// (or the digits Json::u made). Objects are ordered lists of members; duplicate keys stay, and a
// lookup takes the first member with the key. The reader's failures are fixed English texts that
// the RPC server hands on to clients.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"

namespace pelun_pos::rpc {

class Json {
public:
    struct Null {
        bool operator==(const Null&) const = default;
    };
    struct Number {
        std::string text;
        bool operator==(const Number&) const = default;
    };
    using Bool = bool;
    using String = std::string;
    using Array = std::vector<Json>;
    using Member = std::pair<std::string, Json>;
    using Object = std::vector<Member>;
    // The alternatives in their fixed order: Null, Bool, Number, String, Array, Object.
    using Value = std::variant<Null, Bool, Number, String, Array, Object>;

    Json() : v(Null{}) {}

    static Json null() { return Json(Value(Null{})); }
    static Json boolean(bool b) { return Json(Value(std::in_place_index<1>, b)); }
    // A Number holding text as is; the caller vouches that it is a JSON number.
    static Json number(std::string text) { return Json(Value(Number{std::move(text)})); }
    static Json s(std::string_view text) { return Json(Value(std::in_place_index<3>, std::string(text))); }
    static Json u(std::uint64_t n) { return number(std::to_string(n)); }
    static Json array(Array items) { return Json(Value(std::move(items))); }
    static Json obj(Object members) { return Json(Value(std::move(members))); }

    bool is_null() const { return v.index() == 0; }
    const bool* as_bool() const { return std::get_if<1>(&v); }
    const Number* as_number() const { return std::get_if<2>(&v); }
    const String* as_string() const { return std::get_if<3>(&v); }
    const Array* as_array() const { return std::get_if<4>(&v); }
    const Object* as_object() const { return std::get_if<5>(&v); }

    // The value of the first member whose key equals key byte for byte; none when this is not an
    // Object or no member matches.
    const Json* get(std::string_view key) const;

    // A Number or String whose whole text is an optional "+" and one or more decimal digits
    // (leading zeros allowed) with a value that fits in 64 bits; none otherwise.
    std::optional<std::uint64_t> as_u64() const;

    // Appends the compact text (no whitespace, no line end).
    void write(std::string& out) const;
    std::string to_string() const;

    bool operator==(const Json& o) const { return v == o.v; }

    Value v;

private:
    explicit Json(Value value) : v(std::move(value)) {}
};

// Appends text as a JSON string literal, quotation marks included.
void write_string(std::string_view text, std::string& out);

// Reads exactly one JSON value surrounded by optional whitespace. The error is one of the fixed
// failure texts below.
pelun::Result<Json, std::string_view> parse_json(std::string_view input);
inline pelun::Result<Json, std::string_view> parse_json(pelun::ByteView input) {
    return parse_json(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

// Nesting limit: values are read at depths 0 to JSON_MAX_DEPTH - 1.
inline constexpr std::uint32_t JSON_MAX_DEPTH = 64;

// The reader's failure texts.
namespace json_error {
inline constexpr std::string_view NESTING_TOO_DEEP = "nesting too deep";
inline constexpr std::string_view UNEXPECTED_END = "unexpected end of input";
inline constexpr std::string_view INVALID_LITERAL = "invalid literal";
inline constexpr std::string_view UNEXPECTED_CHARACTER = "unexpected character";
inline constexpr std::string_view NO_INTEGER_PART = "number has no integer part";
inline constexpr std::string_view LEADING_ZERO = "number has a leading zero";
inline constexpr std::string_view NO_FRACTION_DIGITS = "number has no fractional digits";
inline constexpr std::string_view NO_EXPONENT_DIGITS = "number has no exponent digits";
inline constexpr std::string_view ARRAY_SEPARATOR = "expected ',' or ']' in array";
inline constexpr std::string_view KEY_NOT_STRING = "object key must be a string";
inline constexpr std::string_view EXPECTED_COLON = "expected ':' after object key";
inline constexpr std::string_view OBJECT_SEPARATOR = "expected ',' or '}' in object";
inline constexpr std::string_view UNTERMINATED_STRING = "unterminated string";
inline constexpr std::string_view CONTROL_CHARACTER = "control character in string";
inline constexpr std::string_view INVALID_UTF8 = "invalid utf-8 in string";
inline constexpr std::string_view UNTERMINATED_ESCAPE = "unterminated escape";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view TRUNCATED_U_ESCAPE = "truncated \\u escape";
inline constexpr std::string_view INVALID_U_ESCAPE = "invalid \\u escape";
inline constexpr std::string_view TRAILING_BYTES = "trailing bytes after the top-level value";
}  // namespace json_error

}  // namespace pelun_pos::rpc
