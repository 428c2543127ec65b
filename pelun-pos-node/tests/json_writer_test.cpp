// The JSON writer: compact form, member order, string escapes, and the value builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelun-pos-node/src/rpc/json.hpp"

namespace {

using pelun_pos::rpc::Json;
using pelun_pos::rpc::parse_json;
using pelun_pos::rpc::write_string;

// Wraps write_string, which appends to its output; starting from an empty string leaves only the
// quoted form.
std::string quoted(const std::string& text) {
    std::string out;
    write_string(text, out);
    return out;
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"\t\n\r", "\"\\t\\n\\r\""},
        {"\b\f", "\"\\u0008\\u000c\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x01\x0B\x1F", "\"\\u0001\\u000b\\u001f\""},
        {"/", "\"/\""},
        {"\x7F", "\"\x7F\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // U+0008, U+001F, solidus, U+007F, U+00E9.
        {"\x08\x1F/\x7F\xC3\xA9", "\"\\u0008\\u001f/\x7F\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.text), c.written);
        // The value builder must write a string exactly as write_string does.
        EXPECT_EQ(Json::s(c.text).to_string(), c.written);
    }
    // write_string appends.
    std::string out = "x";
    write_string("y", out);
    EXPECT_EQ(out, "x\"y\"");
}

TEST(JsonWriter, CompactValues) {
    EXPECT_EQ(Json::null().to_string(), "null");
    EXPECT_EQ(Json().to_string(), "null");
    EXPECT_EQ(Json::boolean(true).to_string(), "true");
    EXPECT_EQ(Json::boolean(false).to_string(), "false");
    EXPECT_EQ(Json::u(0).to_string(), "0");
    // The largest unsigned 64-bit value is written digit for digit, with no exponent or rounding.
    EXPECT_EQ(Json::u(18446744073709551615ull).to_string(), "18446744073709551615");
    EXPECT_EQ(Json::u(1000).to_string(), "1000");
    EXPECT_EQ(Json::array({}).to_string(), "[]");
    EXPECT_EQ(Json::obj({}).to_string(), "{}");
    // Members keep insertion order, and a repeated key stays as a second member. The key's newline
    // is escaped like any string. Json::number writes its text as given, so "-1.50e+3" is not
    // normalised.
    Json v = Json::obj({
        {"z", Json::u(1)},
        {"a", Json::array({Json::null(), Json::boolean(true), Json::s("x"), Json::obj({{"k", Json::array({})}})})},
        {"m\n", Json::number("-1.50e+3")},
        {"z", Json::s("dup")},
    });
    EXPECT_EQ(v.to_string(), "{\"z\":1,\"a\":[null,true,\"x\",{\"k\":[]}],\"m\\n\":-1.50e+3,\"z\":\"dup\"}");
    // With "z" present twice, get returns the first member's value, 1, not "dup".
    ASSERT_NE(v.get("z"), nullptr);
    EXPECT_EQ(*v.get("z"), Json::u(1));

    // write appends to what is already there.
    std::string out = "[";
    Json::u(7).write(out);
    EXPECT_EQ(out, "[7");
}

TEST(JsonWriter, WritesBackWhatWasRead) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" { \"a\" : [ 1 , -0 , 1E5 , 1.5e-3 ] , \"b\" : { } } ", "{\"a\":[1,-0,1E5,1.5e-3],\"b\":{}}"},
        {"\"\\u00e9\\/\\b\"", "\"\xC3\xA9/\\u0008\""},
        {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\uD83Dx\"", "\"\xEF\xBF\xBDx\""},
        {"[\"\\u001F\", \"\\u007f\"]", "[\"\\u001f\",\"\x7F\"]"},
    };
    for (const auto& [in, out] : cases) {
        auto r = parse_json(in);
        ASSERT_TRUE(r.ok()) << in;
        EXPECT_EQ(r->to_string(), out);
        // Reparsing the written text must give an equal value, so one more read and write changes
        // nothing.
        auto again = parse_json(out);
        ASSERT_TRUE(again.ok()) << out;
        EXPECT_EQ(*again, *r);
    }
}

}  // namespace
