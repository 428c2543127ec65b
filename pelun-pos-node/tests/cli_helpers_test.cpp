// Flag lookup, hex text and the self-check rules of the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelun-pos-node/src/cli/cli.hpp"

namespace {

using pelun_pos::arg_value;
using pelun_pos::check_domain_tags;
using pelun_pos::hex_lower;
using pelun_pos::NamedTag;

// Each case pins one rule of arg_value: only an exact, case-sensitive match of a whole argument
// counts, so "--dir=a", "--DIR", "--di" and "-d" miss. The first occurrence wins. A flag in last
// position yields nothing. The argument after the flag is taken even when it is empty or looks
// like a flag, so {"--dir", "--index", "5"} gives "--index" for --dir.
TEST(CliArgValue, FirstExactOccurrenceWins) {
    struct Case {
        std::vector<std::string> args;
        std::string flag;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, "--dir", std::nullopt},
        {{"--dir"}, "--dir", std::nullopt},
        {{"--dir", "a", "--dir", "b"}, "--dir", "a"},
        {{"--out", "--dir", "x"}, "--dir", "x"},
        {{"--dir", ""}, "--dir", ""},
        {{"--dir", "--index", "5"}, "--dir", "--index"},
        {{"--dir", "--index", "5"}, "--index", "5"},
        {{"--dir=a"}, "--dir", std::nullopt},
        {{"--DIR", "a"}, "--dir", std::nullopt},
        {{"--di", "a"}, "--dir", std::nullopt},
        {{"-d", "a"}, "--dir", std::nullopt},
        {{"x", "--dir"}, "--dir", std::nullopt},
        {{"--out", "--dir"}, "--out", "--dir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(arg_value(c.args, c.flag), c.expected) << c.flag << " in " << c.args.size() << " args";
    }
}

TEST(CliHexLower, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(hex_lower({}), "");
    // 0x00 still yields two digits and 0xAB yields "ab", so the result is "00ab": no leading zero
    // is dropped and letters are lower case.
    const std::uint8_t two[] = {0x00, 0xAB};
    EXPECT_EQ(hex_lower(two), "00ab");
    const std::uint8_t more[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0x10};
    EXPECT_EQ(hex_lower(more), "0123456789abcdefff10");
}

// The tag starts zeroed and only the text's bytes are copied in, so "PLUN4:BLOCK" fills 11 of the
// 16 bytes and leaves five zero bytes.
pelun_pos_committee::DomainTag tag_of(std::string_view text) {
    pelun_pos_committee::DomainTag t{};
    std::copy(text.begin(), text.end(), t.begin());
    return t;
}

TEST(CliSelfCheck, TableHoldsTheTenTagsInOrder) {
    // Tag texts laid out by hand; every tag is the text right-padded with zero bytes to 16 bytes.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DS_BLOCK", "PLUN4:BLOCK"},     {"DS_BODY", "PLUN4:BODY"},       {"DS_STATE", "PLUN4:STATE"},
        {"DS_ATTEST", "PLUN4:ATTEST"},   {"DS_RANDAO", "PLUN4:RANDAO"},   {"DS_SORTITION", "PLUN4:SORTIT"},
        {"DS_DEPOSIT", "PLUN4:DEPOSIT"}, {"DS_SLASH", "PLUN4:SLASH"},     {"DS_PROPOSE", "PLUN4:PROPOSE"},
        {"DS_EXIT", "PLUN4:EXIT"},
    };
    auto table = pelun_pos::self_check_table();
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].first);
        EXPECT_EQ(table[i].tag, tag_of(expected[i].second)) << expected[i].first;
    }
    // DS_BLOCK is compared with literal bytes as well as with tag_of, so an error in tag_of cannot
    // hide an error in the constant.
    const pelun_pos_committee::DomainTag block = {0x50, 0x4C, 0x55, 0x4E, 0x34, 0x3A, 0x42, 0x4C,
                                                  0x4F, 0x43, 0x4B, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(pelun_pos_committee::DS_BLOCK, block);
    EXPECT_EQ(check_domain_tags(table), std::nullopt);
}

TEST(CliSelfCheck, FailureMessages) {
    // DS_A's prefix passes and DS_A collides with neither later tag. DS_B's prefix then fails, and
    // that is reported before the DS_B and DS_C collision is looked at.
    const std::vector<NamedTag> bad_prefix = {
        {"DS_A", tag_of("PLUN4:A")}, {"DS_B", tag_of("PLUN3:B")}, {"DS_C", tag_of("PLUN3:B")}};
    EXPECT_EQ(check_domain_tags(bad_prefix), "DS_B: domain tag outside the PLUN4 namespace");

    // The prefix comparison is case-sensitive: a lower-case "plun4" is refused.
    const std::vector<NamedTag> lower = {{"DS_L", tag_of("plun4:X")}};
    EXPECT_EQ(check_domain_tags(lower), "DS_L: domain tag outside the PLUN4 namespace");

    // Pair i is compared with every later pair before pair i + 1's prefix is looked at.
    const std::vector<NamedTag> collide = {
        {"DS_A", tag_of("PLUN4:A")}, {"DS_X", tag_of("XLUN4:X")}, {"DS_C", tag_of("PLUN4:A")}};
    // DS_A's prefix passes, then DS_A is compared with DS_X and DS_C and collides with DS_C, which
    // is reported before DS_X's bad prefix is reached. The message carries the colliding tag as 32
    // hex digits.
    auto msg = check_domain_tags(collide);
    ASSERT_TRUE(msg.has_value());
    EXPECT_NE(msg->find("domain tags DS_A and DS_C collide"), std::string::npos) << *msg;
    EXPECT_NE(msg->find("504c554e343a41000000000000000000"), std::string::npos) << *msg;
}

}  // namespace
