// The shared decode cursor, its error texts, put_bytes and the hex helpers.
#include <gtest/gtest.h>

#include "pelun-pos-node/src/codec.hpp"

using namespace pelun_pos::codec;
using pelun::Bytes;

// Each case pairs one error with its expected to_string text. The five coded errors and a
// free-form message all take the same "decode error: " prefix.
TEST(DecodeErr, DisplayTexts) {
    struct Case {
        DecodeErr err;
        const char* shown;
    } cases[] = {
        {{E_TRUNCATED}, "decode error: truncated"},
        {{E_OVER_CAP}, "decode error: length over cap"},
        {{E_TOO_MANY_ATT}, "decode error: too many attestations"},
        {{E_TOO_MANY_TX}, "decode error: too many transactions"},
        {{E_TRAILING}, "decode error: trailing bytes"},
        {{"bad magic"}, "decode error: bad magic"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.shown);
}

TEST(Reader, FixedWidthReadsAreLittleEndianAndStopAtTheEnd) {
    // Fifteen bytes in all. u8, u16 and u32 take 1+2+4 = 7 bytes, leaving exactly 8 for the u64.
    // Each multi-byte value reads its lowest byte first, so bytes 02 03 give 0x0302.
    Bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    Reader r(in);
    EXPECT_EQ(*r.u8(), 0x01);
    EXPECT_EQ(*r.u16(), 0x0302);
    EXPECT_EQ(*r.u32(), 0x07060504u);
    EXPECT_EQ(r.pos(), 7u);
    auto big = r.u64();  // 8 bytes remain
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(*big, 0x0f0e0d0c0b0a0908ull);
    // All fifteen bytes are consumed, so one more byte is truncated. finish still succeeds because
    // it only asks that nothing remain.
    EXPECT_EQ(r.u8().error(), DecodeErr{E_TRUNCATED});
    EXPECT_TRUE(r.finish().ok());

    // A fresh reader over the same fifteen bytes. array32 needs 32, so it fails without moving the
    // cursor. Because the bytes stay unread, finish then reports trailing bytes rather than
    // succeeding.
    Reader short_array(in);
    EXPECT_EQ(short_array.array32().error(), DecodeErr{E_TRUNCATED});
    EXPECT_EQ(short_array.pos(), 0u);
    EXPECT_EQ(short_array.finish().error(), DecodeErr{E_TRAILING});
}

// bytes() reads a four-byte little-endian length and then that many bytes. The cap of 8,388,608
// (0x00800000) is tested before the reader checks whether the bytes are present. That is why an
// over-cap length with no body reports "length over cap", not "truncated".
TEST(Reader, BytesChecksCapBeforePresence) {
    struct Case {
        Bytes in;
        const char* err;  // nullptr: success
        std::size_t len;
    } cases[] = {
        {{}, "truncated", 0},
        {{0x00, 0x00, 0x00}, "truncated", 0},
        {{0x00, 0x00, 0x00, 0x00}, nullptr, 0},
        {{0x02, 0x00, 0x00, 0x00, 0xaa}, "truncated", 0},
        {{0x02, 0x00, 0x00, 0x00, 0xaa, 0xbb}, nullptr, 2},
        // 8,388,609 with nothing behind it: the cap is judged first.
        {{0x01, 0x00, 0x80, 0x00}, "length over cap", 0},
        // exactly 8,388,608 but absent: truncated.
        {{0x00, 0x00, 0x80, 0x00}, "truncated", 0},
        {{0xff, 0xff, 0xff, 0xff}, "length over cap", 0},
    };
    // On success the cursor must stand just past the prefix and the body, 4 + len. A zero length
    // with a complete prefix is a valid empty result.
    for (const auto& c : cases) {
        Reader r(c.in);
        auto b = r.bytes();
        if (c.err) {
            ASSERT_FALSE(b.ok());
            EXPECT_EQ(b.error().message, c.err);
        } else {
            ASSERT_TRUE(b.ok());
            EXPECT_EQ(b->size(), c.len);
            EXPECT_EQ(r.pos(), 4 + c.len);
        }
    }
}

// The existing 0x99 byte is kept. put_bytes appends the length as four little-endian bytes and
// then the bytes themselves. Reading the tail back with Reader::bytes returns the original three
// bytes.
TEST(PutBytes, LengthPrefixThenBytes) {
    Bytes out = {0x99};
    put_bytes(out, Bytes{0x01, 0x02, 0x03});
    EXPECT_EQ(out, (Bytes{0x99, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}));
    Bytes rest(out.begin() + 1, out.end());
    Reader r(rest);
    EXPECT_EQ(*r.bytes(), (Bytes{0x01, 0x02, 0x03}));
}

// hex writes two lowercase digits per byte and gives an empty string for no bytes. hex8 shows only
// the first four bytes of a hash. hex32 shows all 32: here 4 set bytes, 27 zero bytes (54 zeros)
// and the final 0x7f.
TEST(Hex, WriteForms) {
    EXPECT_EQ(hex(Bytes{}), "");
    EXPECT_EQ(hex(Bytes{0x00, 0x0a, 0xff, 0x10}), "000aff10");
    pelun::Hash32 h{};
    h[0] = 0x00;
    h[1] = 0x0a;
    h[2] = 0xff;
    h[3] = 0x10;
    h[31] = 0x7f;
    EXPECT_EQ(hex8(h), "000aff10");
    EXPECT_EQ(hex32(h), "000aff10" + std::string(54, '0') + "7f");
    EXPECT_EQ(hex32(pelun::Hash32{}).size(), 64u);
}

// unhex drops an optional lowercase "0x" prefix, then checks the digit count is even before
// looking at any digit. So "x" reports odd length, not a bad digit. "0X" is not taken as a prefix,
// so its 'X' is the bad digit.
TEST(Hex, UnhexTable) {
    struct Case {
        std::string in;
        Bytes out;
        const char* err;
    } cases[] = {
        {"", {}, nullptr},
        {"0x", {}, nullptr},
        {"AbCd", {0xab, 0xcd}, nullptr},
        {"0xabcd", {0xab, 0xcd}, nullptr},
        {"0x00FF", {0x00, 0xff}, nullptr},
        {"0xabc", {}, "odd-length hex (3 digits)"},
        {"x", {}, "odd-length hex (1 digits)"},
        {"abc", {}, "odd-length hex (3 digits)"},
        {"0XAB", {}, "bad hex digit 'X'"},
        {"0x0x", {}, "bad hex digit 'x'"},
        {"zz", {}, "bad hex digit 'z'"},
        {"ag", {}, "bad hex digit 'g'"},
        {"a'", {}, "bad hex digit '\\''"},
        {"a\\", {}, "bad hex digit '\\\\'"},
        {"a\"", {}, "bad hex digit '\"'"},
        {"a\n", {}, "bad hex digit '\\n'"},
        {"a\t", {}, "bad hex digit '\\t'"},
        {"a\r", {}, "bad hex digit '\\r'"},
        {std::string("a\0", 2), {}, "bad hex digit '\\0'"},
        {"a\x1b", {}, "bad hex digit '\\u{1b}'"},
        {"a\x7f", {}, "bad hex digit '\\u{7f}'"},
        {"a ", {}, "bad hex digit ' '"},
        // Each byte of a multi-byte character is judged alone: U+00E9 is C3 A9.
        {"\xc3\xa9", {}, "bad hex digit '\xc3\x83'"},
        {"a\x85", {}, "bad hex digit '\\u{85}'"},
        {"a\xa0", {}, "bad hex digit '\\u{a0}'"},
        {"a\xad", {}, "bad hex digit '\\u{ad}'"},
        {"a\xff", {}, "bad hex digit '\xc3\xbf'"},
    };
    for (const auto& c : cases) {
        auto r = unhex(c.in);
        if (c.err) {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error(), c.err) << c.in;
        } else {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.out) << c.in;
        }
    }
}
