// Known answers for SHA3-256, SHAKE128 and SHAKE256 (FIPS 202 examples and values checked with
// an independent implementation), plus incremental absorb/squeeze equivalence.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pelun-crypto/src/keccak.hpp"

using namespace pelun_crypto;

namespace {

// Reference digest computed through OpenSSL. XOFs are finished at the requested length, while
// fixed-length digests write their own size and the output is shrunk to it.
pelun::Bytes oracle(const char* name, pelun::ByteView in, std::size_t out_len) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    pelun::Bytes out(out_len);
    if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) EVP_DigestFinalXOF(ctx, out.data(), out_len);
    else { unsigned n = 0; EVP_DigestFinal_ex(ctx, out.data(), &n); out.resize(n); }
    EVP_MD_CTX_free(ctx);
    return out;
}

// Deterministic bytes i*7+3 truncated to 8 bits, so every length gets distinct, non-constant
// content.
pelun::Bytes pattern(std::size_t n) {
    pelun::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

}  // namespace

TEST(Keccak, EmptyInputKnownAnswers) {
    // Known answers for the empty input, plus the three-byte "abc" for SHA3-256.
    EXPECT_EQ(pelun::to_hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(pelun::to_hex(shake128({}, 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
    EXPECT_EQ(pelun::to_hex(shake256({}, 64)),
              "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
              "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
    EXPECT_EQ(pelun::to_hex(sha3_256(pelun::view("abc"))),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Keccak, BlockBoundariesAgainstOracle) {
    // Lengths around the SHA3-256/SHAKE256 rate (136) and the SHAKE128 rate (168).
    for (std::size_t n : {0u, 1u, 135u, 136u, 137u, 167u, 168u, 169u, 271u, 272u, 273u, 1000u}) {
        auto in = pattern(n);
        auto h = sha3_256(in);
        // The fixed-size hash is copied into Bytes so it compares directly with the oracle's
        // output.
        EXPECT_EQ(pelun::Bytes(h.begin(), h.end()), oracle("SHA3-256", in, 32)) << n;
        EXPECT_EQ(shake128(in, 500), oracle("SHAKE128", in, 500)) << n;
        EXPECT_EQ(shake256(in, 500), oracle("SHAKE256", in, 500)) << n;
    }
}

TEST(Keccak, IncrementalAbsorbAndSqueezeMatchOneShot) {
    auto in = pattern(700);
    auto whole = shake256(in, 1000);
    for (std::size_t step : {1u, 3u, 64u, 135u, 136u, 137u}) {
        Shake256 s;
        // Absorbs in chunks of step bytes; std::min keeps the final chunk inside the input when
        // 700 is not a multiple of step.
        for (std::size_t i = 0; i < in.size(); i += step) s.absorb(pelun::ByteView(in).subspan(i, std::min(step, in.size() - i)));
        s.finalize();
        pelun::Bytes out(1000);
        // Squeezing in the same chunk sizes crosses the 136-byte rate at several offsets, and the
        // result must still equal one 1000-byte squeeze.
        for (std::size_t i = 0; i < out.size(); i += step) s.squeeze(out.data() + i, std::min(step, out.size() - i));
        EXPECT_EQ(out, whole) << step;
    }
    Sha3_256 h;
    // update returns the object, so calls chain, and two updates must equal one hash over the
    // joined bytes.
    h.update(pelun::view("PLUN4:BLOCK")).update(in);
    pelun::Bytes joined = pelun::to_bytes("PLUN4:BLOCK");
    joined.insert(joined.end(), in.begin(), in.end());
    EXPECT_EQ(h.finish(), sha3_256(joined));
}
