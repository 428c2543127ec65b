// Groundwork used by every layer: decimal u128, hex, checked arithmetic, durable replace, quoting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/src/arith.hpp"
#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/quote.hpp"
#include "common/src/secret.hpp"

using namespace pelun;

// 2^128 − 1 has 39 digits. Leading zeros are accepted, while an empty string, one past the
// maximum, a sign, whitespace, trailing letters and exponent notation are all refused.
TEST(U128Decimal, FormatsAndParsesTheExtremes) {
    const u128 max = ~u128(0);
    EXPECT_EQ(u128_to_string(0), "0");
    EXPECT_EQ(u128_to_string(max), "340282366920938463463374607431768211455");
    // 2^64 is the first value that needs bits above the low 64, so it checks the carry between the
    // halves.
    EXPECT_EQ(u128_to_string(u128(1) << 64), "18446744073709551616");
    EXPECT_EQ(parse_u128("340282366920938463463374607431768211455"), max);
    EXPECT_EQ(parse_u128("18446744073709551616"), u128(1) << 64);
    EXPECT_EQ(parse_u128("007"), u128(7));
    for (const char* bad : {"", "340282366920938463463374607431768211456", "-1", "+1", " 1", "1a", "1e3"})
        EXPECT_FALSE(parse_u128(bad).has_value()) << bad;
}

// Output is always lower case. Input may be either case but must be an even number of hex digits
// with no prefix or spaces.
TEST(Hex, LowerCaseOutStrictIn) {
    const Bytes b{0x00, 0xab, 0x10, 0xff};
    EXPECT_EQ(to_hex(b), "00ab10ff");
    EXPECT_EQ(to_hex(Bytes{}), "");
    EXPECT_EQ(from_hex("00AB10ff"), b);
    EXPECT_EQ(from_hex(""), Bytes{});
    for (const char* bad : {"0", "0x00", "zz", "0g", "00 "}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
}

// The checked forms give an empty optional on overflow. The saturating forms clamp to the type's
// maximum, or to 0 on underflow.
TEST(Arith, CheckedReportsOverflowSaturatingClamps) {
    const std::uint64_t m = ~std::uint64_t(0);
    EXPECT_FALSE(checked_add<std::uint64_t>(m, 1).has_value());
    EXPECT_EQ(checked_add<std::uint64_t>(m - 1, 1), m);
    EXPECT_FALSE(checked_sub<std::uint64_t>(0, 1).has_value());
    EXPECT_FALSE(checked_mul<u128>(u128(1) << 64, u128(1) << 64).has_value());
    EXPECT_EQ(sat_add<std::uint64_t>(m, 5), m);
    EXPECT_EQ(sat_sub<std::uint64_t>(3, 5), 0u);
    // 2^100 · 2^30 = 2^130 does not fit in 128 bits, so the result clamps to ~u128(0).
    EXPECT_EQ(sat_mul<u128>(u128(1) << 100, 1u << 30), ~u128(0));
    // m = 2^64 − 1 is odd, so half of it rounded up is 2^63, which is (m >> 1) + 1.
    EXPECT_EQ(ceil_div<std::uint64_t>(m, 2), (m >> 1) + 1);  // no a + d - 1 overflow
    EXPECT_EQ(ceil_div<std::uint64_t>(10, 5), 2u);
    EXPECT_EQ(ceil_div<std::uint64_t>(0, 5), 0u);
}

// Two replacements in a row must leave the second contents, mode 0600 and a single directory
// entry, so no temporary file survives. A missing parent directory is reported as NotFound.
TEST(DurableReplace, ReplacesWithModeAndLeavesNoTemporary) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelun-io-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so tmpl afterwards names the created
    // directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::string path = (dir / "f.bin").string();
    ASSERT_TRUE(durable_replace(path, view("first"), 0600).ok());
    ASSERT_TRUE(durable_replace(path, view("second"), 0600).ok());
    auto r = read_file(path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    auto missing = durable_replace((dir / "no" / "such").string(), view("x"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, IoKind::NotFound);
    auto nf = read_file((dir / "absent").string());
    ASSERT_FALSE(nf.ok());
    EXPECT_EQ(nf.error().kind, IoKind::NotFound);
    std::filesystem::remove_all(dir);
}

TEST(ReadExact, ShortFileIsUnexpectedEof) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(write_all(fds[1], view("abc")).ok());
    ::close(fds[1]);
    auto r = read_exact(fds[0], 4);
    ::close(fds[0]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
}

TEST(DebugQuote, EscapesLikeTheErrorForms) {
    struct Case { std::string in, out; };
    for (const Case& c : std::vector<Case>{
             {"plain text", "\"plain text\""},
             {"a\"b\\c", "\"a\\\"b\\\\c\""},
             {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
             {std::string("\x01", 1), "\"\\u{1}\""},
             {"\x7f", "\"\\u{7f}\""},
             {"é", "\"é\""},
         })
        EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

// What a remote peer chose, made printable ASCII: characters outside ASCII by their code point,
// bytes that form no character one by one; printable ASCII (backslash and quote included) as is.
TEST(EscapeUnprintable, NothingOutsidePrintableAsciiPasses) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"printable ASCII, quotes and backslashes as they are",
              "multistream: unexpected header \"x\\n\"", "multistream: unexpected header \"x\\n\""},
             {"tab, CR, LF, NUL, ESC, DEL", std::string("a\tb\rc\nd\0e\x1b" "f\x7f", 12),
              "a\\tb\\rc\\nd\\0e\\u{1b}f\\u{7f}"},
             {"e acute (C3 A9)", "\xC3\xA9", "\\u{e9}"},
             {"NEL, a C1 control (C2 85)", "a\xC2\x85" "b", "a\\u{85}b"},
             {"CSI (C2 9B) then [2J", "\xC2\x9B[2J", "\\u{9b}[2J"},
             {"right-to-left override (E2 80 AE)", "x\xE2\x80\xAEy", "x\\u{202e}y"},
             {"an em dash (E2 80 94)", "\xE2\x80\x94", "\\u{2014}"},
             {"a four-byte character (F0 9F 98 80)", "\xF0\x9F\x98\x80", "\\u{1f600}"},
             {"the largest code point (F4 8F BF BF)", "\xF4\x8F\xBF\xBF", "\\u{10ffff}"},
             {"a lone FF", "\xFF", "\\xff"},
             {"a lone continuation byte", "\x80z", "\\x80z"},
             {"a character cut short (E2 80)", "\xE2\x80", "\\xe2\\x80"},
             {"an overlong slash (C0 AF)", "\xC0\xAF", "\\xc0\\xaf"},
             {"an encoded surrogate (ED A0 80)", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
             {"above U+10FFFF (F4 90 80 80)", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
         }) {
        // Names the failing case in gtest's output, since several cases share the same
        // expectations.
        SCOPED_TRACE(c.name);
        const std::string q = escape_unprintable(c.in);
        EXPECT_EQ(q, c.out);
        // Besides the exact match, every output byte must fall within 0x20 to 0x7e, so no control
        // or non-ASCII byte can pass through.
        for (unsigned char b : q) EXPECT_TRUE(b >= 0x20 && b < 0x7f) << int(b);
    }
}

TEST(SecretBytes, MovesLeaveTheSourceEmpty) {
    SecretBytes a(view("secret"));
    SecretBytes b(std::move(a));
    // Reading the moved-from object is meaningful here because the move constructor clears it
    // explicitly.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), 6u);
    b.append(view("!!"));
    EXPECT_EQ(std::string(b.data(), b.data() + b.size()), "secret!!");
    b.wipe();
    EXPECT_TRUE(b.empty());
}
