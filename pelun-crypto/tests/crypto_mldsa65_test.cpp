// ML-DSA-65 against the Wycheproof known-answer vectors (key generation from the seed, signing
// from the seed and from expanded keys, mu-only vectors, verification with malformed encodings),
// on the portable and the AVX2 implementation; plus the hook-driven entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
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

// Vector file names given to vectors() are appended to this path. The path is built by
// string-literal concatenation with the PELUN_SHARED_DIR macro supplied at build time.
const std::string DIR = PELUN_SHARED_DIR "/vectors/mldsa65/";

// Throws on malformed hex instead of returning empty bytes, so a damaged vector fails the test
// rather than being compared as empty.
Bytes hex(const std::string& s) {
    auto b = pelun::from_hex(s);
    if (!b) throw std::runtime_error("bad hex in vector");
    return *b;
}
// An absent member reads as empty bytes. A vector without "ctx" is therefore signed and verified
// with the empty context.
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

// Parses each file once per process and keeps it in a static map, so the Portable and Avx2 runs of
// a test share one parse. The references returned stay valid because std::map does not move its
// elements on insertion.
const Json& vectors(const char* name) {
    static std::map<std::string, Json> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, mldsa65_test::load_json(DIR + name)).first;
    return it->second;
}

class MlDsa65 : public ::testing::TestWithParam<ml::Implementation> {
protected:
    void SetUp() override {
        // force_implementation returns false when the requested path cannot be selected. The test
        // is then skipped rather than run silently on the other path.
        if (!ml::force_implementation(GetParam())) GTEST_SKIP() << "AVX2 not available on this processor";
    }
    // Puts back the default choice (AVX2 when present), so later tests, including the
    // non-parameterised ones, do not inherit a forced portable path.
    void TearDown() override { ml::force_implementation(ml::avx2_available() ? ml::Implementation::Avx2 : ml::Implementation::Portable); }
};

// Signs one vector with the given expanded key and checks signature, mu and verification.
void check_sign_vector(const Json& t, const Bytes& pk, pelun::ByteView sk) {
    const std::string id = "tcId " + t["tcId"].str();
    const bool valid = t["result"].str() == "valid";
    // A vector without "rnd" is the deterministic variant and is signed with 32 zero bytes of
    // randomness.
    Bytes rnd = t.has("rnd") ? hex(t["rnd"].str()) : Bytes(32, 0);
    ASSERT_EQ(rnd.size(), 32u) << id;
    Bytes expected = hex_member(t, "sig");
    // Internal-flagged vectors and those that carry no message go straight to sign_mu. An invalid
    // one must produce no signature.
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
    // A context longer than MAX_CONTEXT_BYTES cannot be written in m_prime's single length byte.
    // Such a vector must be marked invalid, and both compute_mu and sign must refuse it.
    if (ctx.size() > ml::MAX_CONTEXT_BYTES) {
        EXPECT_FALSE(valid) << id;
        EXPECT_FALSE(ml::compute_mu(pk, msg, ctx).has_value()) << id;
        EXPECT_FALSE(ml::sign(sk, msg, ctx).has_value()) << id;
        return;
    }
    // Uses sign_internal with the vector's rnd so the signature can be compared byte for byte.
    // sign() draws its own randomness, so for invalid vectors it is only checked for refusal.
    auto sig = ml::sign_internal(sk, m_prime(msg, ctx), rnd.data());
    if (!valid) {
        EXPECT_FALSE(sig.has_value()) << id;
        EXPECT_FALSE(ml::sign(sk, msg, ctx).has_value()) << id;
        return;
    }
    ASSERT_TRUE(sig.has_value()) << id;
    EXPECT_EQ(*sig, expected) << id;
    // When the vector also supplies mu, the computed mu must match it. Signing from that mu must
    // then give the same signature as signing the message.
    if (t.has("mu")) {
        auto mu = ml::compute_mu(pk, msg, ctx);
        ASSERT_TRUE(mu.has_value()) << id;
        EXPECT_EQ(Bytes(mu->begin(), mu->end()), hex(t["mu"].str())) << id;
        auto sig_mu = ml::sign_mu(sk, mu->data(), rnd.data());
        ASSERT_TRUE(sig_mu.has_value()) << id;
        EXPECT_EQ(*sig_mu, expected) << id;
    }
    // verify is given the raw message and context and must accept the signature produced from
    // them.
    EXPECT_TRUE(ml::verify(pk, msg, *sig, ctx)) << id;
}

TEST_P(MlDsa65, SignFromSeedVectors) {
    const Json& doc = vectors("mldsa_65_sign_seed_test.json");
    std::size_t n = 0;
    for (const auto& g : doc["testGroups"].items) {
        // Keys here are derived from the group's seed, so the derived public key must equal the
        // one stored in the file.
        Bytes seed = hex(g["privateSeed"].str());
        if (seed.size() != 32) {
            // A KeyGen seed is exactly 32 bytes: these keys cannot be made at all.
            for (const auto& t : g["tests"].items) EXPECT_EQ(t["result"].str(), "invalid");
            // These groups are still counted so the total at the end matches numberOfTests.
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
    // The count confirms every vector in the file was visited; a group skipped by mistake shows up
    // here as a mismatch.
    EXPECT_EQ(n, std::stoul(doc["numberOfTests"].str()));
}

TEST_P(MlDsa65, SignFromExpandedKeyVectors) {
    const Json& doc = vectors("mldsa_65_sign_noseed_test.json");
    std::size_t n = 0;
    for (const auto& g : doc["testGroups"].items) {
        // Unlike the seed test, the expanded secret key is taken from the file as given rather
        // than derived.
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
            // Each verdict must equal the vector's result. The vector's comment is printed so a
            // failure names the case it belongs to.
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
    // The first three bytes are set and the rest are zero.
    std::uint8_t seed[32] = {9, 8, 7};
    // The first 64 bytes of the seeded stream. The test expects keygen to draw bytes 0 to 31 as xi
    // and sign to draw bytes 32 to 63 as rnd.
    Bytes stream(64);
    {
        korvane_internals::testing::ScopedSeededRng g(seed);
        korvane_random_bytes(stream.data(), stream.size());
    }
    // The first generator ended with its block, so this one restarts the same stream from the
    // beginning.
    korvane_internals::testing::ScopedSeededRng g(seed);
    ml::KeyPair kp = ml::keygen();
    ml::KeyPair expected = ml::keygen_internal(stream.data());
    EXPECT_EQ(kp.pk, expected.pk);
    EXPECT_TRUE(std::equal(kp.sk.view().begin(), kp.sk.view().end(), expected.sk.view().begin()));
    Bytes msg = pelun::to_bytes("a 32-byte digest stands in here.");
    auto sig = ml::sign(kp.sk.view(), msg);
    ASSERT_TRUE(sig.has_value());
    // sign with no context must equal sign_internal on the empty-context prefix, using the second
    // 32 bytes of the stream as rnd.
    EXPECT_EQ(*sig, *ml::sign_internal(kp.sk.view(), m_prime(msg, {}), stream.data() + 32));
    EXPECT_TRUE(ml::verify(kp.pk, msg, *sig));
}

TEST_P(MlDsa65, RefusesWrongSizesAndLongContexts) {
    std::uint8_t xi[32] = {1};
    ml::KeyPair kp = ml::keygen_internal(xi);
    Bytes msg(32, 0x42);
    // 255 is the longest context that fits in one length byte. A 256-byte context must be refused
    // by both sign and verify.
    Bytes ctx255(255, 1), ctx256(256, 1);
    auto sig = ml::sign(kp.sk.view(), msg, ctx255);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(ml::verify(kp.pk, msg, *sig, ctx255));
    EXPECT_FALSE(ml::verify(kp.pk, msg, *sig, ctx256));
    EXPECT_FALSE(ml::sign(kp.sk.view(), msg, ctx256).has_value());
    // A secret key one byte short must be refused rather than decoded.
    Bytes short_sk(kp.sk.view().begin(), kp.sk.view().end() - 1);
    EXPECT_FALSE(ml::sign(short_sk, msg).has_value());
    Bytes sig_long = *sig;
    // One trailing byte makes the signature length wrong, so an otherwise valid signature must be
    // rejected.
    sig_long.push_back(0);
    EXPECT_FALSE(ml::verify(kp.pk, msg, sig_long, ctx255));
    Bytes pk_short(kp.pk.begin(), kp.pk.end() - 1);
    EXPECT_FALSE(ml::verify(pk_short, msg, *sig, ctx255));
}

// The name generator gives each instance a readable suffix, Avx2 or Portable, in place of an
// index.
INSTANTIATE_TEST_SUITE_P(Paths, MlDsa65, ::testing::Values(ml::Implementation::Portable, ml::Implementation::Avx2),
                         [](const auto& info) { return info.param == ml::Implementation::Avx2 ? "Avx2" : "Portable"; });

// The two implementations give the same keys, signatures and verdicts on random inputs.
TEST(MlDsa65Paths, PortableAndAvx2AgreeOnRandomInputs) {
    if (!ml::avx2_available()) GTEST_SKIP() << "AVX2 not available";
    // Twelve rounds, each with fresh xi and rnd drawn from korvane_random_bytes.
    for (int i = 0; i < 12; ++i) {
        std::uint8_t xi[32], rnd[32];
        korvane_random_bytes(xi, 32);
        korvane_random_bytes(rnd, 32);
        // Message lengths are 0, 7, …, 77, each filled with the round number, so round 0 covers
        // the empty message.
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
        // Flips bit 4 of one byte at position 271·i modulo the signature length. For example, i =
        // 2 picks byte 542.
        bad[static_cast<std::size_t>(i * 271) % bad.size()] ^= 0x10;
        // Each path must accept the signature and reject the altered copy, whichever path made
        // them.
        for (auto impl : {ml::Implementation::Portable, ml::Implementation::Avx2}) {
            ml::force_implementation(impl);
            EXPECT_TRUE(ml::verify_internal(a.pk, msg, *sa));
            EXPECT_FALSE(ml::verify_internal(a.pk, msg, bad));
        }
    }
    // Leaves AVX2 selected, which is the default here because the test runs only when AVX2 is
    // present.
    ml::force_implementation(ml::Implementation::Avx2);
}

// The AVX2 forms of the per-coefficient steps and encoders against the portable ones: the two
// halves of Decompose and UseHint over every value of [0, q), the other steps and the encoders on
// random polynomials in their input ranges with values placed at the bounds of every check.
class MlDsa65Kernels : public ::testing::Test {
protected:
    void SetUp() override {
        // The kernels are called directly through V, not through dispatch, so they are never
        // reached on a processor without AVX2.
        if (!ml::avx2_available()) GTEST_SKIP() << "AVX2 not available";
        std::random_device rd;
        // A fresh seed per test. Every failure message prints it so the run can be reproduced.
        seed_ = rd();
        rng_.seed(seed_);
    }
    std::int32_t uniform(std::int32_t lo, std::int32_t hi) {  // [lo, hi]
        return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng_);
    }
    // Random coefficients in [lo, hi]; one polynomial in four gets a value at each given edge.
    ml::Poly random_poly(std::int32_t lo, std::int32_t hi, std::initializer_list<std::int32_t> edges = {}) {
        ml::Poly p;
        for (auto& c : p.c) c = uniform(lo, hi);
        // Each edge value is written at a random index, and a later edge may overwrite an earlier
        // one.
        if (uniform(0, 3) == 0)
            for (std::int32_t e : edges) p.c[uniform(0, ml::N - 1)] = e;
        return p;
    }
    static bool same(const ml::Poly& a, const ml::Poly& b) { return std::equal(a.c, a.c + ml::N, b.c); }
    // Both backends are held as references, and each check calls the same member on P and on V and
    // compares the results.
    const ml::Backend& P = ml::portable::BACKEND;
    const ml::Backend& V = ml::avx2::BACKEND;
    unsigned seed_ = 0;
    std::mt19937 rng_;
};

TEST_F(MlDsa65Kernels, DecomposeAndUseHintOverEveryResidue) {
    // Steps through [0, q) in blocks of N. In the last block, values past q - 1 are clamped to q -
    // 1.
    for (std::int32_t base = 0; base < ml::Q; base += ml::N) {
        ml::Poly w, h0, h1;
        for (int n = 0; n < ml::N; ++n) {
            // Odd positions subtract q, so each value also appears in its form in (-q, 0]. For
            // base 0, position 1 holds 1 - q.
            w.c[n] = std::min(base + n, ml::Q - 1) - (n % 2 ? ml::Q : 0);  // also the negative form
            h0.c[n] = 0;
            h1.c[n] = 1;
        }
        // wp and wv are compared after the call, so whatever highbits leaves in its input must
        // agree as well.
        ml::Poly wp = w, wv = w, w1p, w1v;
        P.highbits(w1p, wp);
        V.highbits(w1v, wv);
        ASSERT_TRUE(same(wp, wv) && same(w1p, w1v)) << "from " << base;
        // use_hint is run with an all-zero hint and an all-one hint, each time on the untouched w.
        for (const ml::Poly* h : {&h0, &h1}) {
            P.use_hint(w1p, w, *h);
            V.use_hint(w1v, w, *h);
            ASSERT_TRUE(same(w1p, w1v)) << "from " << base << " hint " << h->c[0];
        }
    }
}

TEST_F(MlDsa65Kernels, SigningKeygenAndVerificationSteps) {
    constexpr std::int32_t Q = ml::Q, G1 = ml::GAMMA1, G2 = ml::GAMMA2, B = ml::BETA;
    int rejects[3] = {0, 0, 0};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed_) + " round " + std::to_string(round));
        // Odd rounds draw from the whole input ranges (nearly always rejected), even rounds
        // from inputs that pass unless an edge value lands on a bound.
        const bool wide = round % 2;
        {  // z = reduce32(z + y), ||z|| < gamma1 - beta
            // z and y stay within half each, so their sum passes. The added edges (y at half - 1
            // and z at ±(half + 1)) bring single coefficients to the bound.
            const std::int32_t half = (G1 - B) / 2;
            ml::Poly z = wide ? random_poly(-Q + 1, Q - 1) : random_poly(-half, half);
            ml::Poly y = wide ? random_poly(-G1 + 1, G1) : random_poly(-half + 1, half - 1, {half - 1});
            if (!wide && uniform(0, 3) == 0) z.c[uniform(0, ml::N - 1)] = uniform(0, 1) ? half + 1 : -half - 1;
            ml::Poly zp = z, zv = z;
            // The reject flags are compared as raw values, and the reduced z must also agree even
            // when the check rejects.
            const std::uint32_t rp = P.add_check_norm(zp, y, G1 - B), rv = V.add_check_norm(zv, y, G1 - B);
            ASSERT_EQ(rp, rv);
            ASSERT_TRUE(same(zp, zv));
            // Only zero versus nonzero is compared for check_norm.
            ASSERT_EQ(P.check_norm(zp, G1 - B) != 0, V.check_norm(zp, G1 - B) != 0);
            rejects[0] += rp != 0;
        }
        {  // r = freeze(w - cs2), ||LowBits(r)|| < gamma2 - beta
            ml::Poly w = random_poly(0, Q - 1), cs2 = random_poly(-Q + 1, Q - 1);
            if (!wide) {
                // With cs2 zero, every LowBits value stays strictly inside gamma2 - beta, so these
                // rounds pass unless an edge value is placed.
                for (auto& c : w.c) c = uniform(0, 15) * 2 * G2 + uniform(-(G2 - B) + 1, G2 - B - 1) + Q;
                for (auto& c : cs2.c) c = 0;
                // The bounds, also where HighBits wraps to 0 (w near q - 1, LowBits near -gamma2).
                const std::int32_t edges[] = {5 * 2 * G2 + G2 - B, 5 * 2 * G2 - G2 + B, 5 * 2 * G2 + G2 - B - 1,
                                              Q - G2 + B,          Q - G2 + B - 1,      Q - G2 + B + 1};
                if (uniform(0, 3) == 0) w.c[uniform(0, ml::N - 1)] = edges[uniform(0, 5)];
            }
            ml::Poly rp, rv;
            const std::uint32_t ap = P.sub_check_lowbits(rp, w, cs2), av = V.sub_check_lowbits(rv, w, cs2);
            ASSERT_EQ(ap, av);
            ASSERT_TRUE(same(rp, rv));
            rejects[1] += ap != 0;
            // MakeHint on r, with ct0 around the gamma2 bound
            ml::Poly ct0 = wide ? random_poly(-Q + 1, Q - 1) : random_poly(-G2 + 1, G2 - 1, {G2 - 1, -G2 + 1});
            if (!wide && uniform(0, 3) == 0) ct0.c[uniform(0, ml::N - 1)] = uniform(0, 1) ? G2 : -G2;
            ml::Poly hp, hv;
            // Both outputs start from the same nonzero value, so they must match whether make_hint
            // overwrites them or adds to them.
            std::uint32_t op = 3, ov = 3;
            // Both backends receive the portable rp, so only the hint step itself is being
            // compared.
            const std::uint32_t mp = P.make_hint(hp, rp, ct0, op), mv = V.make_hint(hv, rp, ct0, ov);
            ASSERT_EQ(mp, mv);
            ASSERT_EQ(op, ov);
            ASSERT_TRUE(same(hp, hv));
            rejects[2] += mp != 0;
        }
        {  // key generation: Power2Round(freeze(t + s2))
            ml::Poly t = random_poly(-Q + 1, Q - 1), s2 = random_poly(-ml::ETA, ml::ETA);
            ml::Poly t1p, t0p, t1v, t0v;
            P.power2round(t1p, t0p, t, s2);
            V.power2round(t1v, t0v, t, s2);
            ASSERT_TRUE(same(t1p, t1v) && same(t0p, t0v));
        }
        {  // verification: reduce32(a - b), a * 2^d
            ml::Poly a = random_poly(-Q + 1, Q - 1), b = random_poly(-Q + 1, Q - 1);
            ml::Poly ap = a, av = a;
            P.sub_reduce(ap, b);
            V.sub_reduce(av, b);
            ASSERT_TRUE(same(ap, av));
            // t1 values span the 10-bit range, with both ends forced in as edges.
            ml::Poly t1 = random_poly(0, 1023, {0, 1023});
            ml::Poly sp = t1, sv = t1;
            P.shift_d(sp);
            V.shift_d(sv);
            ASSERT_TRUE(same(sp, sv));
        }
    }
    // Both outcomes of every check were seen.
    for (int r : rejects) {
        EXPECT_GT(r, 0) << "seed " << seed_;
        EXPECT_LT(r, 400) << "seed " << seed_;
    }
}

TEST_F(MlDsa65Kernels, EncodersAgreeByteForByte) {
    using Pack = void (*)(std::uint8_t*, const ml::Poly&);
    using Unpack = void (*)(ml::Poly&, const std::uint8_t*);
    // One encoder: its portable and AVX2 pack and unpack functions, the encoded size, and the
    // inclusive coefficient range.
    struct Case {
        const char* name;
        Pack pp, pv;
        Unpack up, uv;
        std::size_t bytes;
        std::int32_t lo, hi;
    };
    const Case cases[] = {
        {"t1", P.pack_t1, V.pack_t1, P.unpack_t1, V.unpack_t1, ml::POLY_T1_BYTES, 0, 1023},
        {"t0", P.pack_t0, V.pack_t0, P.unpack_t0, V.unpack_t0, ml::POLY_T0_BYTES, -(1 << 12) + 1, 1 << 12},
        {"z", P.pack_z, V.pack_z, P.unpack_z, V.unpack_z, ml::POLY_Z_BYTES, -ml::GAMMA1 + 1, ml::GAMMA1},
        {"w1", P.pack_w1, V.pack_w1, nullptr, nullptr, ml::POLY_W1_BYTES, 0, 15},
        {"eta", P.pack_eta, V.pack_eta, nullptr, nullptr, ml::POLY_ETA_BYTES, -ml::ETA, ml::ETA},
    };
    for (int round = 0; round < 200; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed_) + " round " + std::to_string(round));
            const ml::Poly a = random_poly(c.lo, c.hi, {c.lo, c.hi});
            // A guard byte after the encoding: neither side writes past it.
            Bytes bp(c.bytes + 1, 0xA5), bv(c.bytes + 1, 0xA5);
            c.pp(bp.data(), a);
            c.pv(bv.data(), a);
            ASSERT_EQ(bp, bv);
            ASSERT_EQ(bv.back(), 0xA5);
            if (!c.up) continue;
            // Arbitrary bytes decode alike; the encoding of a decodes to a.
            Bytes any(c.bytes);
            for (auto& x : any) x = static_cast<std::uint8_t>(uniform(0, 255));
            ml::Poly dp, dv;
            c.up(dp, any.data());
            c.uv(dv, any.data());
            ASSERT_TRUE(same(dp, dv));
            // Decoding the AVX2 encoding must give back a exactly, which checks the round trip on
            // top of byte agreement.
            c.uv(dv, bv.data());
            ASSERT_TRUE(same(dv, a));
        }
        // The secret-key nibbles: every byte value, bad ones (above 2 eta) flagged alike.
        Bytes nib(ml::POLY_ETA_BYTES);
        // Every nibble is drawn from 0 to 8. In odd rounds one byte is overwritten with any value,
        // which may put a nibble out of range.
        for (auto& x : nib) x = static_cast<std::uint8_t>(uniform(0, 8) | (uniform(0, 8) << 4));
        if (round % 2) nib[static_cast<std::size_t>(uniform(0, ml::POLY_ETA_BYTES - 1))] = static_cast<std::uint8_t>(uniform(0, 255));
        ml::Poly sp, sv;
        const std::uint32_t bad_p = P.unpack_eta(sp, nib.data()), bad_v = V.unpack_eta(sv, nib.data());
        // Only bit 31 of the returned status is compared; the two backends may differ in the lower
        // bits.
        ASSERT_EQ(bad_p >> 31, bad_v >> 31) << "seed " << seed_;
        ASSERT_TRUE(same(sp, sv)) << "seed " << seed_;
    }
}

}  // namespace

namespace {

TEST(MlDsa65Only, BareKeyAndSignatureOnly) {
    // The first byte is 7 and the rest are zero.
    std::uint8_t xi[32] = {7};
    ml::KeyPair kp = ml::keygen_internal(xi);
    pelun::Hash32 msg{};
    msg[0] = 1;
    auto sig = ml::sign(kp.sk.view(), msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(pelun_crypto::crypto::verify_mldsa65_only(kp.pk, msg, *sig));
    // The same four bytes are put in front of the key and of the signature. verify_mldsa65_only
    // must refuse both, since it accepts only the bare encodings.
    Bytes env_pk{0x7E, 0x3A, 0x02, 0x00}, env_sig{0x7E, 0x3A, 0x02, 0x00};
    env_pk.insert(env_pk.end(), kp.pk.begin(), kp.pk.end());
    env_sig.insert(env_sig.end(), sig->begin(), sig->end());
    EXPECT_FALSE(pelun_crypto::crypto::verify_mldsa65_only(env_pk, msg, *sig));
    EXPECT_FALSE(pelun_crypto::crypto::verify_mldsa65_only(kp.pk, msg, env_sig));
    pelun::Hash32 other = msg;
    // Flipping the lowest bit of the last message byte must make the signature fail.
    other[31] ^= 1;
    EXPECT_FALSE(pelun_crypto::crypto::verify_mldsa65_only(kp.pk, other, *sig));
}

}  // namespace
