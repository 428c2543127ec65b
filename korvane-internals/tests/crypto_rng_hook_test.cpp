// The random-bytes hook: argument edge cases, the seeded generators' word stream (checked against
// OpenSSL's ChaCha20 keystream) and the operating-system path.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "korvane-internals/testing/seeded_rng_testing.hpp"

namespace {

using korvane_internals::testing::ScopedSeededRng;
using korvane_internals::testing::seeded_rng_depth;
using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(b + 7 * i);
    return s;
}

// ChaCha20 keystream (zero nonce, block counter from 0) from an independent implementation.
Bytes openssl_keystream(const std::array<std::uint8_t, 32>& key, std::size_t n) {
    Bytes zeros(n, 0), out(n, 0);
    std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes draw(std::size_t n) {
    Bytes b(n, 0);
    EXPECT_EQ(korvane_random_bytes(b.data(), n), 0);
    return b;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

TEST(RngHook, ZeroLengthWithNullPointerReturnsAtOnce) {
    EXPECT_EQ(korvane_random_bytes(nullptr, 0), 0);
    std::uint8_t b = 0xAB;
    EXPECT_EQ(korvane_random_bytes(&b, 0), 0);
    EXPECT_EQ(b, 0xAB);
}

TEST(RngHookDeathTest, NullPointerWithLengthAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(korvane_random_bytes(nullptr, 32), "^FATAL: korvane-internals: .*null buffer\\. Aborting: ");
}

TEST(RngHookDeathTest, AbortLineNamesTheText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(korvane_internals::abort_rng_failure("the OS RNG failed to fill the buffer"),
                 "^FATAL: korvane-internals: the OS RNG failed to fill the buffer\\. Aborting: .*unrandomized");
}

TEST(RngHook, EmptyStackFillsFromTheOperatingSystem) {
    ASSERT_EQ(seeded_rng_depth(), 0u);
    // 48 bytes prefilled with a pattern: the OS path overwrites the whole buffer.
    Bytes a(48, 0x5A), b(48, 0x5A);
    ASSERT_EQ(korvane_random_bytes(a.data(), a.size()), 0);
    ASSERT_EQ(korvane_random_bytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    std::size_t untouched = 0;
    for (auto x : a) untouched += (x == 0x5A);
    EXPECT_LT(untouched, 8u);
    // The last bytes are filled too.
    EXPECT_FALSE(a[44] == 0x5A && a[45] == 0x5A && a[46] == 0x5A && a[47] == 0x5A);
    // After a generator was pushed and popped, the OS path is back.
    auto seed = seed_of(1);
    Bytes ks = openssl_keystream(seed, 48);
    { ScopedSeededRng g(seed.data()); }
    EXPECT_NE(draw(48), ks);
}

TEST(RngHook, SeededRequestsFollowTheWordStream) {
    auto seed = seed_of(3);
    Bytes ks = openssl_keystream(seed, 1024);
    struct Case {
        std::vector<std::size_t> requests;
        std::vector<std::pair<std::size_t, std::size_t>> expected;  // keystream ranges, one per request
    };
    const std::vector<Case> cases = {
        {{12}, {{0, 12}}},
        {{6, 6}, {{0, 6}, {8, 14}}},            // bytes 6 and 7 of the second word are discarded
        {{1, 2, 3, 4}, {{0, 1}, {4, 6}, {8, 11}, {12, 16}}},
        {{32, 48}, {{0, 32}, {32, 80}}},
        {{250, 12}, {{0, 250}, {252, 264}}},    // the second request spans the end of the first batch
        {{256, 1, 300}, {{0, 256}, {256, 257}, {260, 560}}},
        {{1000}, {{0, 1000}}},
    };
    for (const auto& c : cases) {
        ScopedSeededRng g(seed.data());
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            EXPECT_EQ(draw(c.requests[i]), slice(ks, c.expected[i].first, c.expected[i].second))
                << "request " << i << " of case starting " << c.requests[0];
        }
    }
}

TEST(RngHook, OnlyTheTopGeneratorIsConsultedAndStacksArePerThread) {
    auto s1 = seed_of(10), s2 = seed_of(20);
    Bytes k1 = openssl_keystream(s1, 64), k2 = openssl_keystream(s2, 64);
    ScopedSeededRng g1(s1.data());
    EXPECT_EQ(draw(8), slice(k1, 0, 8));
    {
        ScopedSeededRng g2(s2.data());
        EXPECT_EQ(seeded_rng_depth(), 2u);
        EXPECT_EQ(draw(8), slice(k2, 0, 8));
        // Another thread has its own, empty stack.
        Bytes other;
        std::size_t other_depth = 99;
        std::thread t([&] {
            other = draw(8);
            other_depth = seeded_rng_depth();
        });
        t.join();
        EXPECT_EQ(other_depth, 0u);
        EXPECT_NE(other, slice(k2, 8, 16));
    }
    EXPECT_EQ(draw(8), slice(k1, 8, 16));
}

}  // namespace
