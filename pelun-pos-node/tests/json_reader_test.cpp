// The JSON reader: accepted texts and the exact failure text of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelun-pos-node/src/rpc/json.hpp"

namespace {

using pelun_pos::rpc::Json;
using pelun_pos::rpc::parse_json;

// One refusal: the whole JSON text and the exact error string parse_json must report for it. The
// comparison is on the full text, so rewording a message in the reader breaks the matching case.
struct FailCase {
    std::string input;
    std::string error;
};

// Each case names the first check the input fails, so the order of checks decides the message.
// "True" is an unexpected character because 'T' starts no value, while "nULL" starts like null and
// so is an invalid literal. "1\f" leaves trailing bytes because form feed is not skipped as
// whitespace. A leading UTF-8 byte-order mark is refused as an unexpected character.
TEST(JsonReader, EveryFailureText) {
    const std::vector<FailCase> cases = {
        {"", "unexpected end of input"},
        {" \t\r\n", "unexpected end of input"},
        {"[", "unexpected end of input"},
        {"[1,", "unexpected end of input"},
        {"{\"a\":", "unexpected end of input"},
        {"tru", "invalid literal"},
        {"nul", "invalid literal"},
        {"fals", "invalid literal"},
        {"True", "unexpected character"},
        {"nULL", "invalid literal"},
        {"[1,]", "unexpected character"},
        {"+1", "unexpected character"},
        {".5", "unexpected character"},
        {"]", "unexpected character"},
        {"}", "unexpected character"},
        {"'a'", "unexpected character"},
        {"\xEF\xBB\xBF" "1", "unexpected character"},
        {"-", "number has no integer part"},
        {"-a", "number has no integer part"},
        {"-.5", "number has no integer part"},
        {"01", "number has a leading zero"},
        {"-00", "number has a leading zero"},
        {"1.", "number has no fractional digits"},
        {"1.e5", "number has no fractional digits"},
        {"[1.]", "number has no fractional digits"},
        {"1e", "number has no exponent digits"},
        {"1e+", "number has no exponent digits"},
        {"1E-x", "number has no exponent digits"},
        {"[1", "expected ',' or ']' in array"},
        {"[1 2]", "expected ',' or ']' in array"},
        {"[1}", "expected ',' or ']' in array"},
        {"{", "object key must be a string"},
        {"{\"a\":1,}", "object key must be a string"},
        {"{\"a\":1,", "object key must be a string"},
        {"{a:1}", "object key must be a string"},
        {"{1:1}", "object key must be a string"},
        {"{\"a\" 1}", "expected ':' after object key"},
        {"{\"a\"", "expected ':' after object key"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' in object"},
        {"{\"a\":1", "expected ',' or '}' in object"},
        {"{\"a\":1]", "expected ',' or '}' in object"},
        {"\"abc", "unterminated string"},
        {"\"", "unterminated string"},
        {"{\"ab", "unterminated string"},
        {"\"a\tb\"", "control character in string"},
        {"\"a\nb\"", "control character in string"},
        {std::string("\"a\0b\"", 5), "control character in string"},
        {"\"\x1F\"", "control character in string"},
        {"\"\xFF\"", "invalid utf-8 in string"},
        {"\"\x80\"", "invalid utf-8 in string"},
        {"\"\xC3\"", "invalid utf-8 in string"},
        {"\"\xC3\xA9\x80\"", "invalid utf-8 in string"},
        {"\"\xC0\xAF\"", "invalid utf-8 in string"},          // overlong solidus
        {"\"\xE0\x80\xAF\"", "invalid utf-8 in string"},      // overlong, three bytes
        {"\"\xED\xA0\x80\"", "invalid utf-8 in string"},      // encoded surrogate D800
        {"\"\xF4\x90\x80\x80\"", "invalid utf-8 in string"},  // above U+10FFFF
        {"\"\xF5\x80\x80\x80\"", "invalid utf-8 in string"},
        {"\"\xE2\x82\"", "invalid utf-8 in string"},          // cut short
        {"\"\\", "unterminated escape"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\U0041\"", "invalid escape"},
        {"\"\\'\"", "invalid escape"},
        {"\"\\u", "truncated \\u escape"},
        {"\"\\u00", "truncated \\u escape"},
        {"\"\\u004", "truncated \\u escape"},
        {"\"\\uD83D\\uDE", "truncated \\u escape"},
        {"\"\\u+041\"", "invalid \\u escape"},
        {"\"\\u 041\"", "invalid \\u escape"},
        {"\"\\u00G1\"", "invalid \\u escape"},
        {"\"\\uD83D\\uZZZZ\"", "invalid \\u escape"},
        {"truex", "trailing bytes after the top-level value"},
        {"nullx", "trailing bytes after the top-level value"},
        {"1 2", "trailing bytes after the top-level value"},
        {"{} {}", "trailing bytes after the top-level value"},
        {"1\f", "trailing bytes after the top-level value"},  // form feed is not whitespace
        {"\"a\"\"", "trailing bytes after the top-level value"},
    };
    // ASSERT_FALSE stops at the first accepted input, so error() is only read from a failed
    // result. The input is printed with the failure to show which case went wrong.
    for (const auto& c : cases) {
        auto r = parse_json(c.input);
        ASSERT_FALSE(r.ok()) << "accepted: " << c.input;
        EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
    }
}

// Whitespace before and after the top-level value is skipped. Spaces around commas and colons are
// allowed, and empty arrays and objects parse. A number compares equal to Json::number built from
// the same text, so " 7\n" equals Json::number("7").
TEST(JsonReader, ScalarsAndWhitespace) {
    EXPECT_EQ(*parse_json(" \t\r\n7\n"), Json::number("7"));
    EXPECT_EQ(*parse_json("true"), Json::boolean(true));
    EXPECT_EQ(*parse_json("false"), Json::boolean(false));
    EXPECT_EQ(*parse_json("null"), Json::null());
    EXPECT_EQ(*parse_json("\"\""), Json::s(""));
    auto v = parse_json(" [ 1 , { \"k\" : null } , [ ] , { } ] ");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, Json::array({Json::number("1"), Json::obj({{"k", Json::null()}}), Json::array({}),
                               Json::obj({})}));
}

// Numbers are kept as their source text rather than converted. "1.50" keeps its trailing zero and
// "-0" its sign. "1e999999" and a 30-digit integer are accepted even though they exceed a double
// or a 64-bit integer. to_string writes back exactly the text that was read.
TEST(JsonReader, NumbersKeepTheirText) {
    for (std::string t : {"0", "-0", "1E5", "1.5e-3", "1.50", "2E+7", "-12.0e00", "123456789012345678901234567890",
                          "1e999999", "0.000"}) {
        auto r = parse_json(t);
        ASSERT_TRUE(r.ok()) << t;
        ASSERT_NE(r->as_number(), nullptr);
        EXPECT_EQ(r->as_number()->text, t);
        EXPECT_EQ(r->to_string(), t);
    }
}

// Builds n nested arrays around inner.
std::string nested(int n, const std::string& inner) {
    // For example, nested(2, "1") gives "[[1]]".
    return std::string(n, '[') + inner + std::string(n, ']');
}

// The innermost scalar counts as a level. 64 empty arrays pass, and 63 arrays around 1 make 64
// levels and pass. 64 arrays around 1 make 65 levels and are refused. Very deep input, such as
// 100000 levels, gets the same "nesting too deep" message.
TEST(JsonReader, NestingLimitIs64Levels) {
    EXPECT_TRUE(parse_json(nested(64, "")).ok());
    EXPECT_TRUE(parse_json(nested(63, "1")).ok());
    EXPECT_EQ(parse_json(nested(64, "1")).error(), "nesting too deep");
    EXPECT_EQ(parse_json(nested(65, "")).error(), "nesting too deep");
    EXPECT_EQ(parse_json(nested(100000, "")).error(), "nesting too deep");

    // Objects count the same way: 63 objects around 1 is 64 levels.
    std::string obj63, obj64;
    // Each pass opens one object with key "a", so obj63 holds 63 objects around 1, which is 64
    // levels, the same as 63 arrays around 1.
    for (int i = 0; i < 63; ++i) obj63 += "{\"a\":";
    obj63 += "1" + std::string(63, '}');
    for (int i = 0; i < 64; ++i) obj64 += "{\"a\":";
    obj64 += "1" + std::string(64, '}');
    EXPECT_TRUE(parse_json(obj63).ok());
    EXPECT_EQ(parse_json(obj64).error(), "nesting too deep");

    // The depth goes down again after a finished container.
    EXPECT_TRUE(parse_json("[" + nested(63, "") + "," + nested(63, "") + "]").ok());
}

// Both duplicate members are kept in input order and written back as given. get returns the first
// match, so "a" gives 1. Key comparison is case-sensitive. get returns nullptr for a missing key
// and for a value that is not an object.
TEST(JsonReader, DuplicateKeysStayInOrder) {
    auto r = parse_json("{\"a\":1,\"a\":2}");
    ASSERT_TRUE(r.ok());
    const Json::Object* o = r->as_object();
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->size(), 2u);
    EXPECT_EQ((*o)[0].first, "a");
    EXPECT_EQ((*o)[0].second, Json::number("1"));
    EXPECT_EQ((*o)[1].second, Json::number("2"));
    ASSERT_NE(r->get("a"), nullptr);
    EXPECT_EQ(*r->get("a"), Json::number("1"));
    EXPECT_EQ(r->to_string(), "{\"a\":1,\"a\":2}");
    EXPECT_EQ(r->get("b"), nullptr);
    EXPECT_EQ(r->get("A"), nullptr);
    EXPECT_EQ(Json::number("1").get("a"), nullptr);
}

struct StringCase {
    std::string input;     // the whole JSON text
    std::string expected;  // the String's bytes
};

TEST(JsonReader, StringEscapesAndSurrogates) {
    const std::vector<StringCase> cases = {
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
        {"\"\\u0041\\u00e9\\u00E9\"", "A\xC3\xA9\xC3\xA9"},
        {"\"\\u0000\"", std::string("\0", 1)},
        {"\"\\u20AC\"", "\xE2\x82\xAC"},
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},          // pair -> U+1F600
        {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},          // U+10FFFF
        {"\"\\uD83D\"", "\xEF\xBF\xBD"},                     // lone high
        {"\"\\uDE00\"", "\xEF\xBF\xBD"},                     // lone low
        {"\"\\uD83Dx\"", "\xEF\xBF\xBD" "x"},
        {"\"\\uD83D\\u0041\"", "\xEF\xBF\xBD" "A"},          // second escape read on its own
        {"\"\\uD83D\\uD83D\\uDE00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"\"\\uD83D\\n\"", "\xEF\xBF\xBD\n"},
        {"\"\\uD83D\\\"\"", "\xEF\xBF\xBD\""},
        {"\"\x7F\"", "\x7F"},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.input);
        ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
        ASSERT_NE(r->as_string(), nullptr);
        EXPECT_EQ(*r->as_string(), c.expected) << c.input;
    }
}

// as_u64 takes a number made of integer digits only, or a string of decimal digits with at most
// one leading '+' and any number of leading zeros. The largest accepted value is
// 18446744073709551615. One more than that, a fraction, an exponent, a minus sign even on zero,
// surrounding spaces, hex, booleans, null and containers all give nullopt.
TEST(JsonReader, AsU64) {
    struct Case {
        Json value;
        std::optional<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {Json::number("5"), 5},
        {Json::s("5"), 5},
        {Json::s("+007"), 7},
        {Json::number("0"), 0},
        {Json::number("18446744073709551615"), 18446744073709551615ull},
        {Json::s("00018446744073709551615"), 18446744073709551615ull},
        {Json::number("18446744073709551616"), std::nullopt},
        {Json::number("99999999999999999999"), std::nullopt},
        {Json::number("5.0"), std::nullopt},
        {Json::number("5e0"), std::nullopt},
        {Json::number("-0"), std::nullopt},
        {Json::s(""), std::nullopt},
        {Json::s("+"), std::nullopt},
        {Json::s("++1"), std::nullopt},
        {Json::s(" 1"), std::nullopt},
        {Json::s("1 "), std::nullopt},
        {Json::s("0x10"), std::nullopt},
        {Json::boolean(true), std::nullopt},
        {Json::null(), std::nullopt},
        {Json::array({Json::number("1")}), std::nullopt},
        {Json::obj({{"a", Json::number("1")}}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.as_u64(), c.expected) << c.value.to_string();
    }
    // Parsing keeps the digits as text, so the largest u64 still converts exactly through as_u64
    // after a round through the reader.
    auto parsed = parse_json("18446744073709551615");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->as_u64(), 18446744073709551615ull);
}

// Copying a Json copies the whole tree. Changing a member of the copy leaves the nested array and
// object of the parsed original unchanged.
TEST(JsonReader, ValuesAreIndependentCopies) {
    auto r = parse_json("{\"a\":[1,{\"b\":\"c\"}]}");
    ASSERT_TRUE(r.ok());
    Json copy = *r;
    // Member 0 is key "a", and its value is replaced by null through direct access to the variant
    // v.
    std::get<Json::Object>(copy.v)[0].second = Json::null();
    EXPECT_EQ(r->to_string(), "{\"a\":[1,{\"b\":\"c\"}]}");
    EXPECT_EQ(copy.to_string(), "{\"a\":null}");
}

}  // namespace
