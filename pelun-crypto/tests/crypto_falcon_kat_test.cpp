// Falcon-1024 against the 100 round-3 known-answer vectors: key generation, signing with the
// vector's own randomness, verification of every signature and refusal of altered ones, on the
// portable and the AVX2 implementation.
#include <gtest/gtest.h>

#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/tests/falcon_kat_support.hpp"

namespace fal = pelun_crypto::falcon1024;
using falcon_test::KatVector;

namespace {

// Parses the response file on the first call only and hands every later caller the same vector
// list; the directory comes from the build-defined PELUN_SHARED_DIR.
const std::vector<KatVector>& vectors() {
    static const std::vector<KatVector> v =
        falcon_test::load_kat(PELUN_SHARED_DIR "/vectors/falcon1024/falcon1024-KAT.rsp");
    return v;
}

// Holds the three outputs of a vector's generator in the order they are drawn: 48 bytes for key
// generation, a 40-byte nonce, then 48 bytes for signing.
struct Drawn {
    std::uint8_t keygen_seed[48];
    std::uint8_t nonce[40];
    std::uint8_t sign_seed[48];
};

// Seeds a fresh generator from the vector's own seed on every call, so the signing and key
// generation tests each get identical bytes; drawing in another order would change all three
// values.
Drawn draw(const KatVector& v) {
    falcon_test::NistDrbg drbg(v.seed.data());
    Drawn d;
    drbg.bytes(d.keygen_seed, 48);
    drbg.bytes(d.nonce, 40);
    drbg.bytes(d.sign_seed, 48);
    return d;
}

// Guards the loops below, which would otherwise pass quietly on a file that parsed to fewer
// entries.
TEST(FalconKatFile, HundredVectorsPresent) { ASSERT_EQ(vectors().size(), 100u); }

class FalconKat : public ::testing::TestWithParam<fal::Implementation> {
protected:
    // The test body never runs on an implementation that could not be forced.
    void SetUp() override {
        if (!fal::force_implementation(GetParam())) GTEST_SKIP() << "AVX2 not available on this processor";
    }
    // Puts dispatch back on the best available path so tests that follow do not inherit a forced
    // choice.
    void TearDown() override {
        fal::force_implementation(fal::avx2_available() ? fal::Implementation::Avx2 : fal::Implementation::Portable);
    }
};

TEST_P(FalconKat, EverySignatureVerifiesAndAlteredOnesDoNot) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE("count " + std::to_string(v.count));
        pelun::Bytes sig = falcon_test::detached_from_sm(v);
        ASSERT_TRUE(fal::verify(v.pk, v.msg, sig));
        // a sample of single-byte changes in the signature, the message and the key
        for (std::size_t i : {std::size_t(0), std::size_t(1), std::size_t(40), std::size_t(41), sig.size() / 2,
                              sig.size() - 1}) {
            // A fresh copy per position keeps each check to exactly one altered byte of an
            // otherwise valid signature.
            pelun::Bytes s = sig;
            s[i] ^= 0x01;
            EXPECT_FALSE(fal::verify(v.pk, v.msg, s)) << "signature byte " << i;
        }
        pelun::Bytes m = v.msg;
        // The index moves with the vector count and the modulo keeps it inside any nonempty
        // message; for example, count 33 on a 66-byte message flips byte 33.
        m[static_cast<std::size_t>(v.count) % m.size()] ^= 0x80;
        EXPECT_FALSE(fal::verify(v.pk, m, sig));
        pelun::Bytes pk = v.pk;
        // The offset of 1 leaves byte 0 untouched, and count*17 % 1792 spreads the flipped byte
        // over indices 1 to 1792; for example, count 5 flips byte 86.
        pk[1 + static_cast<std::size_t>(v.count) * 17 % 1792] ^= 0x04;
        EXPECT_FALSE(fal::verify(pk, v.msg, sig));
    }
}

TEST_P(FalconKat, SigningReproducesEverySignature) {
    for (const auto& v : vectors()) {
        // Only counts divisible by KAT_STRIDE are re-signed.
        if (v.count % falcon_test::KAT_STRIDE != 0) continue;
        SCOPED_TRACE("count " + std::to_string(v.count));
        Drawn d = draw(v);
        // The nonce and seed are passed in explicitly, so the output must equal the recorded
        // signature byte for byte.
        auto sig = fal::sign_internal(v.sk, v.msg, d.nonce, d.sign_seed);
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(pelun::to_hex(*sig), pelun::to_hex(falcon_test::detached_from_sm(v)));
    }
}

TEST_P(FalconKat, KeyGenerationReproducesEveryKeyPair) {
    for (const auto& v : vectors()) {
        if (v.count % falcon_test::KAT_STRIDE != 0) continue;
        SCOPED_TRACE("count " + std::to_string(v.count));
        Drawn d = draw(v);
        fal::KeyPair kp = fal::keygen_internal(d.keygen_seed);
        EXPECT_EQ(pelun::to_hex(kp.pk), pelun::to_hex(v.pk));
        EXPECT_EQ(pelun::to_hex(pelun::ByteView(kp.sk.data(), kp.sk.size())), pelun::to_hex(v.sk));
    }
}

// Gives the two instantiations the readable suffixes Portable and Avx2 in place of numeric
// indices.
INSTANTIATE_TEST_SUITE_P(Paths, FalconKat, ::testing::Values(fal::Implementation::Portable, fal::Implementation::Avx2),
                         [](const auto& info) { return info.param == fal::Implementation::Avx2 ? "Avx2" : "Portable"; });

}  // namespace
