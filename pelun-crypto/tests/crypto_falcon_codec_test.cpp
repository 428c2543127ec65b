// Strict decoding of Falcon-1024 keys and signatures: which encodings verify is consensus-visible.
#include <gtest/gtest.h>

#include <random>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "korvane-internals/testing/seeded_rng_testing.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/tests/falcon_kat_support.hpp"

namespace fal = pelun_crypto::falcon1024;
using pelun::Bytes;

namespace {

const falcon_test::KatVector& kat0() {
    // Loaded once on first use; later calls return the same first vector.
    static const auto v = falcon_test::load_kat(PELUN_SHARED_DIR "/vectors/falcon1024/falcon1024-KAT.rsp");
    return v.at(0);
}

// Writes compressed coefficients bit by bit: sign, 7 low bits, (|x| >> 7) zeros, a one.
struct BitWriter {
    Bytes out;
    unsigned nbits = 0;
    // Writes the most significant bit first, appending a zero byte whenever a new byte begins.
    void bit(unsigned b) {
        if (nbits % 8 == 0) out.push_back(0);
        if (b) out.back() |= static_cast<std::uint8_t>(0x80 >> (nbits % 8));
        ++nbits;
    }
    // zeros_override writes a chosen unary high part in place of mag >> 7, which allows overlong
    // or non-canonical codes. For example, mag 2047 gives 1 + 7 + 15 + 1 = 24 bits, and mag 0
    // gives 9 bits.
    void coef(unsigned sign, unsigned mag, unsigned zeros_override = ~0u) {
        bit(sign);
        for (int i = 6; i >= 0; --i) bit((mag >> i) & 1);
        unsigned z = zeros_override == ~0u ? (mag >> 7) : zeros_override;
        for (unsigned i = 0; i < z; ++i) bit(0);
        bit(1);
    }
};

TEST(FalconCodec, CompressRoundTripsAndRefusesLargeValues) {
    fal::Poly16 s{};
    // Values sweep the full accepted range from -2047 to 2047.
    for (std::size_t i = 0; i < fal::N; ++i) s[i] = static_cast<std::int16_t>((int(i) * 37 % 4095) - 2047);
    std::uint8_t buf[4096];
    std::size_t len = fal::compress(buf, sizeof buf, s);
    ASSERT_GT(len, 0u);
    fal::Poly16 back{};
    EXPECT_EQ(fal::decompress(back, buf, len), len);
    EXPECT_EQ(back, s);
    s[5] = 2048;
    // A magnitude of 2048 or more cannot be compressed, so compress returns 0.
    EXPECT_EQ(fal::compress(buf, sizeof buf, s), 0u);
    s[5] = -2048;
    EXPECT_EQ(fal::compress(buf, sizeof buf, s), 0u);
    s[5] = 0;
    // The sweep needs far more than 100 bytes, so a result of 0 means the output did not fit.
    EXPECT_EQ(fal::compress(buf, 100, s), 0u);  // does not fit
}

// The length the signer checks without branches is the length of the encoding, byte for byte.
TEST(FalconCodec, CompressedSizeIsTheEncodedLength) {
    struct Case {
        const char* what;
        int (*coef)(std::size_t);
    };
    const Case cases[] = {
        {"zeros", [](std::size_t) { return 0; }},
        {"extremes", [](std::size_t i) { return i % 2 ? 2047 : -2047; }},
        {"sweep", [](std::size_t i) { return (int(i) * 37 % 4095) - 2047; }},
        {"small", [](std::size_t i) { return (int(i) * 7 % 301) - 150; }},
        {"one past the edge", [](std::size_t i) { return i == 700 ? 127 : 128; }},
    };
    for (const auto& c : cases) {
        fal::Poly16 s{};
        BitWriter w;
        for (std::size_t i = 0; i < fal::N; ++i) {
            int v = c.coef(i);
            s[i] = static_cast<std::int16_t>(v);
            w.coef(v < 0 ? 1 : 0, static_cast<unsigned>(v < 0 ? -v : v));
        }
        EXPECT_EQ(fal::compressed_size(s), w.out.size()) << c.what;
        for (int bad : {2048, -2048, 32767, -32768}) {
            fal::Poly16 t = s;
            // The bad value goes into the last coefficient, so compressed_size must scan all the
            // way to the end.
            t[1023] = static_cast<std::int16_t>(bad);
            EXPECT_EQ(fal::compressed_size(t), 0u) << c.what << " with " << bad;
        }
    }
}

TEST(FalconCodec, DecompressIsCanonical) {
    struct Case {
        const char* what;
        Bytes in;
        std::size_t want;  // bytes consumed, 0 = refused
    };
    auto all_zero = [] {
        BitWriter w;
        for (std::size_t i = 0; i < fal::N; ++i) w.coef(0, 0);
        return w.out;
    };
    auto with_first = [](unsigned sign, unsigned mag, unsigned zeros = ~0u) {
        BitWriter w;
        w.coef(sign, mag, zeros);
        for (std::size_t i = 1; i < fal::N; ++i) w.coef(0, 0);
        return w.out;
    };
    // 1024 coefficients of 9 bits are 9,216 bits, exactly 1,152 bytes with no padding.
    Bytes zeros = all_zero();  // 9 bits each: exactly 1,152 bytes
    // The first coefficient takes 24 bits and the rest 1023 * 9: 9,231 bits in 1,154 bytes (9,232
    // bits).
    Bytes big = with_first(1, 2047);  // 9,231 bits: 1,154 bytes, 1 unused bit
    Bytes big_dirty = big;
    // Sets the one padding bit at the end.
    big_dirty.back() |= 0x01;
    Bytes truncated(zeros.begin(), zeros.end() - 1);
    const Case cases[] = {
        {"all zero", zeros, 1152},
        {"-2047 then zeros, clean unused bit", big, 1154},
        {"unused bits set", big_dirty, 0},
        {"-0", with_first(1, 0), 0},
        {"+0 written with a sign bit clear", with_first(0, 0), 1152},
        {"magnitude 2048 (16 zeros)", with_first(0, 0, 16), 0},
        {"magnitude 1920+127 (15 zeros)", with_first(0, 127, 15), 1154},
        {"truncated", truncated, 0},
        {"empty", Bytes{}, 0},
    };
    for (const auto& c : cases) {
        fal::Poly16 s{};
        EXPECT_EQ(fal::decompress(s, c.in.data(), c.in.size()), c.want) << c.what;
    }
}

// Bit-by-bit reading of the compressed form, as the format describes it: bytes consumed, 0 when
// refused.
std::size_t reference_decompress(fal::Poly16& s, const Bytes& in) {
    std::size_t pos = 0;
    auto bit = [&](unsigned& b) {
        // Running out of input makes the whole decode fail rather than reading zeros.
        if (pos >= 8 * in.size()) return false;
        b = (in[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return true;
    };
    for (std::size_t u = 0; u < fal::N; ++u) {
        unsigned b = 0, sign = 0, m = 0;
        if (!bit(sign)) return 0;
        for (int i = 0; i < 7; ++i) {
            if (!bit(b)) return 0;
            m = (m << 1) | b;
        }
        for (;;) {
            if (!bit(b)) return 0;
            if (b) break;
            // Each zero adds 128, and the decode stops as soon as the total passes 2047 rather
            // than after the terminating one.
            m += 128;
            if (m > 2047) return 0;
        }
        if (sign && m == 0) return 0;
        s[u] = static_cast<std::int16_t>(sign ? -static_cast<int>(m) : static_cast<int>(m));
    }
    // The padding bits after the last coefficient, within its final byte, must be zero; bytes
    // after that byte are not inspected.
    for (std::size_t p = pos; p % 8 != 0; ++p)
        if ((in[p / 8] >> (7 - p % 8)) & 1) return 0;
    // Returns the bytes up to and including the last one touched, so an input with extra trailing
    // bytes reports fewer than its size.
    return (pos + 7) / 8;
}

TEST(FalconCodec, DecompressAgreesWithBitByBitReadingOnDamagedInputs) {
    // The seed is random on each run and is printed through SCOPED_TRACE so a failing round can be
    // replayed.
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        // magnitudes mostly small (as in signatures), some up to the limit
        BitWriter w;
        // Every third round draws magnitudes up to 2047; the others stay below 300.
        const unsigned spread = round % 3 == 0 ? 2048 : 300;
        for (std::size_t i = 0; i < fal::N; ++i) {
            const unsigned mag = rng() % spread;
            // A zero magnitude always gets sign 0, so the undamaged input is canonical.
            w.coef(mag == 0 ? 0 : rng() & 1, mag);
        }
        Bytes in = w.out;
        // Rounds cycle through no change, a flipped bit, truncation, an extra byte, and four
        // overwritten bytes.
        switch (round % 5) {
            case 1: in[rng() % in.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            // The new length can be 0, which checks decompress on empty input.
            case 2: in.resize(rng() % in.size()); break;
            case 3: in.push_back(static_cast<std::uint8_t>(rng())); break;
            case 4:
                for (int k = 0; k < 4; ++k) in[rng() % in.size()] = static_cast<std::uint8_t>(rng());
                break;
            default: break;
        }
        fal::Poly16 got{}, want{};
        const std::size_t n_want = reference_decompress(want, in);
        const std::size_t n_got = fal::decompress(got, in.data(), in.size());
        ASSERT_EQ(n_got, n_want) << "round " << round;
        // The coefficients are compared only when the decode succeeded.
        if (n_want != 0) {
            ASSERT_EQ(got, want) << "round " << round;
        }
        if (round % 5 == 0) {
            // An undamaged encoding must be consumed exactly to its end.
            ASSERT_EQ(n_want, in.size()) << "round " << round;
        }
    }
}

TEST(FalconCodec, SignatureEncodingsThatVerify) {
    const auto& v = kat0();
    const Bytes sig = falcon_test::detached_from_sm(v);
    // The last byte is set only when the signature grows, so shorter lengths simply cut it.
    auto padded = [&](std::size_t len, std::uint8_t last) {
        Bytes s = sig;
        s.resize(len, 0);
        if (len > sig.size()) s.back() = last;
        return s;
    };
    Bytes header2a = sig;
    header2a[0] = 0x2A;
    Bytes header39 = sig;
    header39[0] = 0x39;
    struct Case {
        const char* what;
        Bytes sig;
        bool want;
    };
    const Case cases[] = {
        {"compressed, exact length", sig, true},
        {"zero-padded to 1,280 bytes", padded(1280, 0), true},
        {"padded to 1,280 with a non-zero last byte", padded(1280, 1), false},
        {"zero-padded to 1,279 bytes", padded(1279, 0), false},
        {"zero-padded to 1,281 bytes", padded(1281, 0), false},
        {"one trailing zero byte", padded(sig.size() + 1, 0), false},
        {"last byte dropped", Bytes(sig.begin(), sig.end() - 1), false},
        {"header 0x2A", header2a, false},
        {"header 0x39", header39, false},
        {"header and nonce only", Bytes(sig.begin(), sig.begin() + 41), false},
        {"empty", Bytes{}, false},
    };
    // The padded cases assume the compressed signature is shorter than 1,280 bytes.
    ASSERT_LT(sig.size(), 1280u);
    for (const auto& c : cases) EXPECT_EQ(fal::verify(v.pk, v.msg, c.sig), c.want) << c.what;
}

TEST(FalconCodec, PublicKeyDecoding) {
    const auto& v = kat0();
    const Bytes sig = falcon_test::detached_from_sm(v);
    fal::PolyU16 h{};
    ASSERT_TRUE(fal::decode_public_key(h, v.pk));
    Bytes enc(fal::PUBLIC_KEY_BYTES);
    fal::encode_public_key(enc.data(), h);
    EXPECT_EQ(enc, v.pk);
    // first coefficient set to q = 12289 (0x3001): 14 bits 11000000000001
    Bytes q_coef = v.pk;
    // After the header byte, the first 14-bit coefficient is byte 1 plus the top six bits of byte
    // 2. The mask keeps the two low bits, which belong to the next coefficient.
    q_coef[1] = 0xC0;
    q_coef[2] = static_cast<std::uint8_t>((q_coef[2] & 0x03) | 0x04);
    Bytes hdr = v.pk;
    hdr[0] = 0x09;
    const Bytes bad[] = {q_coef, hdr, Bytes(v.pk.begin(), v.pk.end() - 1), [&] {
                             Bytes b = v.pk;
                             b.push_back(0);
                             return b;
                         }()};
    // Each bad key must be refused both by the decoder and by verify.
    for (const auto& pk : bad) {
        EXPECT_FALSE(fal::decode_public_key(h, pk));
        EXPECT_FALSE(fal::verify(pk, v.msg, sig));
    }
}

TEST(FalconCodec, SecretKeyFieldRanges) {
    const auto& v = kat0();
    fal::Poly8 f, g, F;
    ASSERT_TRUE(fal::decode_secret_key(f, g, F, v.sk));
    Bytes enc(fal::SECRET_KEY_BYTES);
    fal::encode_secret_key(enc.data(), f, g, F);
    ASSERT_EQ(enc, v.sk);
    std::uint8_t nonce[40] = {}, seed[48] = {};
    auto with = [&](int which, int value) {
        fal::Poly8 a = f, b = g, c = F;
        (which == 0 ? a : which == 1 ? b : c)[7] = static_cast<std::int8_t>(value);
        Bytes out(fal::SECRET_KEY_BYTES);
        fal::encode_secret_key(out.data(), a, b, c);
        return out;
    };
    Bytes hdr = v.sk;
    hdr[0] = 0x59;
    struct Case {
        const char* what;
        Bytes sk;
    };
    const Case cases[] = {
        {"f coefficient -16", with(0, -16)},
        {"g coefficient -16", with(1, -16)},
        {"F coefficient -128", with(2, -128)},
        {"header 0x59", hdr},
        {"short", Bytes(v.sk.begin(), v.sk.end() - 1)},
    };
    for (const auto& c : cases) {
        fal::Poly8 x, y, z;
        EXPECT_FALSE(fal::decode_secret_key(x, y, z, c.sk)) << c.what;
        // sign_internal must also refuse these keys, here with an all-zero nonce and seed.
        EXPECT_FALSE(fal::sign_internal(c.sk, v.msg, nonce, seed).has_value()) << c.what;
    }
    // the extreme values that are allowed still decode
    fal::Poly8 a, b, c;
    // The test expects 15 for f and -127 for F to still decode.
    EXPECT_TRUE(fal::decode_secret_key(a, b, c, with(0, 15)));
    EXPECT_TRUE(fal::decode_secret_key(a, b, c, with(2, -127)));
}

TEST(FalconSign, DrawsNonceThenSeedThroughTheHook) {
    const auto& v = kat0();
    const std::uint8_t rng_seed[32] = {42};
    std::optional<Bytes> sig;
    {
        korvane_internals::testing::ScopedSeededRng rng(rng_seed);
        // With the same seeded generator installed, sign must draw the 40-byte nonce first and the
        // 48-byte seed second; the replay below depends on that order.
        sig = fal::sign(v.sk, v.msg);
    }
    std::uint8_t nonce[40], seed[48];
    {
        korvane_internals::testing::ScopedSeededRng rng(rng_seed);
        korvane_random_bytes(nonce, sizeof nonce);
        korvane_random_bytes(seed, sizeof seed);
    }
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(*sig, fal::sign_internal(v.sk, v.msg, nonce, seed).value());
}

TEST(FalconKeygen, DrawsItsSeedThroughTheHook) {
    const std::uint8_t rng_seed[32] = {43};
    std::uint8_t seed[48];
    fal::KeyPair a;
    {
        korvane_internals::testing::ScopedSeededRng rng(rng_seed);
        // keygen must draw exactly one 48-byte seed from the hook, so that keygen_internal on the
        // replayed seed gives the same pair.
        a = fal::keygen();
    }
    {
        korvane_internals::testing::ScopedSeededRng rng(rng_seed);
        korvane_random_bytes(seed, sizeof seed);
    }
    fal::KeyPair b = fal::keygen_internal(seed);
    EXPECT_EQ(a.pk, b.pk);
    // The secret keys are compared through their hex form.
    EXPECT_EQ(pelun::to_hex(a.sk.view()), pelun::to_hex(b.sk.view()));
}

TEST(FalconSign, OutputVerifiesAndDiffersEachTime) {
    const auto& v = kat0();
    auto sig = fal::sign(v.sk, v.msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_LE(sig->size(), fal::MAX_SIGNATURE_BYTES);
    // Signing produces the compressed form, whose header byte is 0x3A.
    EXPECT_EQ((*sig)[0], 0x3A);
    EXPECT_TRUE(fal::verify(v.pk, v.msg, *sig));
    // a second signature (cached expanded key) differs and verifies too
    auto sig2 = fal::sign(v.sk, v.msg);
    ASSERT_TRUE(sig2.has_value());
    // Each call draws a fresh nonce, so two signatures of the same message differ.
    EXPECT_NE(*sig, *sig2);
    EXPECT_TRUE(fal::verify(v.pk, v.msg, *sig2));
    // A 10-byte secret key is refused.
    EXPECT_FALSE(fal::sign(Bytes(10, 0), v.msg).has_value());
}

TEST(FalconKeygen, FreshKeysSignAndVerify) {
    fal::KeyPair kp = fal::keygen();
    ASSERT_EQ(kp.pk.size(), fal::PUBLIC_KEY_BYTES);
    ASSERT_EQ(kp.sk.size(), fal::SECRET_KEY_BYTES);
    Bytes msg{1, 2, 3};
    auto sig = fal::sign(kp.sk.view(), msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(fal::verify(kp.pk, msg, *sig));
    // Flipping one message bit must make verification fail.
    msg[0] ^= 1;
    EXPECT_FALSE(fal::verify(kp.pk, msg, *sig));
}

}  // namespace
