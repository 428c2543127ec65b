// ML-DSA-65 against the Wycheproof known-answer vectors (key generation from the seed, signing
// from the seed and from expanded keys, mu-only vectors, verification with malformed encodings),
// on the portable and the AVX2 implementation; plus the hook-driven entry points.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/tests/test_seed.hpp"
#include "korvane-internals/src/lib/random_bytes.hpp"
#include "korvane-internals/testing/seeded_rng_testing.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/tests/mldsa65_json_lite.hpp"

namespace {

namespace ml = pelun_crypto::mldsa65;
using mldsa65_test::Json;
using pelun::Bytes;

const std::string DIR = PELUN_SHARED_DIR "/vectors/mldsa65/";

Bytes hex(const std::string& s) {
    auto b = pelun::from_hex(s);
    if (!b) throw std::runtime_error("bad hex in vector");
    return *b;
}
Bytes hex_member(const Json& t, const char* k) { return t.has(k) ? hex(t[k].str()) : Bytes{}; }
bool has_flag(const Json& t, const char* f) {
    for (const auto& x : t["flags"].items)
        if (x.str() == f) return true;
    return false;
}
Bytes m_prime(const Bytes& msg, const Bytes& ctx) {
    Bytes m{0, static_cast<std::uint8_t>(ctx.size())};
    m.insert(m.end(), ctx.begin(), ctx.end());
    m.insert(m.end(), msg.begin(), msg.end());
    return m;
}

const Json& vectors(const char* name) {
    static std::map<std::string, Json> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, mldsa65_test::load_json(DIR + name)).first;
    return it->second;
}

class MlDsa65 : public ::testing::TestWithParam<ml::Implementation> {
protected:
    void SetUp() override {
        if (!ml::force_implementation(GetParam())) GTEST_SKIP() << "AVX2 not available on this processor";
    }
    void TearDown() override { ml::force_implementation(ml::avx2_available() ? ml::Implementation::Avx2 : ml::Implementation::Portable); }
};

// Signs one vector with the given expanded key and checks signature, mu and verification.
void check_sign_vector(const Json& t, const Bytes& pk, pelun::ByteView sk) {
    const std::string id = "tcId " + t["tcId"].str();
    const bool valid = t["result"].str() == "valid";
    Bytes rnd = t.has("rnd") ? hex(t["rnd"].str()) : Bytes(32, 0);
    ASSERT_EQ(rnd.size(), 32u) << id;
    Bytes expected = hex_member(t, "sig");
    if (has_flag(t, "Internal") || !t.has("msg")) {
        Bytes mu = hex(t["mu"].str());
        auto sig = ml::sign_mu(sk, mu.data(), rnd.data());
        if (!valid) {
            EXPECT_FALSE(sig.has_value()) << id;
            return;
        }
        ASSERT_TRUE(sig.has_value()) << id;
        EXPECT_EQ(*sig, expected) << id;
        EXPECT_TRUE(ml::verify_mu(pk, mu.data(), *sig)) << id;
        return;
    }
    Bytes msg = hex(t["msg"].str()), ctx = hex_member(t, "ctx");
    if (ctx.size() > ml::MAX_CONTEXT_BYTES) {
        EXPECT_FALSE(valid) << id;
        EXPECT_FALSE(ml::compute_mu(pk, msg, ctx).has_value()) << id;
        EXPECT_FALSE(ml::sign(sk, msg, ctx).has_value()) << id;
        return;
    }
    auto sig = ml::sign_internal(sk, m_prime(msg, ctx), rnd.data());
    if (!valid) {
        EXPECT_FALSE(sig.has_value()) << id;
        EXPECT_FALSE(ml::sign(sk, msg, ctx).has_value()) << id;
        return;
    }
    ASSERT_TRUE(sig.has_value()) << id;
    EXPECT_EQ(*sig, expected) << id;
    if (t.has("mu")) {
        auto mu = ml::compute_mu(pk, msg, ctx);
        ASSERT_TRUE(mu.has_value()) << id;
        EXPECT_EQ(Bytes(mu->begin(), mu->end()), hex(t["mu"].str())) << id;
        auto sig_mu = ml::sign_mu(sk, mu->data(), rnd.data());
        ASSERT_TRUE(sig_mu.has_value()) << id;
        EXPECT_EQ(*sig_mu, expected) << id;
    }
    EXPECT_TRUE(ml::verify(pk, msg, *sig, ctx)) << id;
}

TEST_P(MlDsa65, SignFromSeedVectors) {
    const Json& doc = vectors("mldsa_65_sign_seed_test.json");
    std::size_t n = 0;
    for (const auto& g : doc["testGroups"].items) {
        Bytes seed = hex(g["privateSeed"].str());
        if (seed.size() != 32) {
            // A KeyGen seed is exactly 32 bytes: these keys cannot be made at all.
            for (const auto& t : g["tests"].items) EXPECT_EQ(t["result"].str(), "invalid");
            n += g["tests"].items.size();
            continue;
        }
        ml::KeyPair kp = ml::keygen_internal(seed.data());
        ASSERT_EQ(kp.pk, hex(g["publicKey"].str()));
        ASSERT_EQ(kp.sk.size(), ml::SECRET_KEY_BYTES);
        for (const auto& t : g["tests"].items) {
            check_sign_vector(t, kp.pk, kp.sk.view());
            ++n;
        }
    }
    EXPECT_EQ(n, std::stoul(doc["numberOfTests"].str()));
}

TEST_P(MlDsa65, SignFromExpandedKeyVectors) {
    const Json& doc = vectors("mldsa_65_sign_noseed_test.json");
    std::size_t n = 0;
    for (const auto& g : doc["testGroups"].items) {
        Bytes sk = hex(g["privateKey"].str());
        Bytes pk = hex(g["publicKey"].str());
        for (const auto& t : g["tests"].items) {
            check_sign_vector(t, pk, sk);
            ++n;
        }
    }
    EXPECT_EQ(n, std::stoul(doc["numberOfTests"].str()));
}

TEST_P(MlDsa65, VerifyVectors) {
    const Json& doc = vectors("mldsa_65_verify_test.json");
    std::size_t n = 0;
    for (const auto& g : doc["testGroups"].items) {
        Bytes pk = hex(g["publicKey"].str());
        for (const auto& t : g["tests"].items) {
            Bytes msg = hex(t["msg"].str()), ctx = hex_member(t, "ctx"), sig = hex(t["sig"].str());
            EXPECT_EQ(ml::verify(pk, msg, sig, ctx), t["result"].str() == "valid")
                << "tcId " << t["tcId"].str() << " " << t["comment"].str();
            ++n;
        }
    }
    EXPECT_EQ(n, std::stoul(doc["numberOfTests"].str()));
}

// keygen() and sign() take xi and rnd from the hook: with a seeded generator they equal the
// internal functions fed with the same keystream.
TEST_P(MlDsa65, HookDrivenKeygenAndSignUseTheDrawnBytes) {
    std::uint8_t seed[32] = {9, 8, 7};
    Bytes stream(64);
    {
        korvane_internals::testing::ScopedSeededRng g(seed);
        korvane_random_bytes(stream.data(), stream.size());
    }
    korvane_internals::testing::ScopedSeededRng g(seed);
    ml::KeyPair kp = ml::keygen();
    ml::KeyPair expected = ml::keygen_internal(stream.data());
    EXPECT_EQ(kp.pk, expected.pk);
    EXPECT_TRUE(std::equal(kp.sk.view().begin(), kp.sk.view().end(), expected.sk.view().begin()));
    Bytes msg = pelun::to_bytes("a 32-byte digest stands in here.");
    auto sig = ml::sign(kp.sk.view(), msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(*sig, *ml::sign_internal(kp.sk.view(), m_prime(msg, {}), stream.data() + 32));
    EXPECT_TRUE(ml::verify(kp.pk, msg, *sig));
}

TEST_P(MlDsa65, RefusesWrongSizesAndLongContexts) {
    std::uint8_t xi[32] = {1};
    ml::KeyPair kp = ml::keygen_internal(xi);
    Bytes msg(32, 0x42);
    Bytes ctx255(255, 1), ctx256(256, 1);
    auto sig = ml::sign(kp.sk.view(), msg, ctx255);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(ml::verify(kp.pk, msg, *sig, ctx255));
    EXPECT_FALSE(ml::verify(kp.pk, msg, *sig, ctx256));
    EXPECT_FALSE(ml::sign(kp.sk.view(), msg, ctx256).has_value());
    Bytes short_sk(kp.sk.view().begin(), kp.sk.view().end() - 1);
    EXPECT_FALSE(ml::sign(short_sk, msg).has_value());
    Bytes sig_long = *sig;
    sig_long.push_back(0);
    EXPECT_FALSE(ml::verify(kp.pk, msg, sig_long, ctx255));
    Bytes pk_short(kp.pk.begin(), kp.pk.end() - 1);
    EXPECT_FALSE(ml::verify(pk_short, msg, *sig, ctx255));
}

INSTANTIATE_TEST_SUITE_P(Paths, MlDsa65, ::testing::Values(ml::Implementation::Portable, ml::Implementation::Avx2),
                         [](const auto& info) { return info.param == ml::Implementation::Avx2 ? "Avx2" : "Portable"; });

// The two implementations give the same keys, signatures and verdicts on random inputs.
TEST(MlDsa65Paths, PortableAndAvx2AgreeOnRandomInputs) {
    if (!ml::avx2_available()) GTEST_SKIP() << "AVX2 not available";
    const std::uint64_t seed = pelun::testing::test_seed();
    SCOPED_TRACE(pelun::testing::seed_note(seed));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("input " + std::to_string(i));
        std::uint8_t xi[32], rnd[32];
        for (auto& b : xi) b = static_cast<std::uint8_t>(rng());
        for (auto& b : rnd) b = static_cast<std::uint8_t>(rng());
        Bytes msg(static_cast<std::size_t>(i * 7), static_cast<std::uint8_t>(i));
        ml::force_implementation(ml::Implementation::Portable);
        ml::KeyPair a = ml::keygen_internal(xi);
        auto sa = ml::sign_internal(a.sk.view(), msg, rnd);
        ml::force_implementation(ml::Implementation::Avx2);
        ml::KeyPair b = ml::keygen_internal(xi);
        auto sb = ml::sign_internal(b.sk.view(), msg, rnd);
        ASSERT_EQ(a.pk, b.pk);
        ASSERT_TRUE(sa && sb);
        ASSERT_EQ(*sa, *sb);
        Bytes bad = *sa;
        bad[static_cast<std::size_t>(i * 271) % bad.size()] ^= 0x10;
        for (auto impl : {ml::Implementation::Portable, ml::Implementation::Avx2}) {
            ml::force_implementation(impl);
            EXPECT_TRUE(ml::verify_internal(a.pk, msg, *sa));
            EXPECT_FALSE(ml::verify_internal(a.pk, msg, bad));
        }
    }
    ml::force_implementation(ml::Implementation::Avx2);
}

}  // namespace

namespace {

TEST(MlDsa65Only, BareKeyAndSignatureOnly) {
    std::uint8_t xi[32] = {7};
    ml::KeyPair kp = ml::keygen_internal(xi);
    pelun::Hash32 msg{};
    msg[0] = 1;
    auto sig = ml::sign(kp.sk.view(), msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(pelun_crypto::crypto::verify_mldsa65_only(kp.pk, msg, *sig));
    Bytes env_pk{0x7E, 0x3A, 0x02, 0x00}, env_sig{0x7E, 0x3A, 0x02, 0x00};
    env_pk.insert(env_pk.end(), kp.pk.begin(), kp.pk.end());
    env_sig.insert(env_sig.end(), sig->begin(), sig->end());
    EXPECT_FALSE(pelun_crypto::crypto::verify_mldsa65_only(env_pk, msg, *sig));
    EXPECT_FALSE(pelun_crypto::crypto::verify_mldsa65_only(kp.pk, msg, env_sig));
    pelun::Hash32 other = msg;
    other[31] ^= 1;
    EXPECT_FALSE(pelun_crypto::crypto::verify_mldsa65_only(kp.pk, other, *sig));
}

}  // namespace
