// The hybrid scheme and its suite envelope: key generation, signing errors, and the verification
// boundary (raw and enveloped keys, suite mismatches, missing or oversized Falcon halves, key
// body lengths around 3,745, suite 2).
#include <gtest/gtest.h>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "korvane-internals/testing/seeded_rng_testing.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace cr = pelun_crypto::crypto;
using pelun::Bytes;

namespace {

// Concatenates the views in the order given.
Bytes cat(std::initializer_list<pelun::ByteView> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Builds the 4-byte envelope: magic bytes 7E 3A, then the suite as 16-bit little-endian. For
// example, suite 0xABCD gives 7E 3A CD AB.
Bytes env(std::uint16_t suite) { return {0x7E, 0x3A, static_cast<std::uint8_t>(suite), static_cast<std::uint8_t>(suite >> 8)}; }
// Takes b by value, so the caller's bytes are left unchanged.
Bytes flip(Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
}
// Returns a deterministic 32-byte message; each seed gives a different digest.
pelun::Hash32 digest(std::uint8_t seed) {
    pelun::Hash32 h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return h;
}

// One key pair and one signature shared by several tests; the *_body accessors skip the 4-byte
// envelope.
struct Fixture {
    Bytes pk;
    pelun::SecretBytes sk;
    pelun::Hash32 msg = digest(1);
    Bytes sig;
    Fixture() {
        auto kp = cr::generate_keypair();
        pk = std::move(kp.first);
        sk = std::move(kp.second);
        auto s = cr::sign(sk.view(), msg);
        // A constructor cannot use gtest assertions, so a signing failure throws instead.
        if (!s) throw std::runtime_error("signing failed");
        sig = std::move(s.value());
    }
    pelun::ByteView sk_body() const { return sk.view().subspan(4); }
    pelun::ByteView pk_body() const { return pelun::ByteView(pk).subspan(4); }
    pelun::ByteView sig_body() const { return pelun::ByteView(sig).subspan(4); }
};

// Built on first use, so key generation and signing run once for every test that uses the fixture.
const Fixture& fx() {
    static const Fixture f;
    return f;
}

TEST(Hybrid, KeyPairAndSignatureLayout) {
    const Fixture& f = fx();
    // 3749 = 4 envelope bytes + 1952 ML-DSA-65 key bytes + 1793 Falcon-1024 key bytes, and 6341 =
    // 4 + 4032 + 2305.
    ASSERT_EQ(f.pk.size(), 3749u);
    ASSERT_EQ(f.sk.size(), 6341u);
    EXPECT_EQ(Bytes(f.pk.begin(), f.pk.begin() + 4), env(1));
    EXPECT_EQ(Bytes(f.sk.data(), f.sk.data() + 4), env(1));
    // The bounds are 4 + 3309 plus a Falcon half of 1 to 1462 bytes, that is, 3314 to 4775.
    EXPECT_GE(f.sig.size(), 3314u);
    EXPECT_LE(f.sig.size(), 4775u);
    EXPECT_EQ(Bytes(f.sig.begin(), f.sig.begin() + 4), env(1));
    // the halves are the two algorithms' own keys and signatures
    pelun::ByteView ml_pk = f.pk_body().first(1952), fa_pk = f.pk_body().subspan(1952);
    EXPECT_TRUE(pelun_crypto::mldsa65::verify(ml_pk, f.msg, f.sig_body().first(3309)));
    EXPECT_TRUE(pelun_crypto::falcon1024::verify(fa_pk, f.msg, f.sig_body().subspan(3309)));
    // both algorithms sign randomly
    auto again = cr::sign(f.sk.view(), f.msg);
    ASSERT_TRUE(again);
    // A second signature over the same message and key must differ from the first.
    EXPECT_NE(again.value(), f.sig);
    EXPECT_TRUE(cr::verify(f.pk, f.msg, again.value()));
}

TEST(Hybrid, VerificationBoundary) {
    const Fixture& f = fx();
    const Bytes raw_pk(f.pk_body().begin(), f.pk_body().end());
    // A signature whose Falcon half is shorter than 1,279 bytes, as most are (they run from about
    // 1,260 to a few over 1,280): one more zero byte after a 1,279-byte half is the padded form,
    // which verifies, and padding a longer half to 1,280 bytes would cut it.
    Bytes sig = f.sig;
    // The body length minus 3309 is the Falcon half's length; each retry signs again with fresh
    // randomness.
    while (sig.size() - 4 - 3309 >= 1279) {
        auto again = cr::sign(f.sk.view(), f.msg);
        ASSERT_TRUE(again);
        sig = std::move(again.value());
    }
    const pelun::ByteView sig_body = pelun::ByteView(sig).subspan(4);
    const Bytes ml_sig(sig_body.begin(), sig_body.begin() + 3309);
    const Bytes fa_sig(sig_body.begin() + 3309, sig_body.end());
    // The Falcon half in its 1,280-byte zero-padded form, and over-long by padding to 1,463 bytes.
    Bytes fa_padded = fa_sig;
    fa_padded.resize(1280, 0);
    Bytes fa_long = fa_sig;
    fa_long.resize(1463, 0);
    // This is the offset of the Falcon half inside an enveloped signature. The +1 used below lands
    // on the first nonce byte, just after the one-byte header.
    const std::size_t falcon_sig_at = 4 + 3309;
    struct Case {
        const char* what;
        Bytes pk;
        pelun::Hash32 msg;
        Bytes sig;
        bool want;
    };
    // A key body must be exactly 3745 bytes under suite 1. Only the exact 1,280-byte zero-padded
    // form is accepted besides the bare half, and envelopes on key and signature may each be
    // present or absent.
    const Case cases[] = {
        {"enveloped key", f.pk, f.msg, sig, true},
        {"raw 3,745-byte key", raw_pk, f.msg, sig, true},
        {"signature without envelope", f.pk, f.msg, Bytes(sig_body.begin(), sig_body.end()), true},
        {"raw key, raw signature", raw_pk, f.msg, Bytes(sig_body.begin(), sig_body.end()), true},
        {"zero-padded 1,280-byte Falcon half", f.pk, f.msg, cat({env(1), ml_sig, fa_padded}), true},
        {"other message", f.pk, digest(2), sig, false},
        {"ML-DSA half altered", f.pk, f.msg, flip(sig, 4 + 100), false},
        {"Falcon half altered", f.pk, f.msg, flip(sig, falcon_sig_at + 60), false},
        {"Falcon nonce altered", f.pk, f.msg, flip(sig, falcon_sig_at + 1), false},
        {"ML-DSA key altered", flip(f.pk, 4 + 40), f.msg, sig, false},
        {"Falcon key altered", flip(f.pk, 4 + 1952 + 40), f.msg, sig, false},
        {"key suite 2, signature suite 1", cat({env(2), raw_pk}), f.msg, sig, false},
        {"key suite 1, signature suite 2", f.pk, f.msg, cat({env(2), sig_body}), false},
        {"both suite 3", cat({env(3), raw_pk}), f.msg, cat({env(3), sig_body}), false},
        {"no Falcon half (3,309 body bytes)", f.pk, f.msg, cat({env(1), ml_sig}), false},
        {"Falcon half of 1,463 bytes", f.pk, f.msg, cat({env(1), ml_sig, fa_long}), false},
        {"Falcon half with a trailing zero", f.pk, f.msg, cat({sig, Bytes{0}}), false},
        {"key body 3,744 bytes", cat({env(1), pelun::ByteView(raw_pk).first(3744)}), f.msg, sig, false},
        {"key body 3,746 bytes", cat({env(1), raw_pk, Bytes{0}}), f.msg, sig, false},
        {"key body 1,953 bytes", cat({env(1), pelun::ByteView(raw_pk).first(1953)}), f.msg, sig, false},
        {"key body 1,952 bytes", cat({env(1), pelun::ByteView(raw_pk).first(1952)}), f.msg, sig, false},
        {"raw key 3,746 bytes", cat({raw_pk, Bytes{0}}), f.msg, sig, false},
        {"3-byte key", Bytes{0x7E, 0x3A, 0x01}, f.msg, sig, false},
        {"empty signature", f.pk, f.msg, Bytes{}, false},
    };
    // Each case reports its name when the outcome differs from the expected one.
    for (const auto& c : cases) EXPECT_EQ(cr::verify(c.pk, c.msg, c.sig), c.want) << c.what;
}

TEST(Hybrid, RawKeyBodyBeginningWithTheMagicIsStillRaw) {
    // A 3,745-byte key is a raw body even when it starts with 7E 3A: here it cannot verify, and
    // must not be read as an envelope of some other suite.
    const Fixture& f = fx();
    Bytes pk(f.pk_body().begin(), f.pk_body().end());
    // Overwrites the first four bytes so the raw body looks like a suite-2 envelope.
    pk[0] = 0x7E;
    pk[1] = 0x3A;
    pk[2] = 0x02;
    pk[3] = 0x00;
    EXPECT_FALSE(cr::verify(pk, f.msg, cat({env(2), f.sig_body().first(3309)})));
}

TEST(Hybrid, SigningRefusesMalformedKeys) {
    const Fixture& f = fx();
    // The first 4032 bytes of the body are the ML-DSA-65 secret key.
    const pelun::ByteView ml_sk = f.sk_body().first(4032);
    struct Case {
        const char* what;
        Bytes sk;
        const char* text;
    };
    // Error texts are compared exactly; the suite appears in lowercase hex without leading zeros,
    // for example 16 becomes "10".
    const Case cases[] = {
        {"3 bytes", Bytes{0x7E, 0x3A, 0x01}, "secret-key envelope: too short or bad magic"},
        {"empty", Bytes{}, "secret-key envelope: too short or bad magic"},
        {"magic 7E 3B", cat({Bytes{0x7E, 0x3B, 0x01, 0x00}, f.sk_body()}), "secret-key envelope: too short or bad magic"},
        {"suite 1, 4,032-byte body", cat({env(1), ml_sk}), "hybrid secret key too short"},
        {"suite 1, 4,033-byte body", cat({env(1), ml_sk, Bytes{0x5A}}), "bad falcon secret key"},
        {"suite 1, Falcon half one byte long", cat({env(1), f.sk_body(), Bytes{0}}), "bad falcon secret key"},
        {"suite 2, 4,033-byte body", cat({env(2), ml_sk, Bytes{0}}), "ML-DSA-only secret key wrong length"},
        {"suite 2, whole hybrid body", cat({env(2), f.sk_body()}), "ML-DSA-only secret key wrong length"},
        {"suite 255", cat({env(255), f.sk_body()}), "unknown/reserved suite ff"},
        {"suite 16", cat({env(16), f.sk_body()}), "unknown/reserved suite 10"},
        {"suite 0", cat({env(0), f.sk_body()}), "unknown/reserved suite 0"},
        {"suite 0xABCD", cat({env(0xABCD), f.sk_body()}), "unknown/reserved suite abcd"},
    };
    for (const auto& c : cases) {
        auto r = cr::sign(c.sk, f.msg);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), cr::CryptoError::invalid_key(c.text)) << c.what;
    }
    // a Falcon half of the right length that does not decode is a signing failure
    Bytes bad = cat({env(1), f.sk_body()});
    // Index 4 + 4032 is the Falcon half's first byte. The length stays valid, so the expected
    // SignFailed kind, not InvalidKey, comes from signing itself.
    bad[4 + 4032] = 0x59;  // header of another degree
    auto r = cr::sign(bad, f.msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, cr::CryptoError::Kind::SignFailed);
}

TEST(Hybrid, RandomnessOrderMlDsaThenFalcon) {
    // The first seed byte is 99 and the other 31 are zero.
    const std::uint8_t rng_seed[32] = {99};
    std::pair<Bytes, pelun::SecretBytes> kp;
    Bytes sig;
    const pelun::Hash32 msg = digest(5);
    {
        // Inside the scope, korvane_random_bytes returns a stream fixed by the seed. The second
        // scope therefore replays the bytes the first one consumed.
        korvane_internals::testing::ScopedSeededRng rng(rng_seed);
        kp = cr::generate_keypair();
        sig = cr::sign(kp.second.view(), msg).value();
    }
    // The draw order is the ML-DSA key seed (32), the Falcon key seed (48), the ML-DSA signing
    // randomness (32), the Falcon nonce (40) and the Falcon signing seed (48). Any other order
    // breaks both equalities.
    std::uint8_t xi[32], fseed[48], rnd[32], nonce[40], sseed[48];
    {
        korvane_internals::testing::ScopedSeededRng rng(rng_seed);
        korvane_random_bytes(xi, sizeof xi);
        korvane_random_bytes(fseed, sizeof fseed);
        korvane_random_bytes(rnd, sizeof rnd);
        korvane_random_bytes(nonce, sizeof nonce);
        korvane_random_bytes(sseed, sizeof sseed);
    }
    auto ml = pelun_crypto::mldsa65::keygen_internal(xi);
    auto fa = pelun_crypto::falcon1024::keygen_internal(fseed);
    EXPECT_EQ(kp.first, cat({env(1), ml.pk, fa.pk}));
    // M' is two zero bytes followed by the message, the pure ML-DSA encoding with an empty
    // context.
    Bytes m_prime{0, 0};
    m_prime.insert(m_prime.end(), msg.begin(), msg.end());
    auto ml_sig = pelun_crypto::mldsa65::sign_internal(ml.sk.view(), m_prime, rnd);
    // Falcon signs the bare digest, with no prefix.
    auto fa_sig = pelun_crypto::falcon1024::sign_internal(fa.sk.view(), msg, nonce, sseed);
    ASSERT_TRUE(ml_sig && fa_sig);
    EXPECT_EQ(sig, cat({env(1), *ml_sig, *fa_sig}));
}

TEST(Hybrid, ErrorDebugForm) {
    EXPECT_EQ(cr::debug_string(cr::CryptoError::invalid_key("bad falcon secret key")),
              "InvalidKey(\"bad falcon secret key\")");
    // Embedded quotes are escaped with backslashes inside the quoted text.
    EXPECT_EQ(cr::debug_string(cr::CryptoError::sign_failed("a \"b\"")), "SignFailed(\"a \\\"b\\\"\")");
    EXPECT_EQ(cr::debug_string(cr::CryptoError::verify_failed()), "VerifyFailed");
}

TEST(Hybrid, MlDsaOnlySuite) {
    const Fixture& f = fx();
    // Suite 2 keys are the ML-DSA halves alone under a suite-2 envelope.
    const Bytes sk2 = cat({env(2), f.sk_body().first(4032)});
    const Bytes pk2 = cat({env(2), f.pk_body().first(1952)});
    auto sig = cr::sign(sk2, f.msg);
    ASSERT_TRUE(sig);
    // 3313 = 4 envelope bytes + the 3309-byte ML-DSA signature.
    ASSERT_EQ(sig.value().size(), 3313u);
    EXPECT_EQ(Bytes(sig.value().begin(), sig.value().begin() + 4), env(2));
    EXPECT_TRUE(cr::verify(pk2, f.msg, sig.value()));
    EXPECT_FALSE(cr::verify(pk2, digest(9), sig.value()));
    EXPECT_FALSE(cr::verify(f.pk, f.msg, sig.value()));  // suite-1 key
    EXPECT_FALSE(cr::verify(pk2, f.msg, f.sig));          // suite-1 signature
    // bare halves only
    const pelun::ByteView body = pelun::ByteView(sig.value()).subspan(4);
    // verify_mldsa65_only takes a bare key and a bare signature; an enveloped key or signature is
    // rejected.
    EXPECT_TRUE(cr::verify_mldsa65_only(f.pk_body().first(1952), f.msg, body));
    EXPECT_FALSE(cr::verify_mldsa65_only(pk2, f.msg, body));
    EXPECT_FALSE(cr::verify_mldsa65_only(f.pk_body().first(1952), f.msg, sig.value()));
}

TEST(HybridFalcon, SignTakesOnlyAWholeFalconKey) {
    const Fixture& f = fx();
    // The Falcon secret key starts at offset 4032 of the body and runs to the end, 2305 bytes.
    const pelun::ByteView fa_sk = f.sk_body().subspan(4032);
    auto s = cr::falcon::sign(fa_sk, f.msg);
    ASSERT_TRUE(s);
    EXPECT_LE(s.value().size(), 1462u);
    EXPECT_TRUE(pelun_crypto::falcon1024::verify(f.pk_body().subspan(1952), f.msg, s.value()));
    // Empty, one byte short and one byte long are all rejected with the same error text.
    for (std::size_t len : {std::size_t(0), std::size_t(2304), std::size_t(2306)}) {
        Bytes k(fa_sk.begin(), fa_sk.end());
        k.resize(len, 0);
        auto r = cr::falcon::sign(k, f.msg);
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error(), cr::CryptoError::invalid_key("bad falcon secret key"));
    }
}

}  // namespace
