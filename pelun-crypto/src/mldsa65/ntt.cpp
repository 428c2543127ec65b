/*
 * Builds the Montgomery-form twiddle table at static initialisation and uses it in the portable
 * in-place forward and inverse NTT of one polynomial. The forward transform walks the table
 * upwards from index 1. The inverse walks it downwards with negated entries and ends with a
 * scaling pass.
 */
#include "pelun-crypto/src/mldsa65/ntt.hpp"

namespace pelun_crypto::mldsa65 {

namespace {

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
    std::int64_t r = 1;
    b %= Q;
    while (e > 0) {
        // Square-and-multiply. Operands stay below Q, so each product fits in int64.
        if (e & 1) r = r * b % Q;
        b = b * b % Q;
        e >>= 1;
    }
    return r;
}

constexpr unsigned bitrev8(unsigned k) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) << (7 - i);
    return r;
}

constexpr std::array<std::int32_t, N> make_zetas() {
    std::array<std::int32_t, N> z{};
    constexpr std::int64_t R_MOD_Q = (std::int64_t{1} << 32) % Q;
    for (unsigned k = 0; k < N; ++k) {
        std::int64_t v = pow_mod(1753, bitrev8(k)) * R_MOD_Q % Q;
        // Centres the value around zero, so table entries stay small as signed 32-bit numbers.
        if (v > Q / 2) v -= Q;
        z[k] = static_cast<std::int32_t>(v);
    }
    return z;
}

}  // namespace

const std::array<std::int32_t, N> ZETAS_MONT = make_zetas();

namespace portable {

void ntt(Poly& p) {
    std::int32_t* a = p.c;
    unsigned k = 0;
    for (unsigned len = 128; len > 0; len >>= 1) {
        for (unsigned start = 0; start < N; start += 2 * len) {
            // Pre-increment skips entry 0. k runs from 1 to 255 across the eight layers, which
            // have 1, 2, …, 128 blocks.
            const std::int64_t zeta = ZETAS_MONT[++k];
            for (unsigned j = start; j < start + len; ++j) {
                std::int32_t t = montgomery_reduce(zeta * a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

void invntt_tomont(Poly& p) {
    std::int32_t* a = p.c;
    unsigned k = N;
    for (unsigned len = 1; len < N; len <<= 1) {
        for (unsigned start = 0; start < N; start += 2 * len) {
            // k counts down from 255 to 1, retracing the forward order with negated twiddles.
            const std::int64_t zeta = -ZETAS_MONT[--k];
            for (unsigned j = start; j < start + len; ++j) {
                std::int32_t t = a[j];
                a[j] = t + a[j + len];
                a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
            }
        }
    }
    for (unsigned j = 0; j < N; ++j) a[j] = montgomery_reduce(std::int64_t{INVNTT_FACTOR} * a[j]);
}

}  // namespace portable

}  // namespace pelun_crypto::mldsa65
