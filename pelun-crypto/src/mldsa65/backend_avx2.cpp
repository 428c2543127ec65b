// The AVX2 backend: NTT, pointwise products and the samplers on four-way Keccak.
#include <cstring>

#include "common/src/secret.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-crypto/src/mldsa65/avx2_arith.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/keccak4x_avx2.hpp"
#include "pelun-crypto/src/mldsa65/sampling.hpp"

namespace pelun_crypto::mldsa65::avx2 {

void ntt(Poly& a);
void invntt_tomont(Poly& a);

namespace {

void pointwise(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; i += 8) store(r.c + i, montmul(load(a.c + i), load(b.c + i)));
}

void matrix_mul(PolyVecK& t, const PolyMatrix& a, const PolyVecL& v) {
    for (int i = 0; i < K; ++i) {
        for (int n = 0; n < N; n += 8) {
            __m256i acc = montmul(load(a[i][0].c + n), load(v[0].c + n));
            for (int j = 1; j < L; ++j) acc = _mm256_add_epi32(acc, montmul(load(a[i][j].c + n), load(v[j].c + n)));
            store(t[i].c + n, reduce32(acc));
        }
    }
}

void expand_a(PolyMatrix& a, const std::uint8_t rho[32]) {
    constexpr int TOTAL = K * L;
    alignas(32) std::uint8_t seeds[4][34];
    alignas(32) std::uint8_t buf[4][EXPAND_A_BLOCKS * Shake128::RATE];
    for (int first = 0; first < TOTAL; first += 4) {
        Poly* polys[4];
        Poly dummy;
        for (int i = 0; i < 4; ++i) {
            int idx = first + i;
            if (idx < TOTAL) {
                polys[i] = &a[idx / L][idx % L];
                expand_a_seed(seeds[i], rho, idx / L, idx % L);
            } else {
                polys[i] = &dummy;
                expand_a_seed(seeds[i], rho, 0, 0);
            }
        }
        Shake4x h(Shake128::RATE, seeds[0], seeds[1], seeds[2], seeds[3], 34);
        for (std::size_t b = 0; b < EXPAND_A_BLOCKS; ++b)
            h.squeeze_block(buf[0] + b * Shake128::RATE, buf[1] + b * Shake128::RATE, buf[2] + b * Shake128::RATE,
                            buf[3] + b * Shake128::RATE);
        unsigned ctr[4];
        bool done = true;
        for (int i = 0; i < 4; ++i) {
            ctr[i] = rej_uniform(polys[i]->c, 0, buf[i], sizeof buf[i]);
            done = done && ctr[i] == N;
        }
        while (!done) {
            h.squeeze_block(buf[0], buf[1], buf[2], buf[3]);
            done = true;
            for (int i = 0; i < 4; ++i) {
                ctr[i] = rej_uniform(polys[i]->c, ctr[i], buf[i], Shake128::RATE);
                done = done && ctr[i] == N;
            }
        }
    }
}

void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t rhoprime[64]) {
    constexpr int TOTAL = L + K;
    alignas(32) std::uint8_t seeds[4][66];
    alignas(32) std::uint8_t buf[4][EXPAND_S_BLOCKS * Shake256::RATE];
    for (int first = 0; first < TOTAL; first += 4) {
        Poly* polys[4];
        Poly dummy;
        for (int i = 0; i < 4; ++i) {
            int idx = first + i;
            polys[i] = idx < L ? &s1[idx] : idx < TOTAL ? &s2[idx - L] : &dummy;
            seed_with_nonce(seeds[i], rhoprime, static_cast<std::uint16_t>(idx < TOTAL ? idx : 0));
        }
        Shake4x h(Shake256::RATE, seeds[0], seeds[1], seeds[2], seeds[3], 66);
        for (std::size_t b = 0; b < EXPAND_S_BLOCKS; ++b)
            h.squeeze_block(buf[0] + b * Shake256::RATE, buf[1] + b * Shake256::RATE, buf[2] + b * Shake256::RATE,
                            buf[3] + b * Shake256::RATE);
        unsigned ctr[4];
        bool done = true;
        for (int i = 0; i < 4; ++i) {
            ctr[i] = rej_eta(polys[i]->c, 0, buf[i], sizeof buf[i]);
            done = done && ctr[i] == N;
        }
        while (!done) {
            h.squeeze_block(buf[0], buf[1], buf[2], buf[3]);
            done = true;
            for (int i = 0; i < 4; ++i) {
                ctr[i] = rej_eta(polys[i]->c, ctr[i], buf[i], Shake256::RATE);
                done = done && ctr[i] == N;
            }
        }
        pelun::wipe_object(dummy);
    }
    pelun::wipe_object(seeds);
    pelun::wipe_object(buf);
}

void expand_mask(PolyVecL& y, const std::uint8_t rhopp[64], std::uint16_t kappa) {
    alignas(32) std::uint8_t seeds[4][66];
    alignas(32) std::uint8_t buf[4][EXPAND_MASK_BLOCKS * Shake256::RATE];
    for (int i = 0; i < 4; ++i) seed_with_nonce(seeds[i], rhopp, static_cast<std::uint16_t>(kappa + i));
    {
        Shake4x h(Shake256::RATE, seeds[0], seeds[1], seeds[2], seeds[3], 66);
        for (std::size_t b = 0; b < EXPAND_MASK_BLOCKS; ++b)
            h.squeeze_block(buf[0] + b * Shake256::RATE, buf[1] + b * Shake256::RATE, buf[2] + b * Shake256::RATE,
                            buf[3] + b * Shake256::RATE);
        for (int i = 0; i < 4; ++i) unpack_z(y[i], buf[i]);
    }
    static_assert(L == 5);
    seed_with_nonce(seeds[0], rhopp, static_cast<std::uint16_t>(kappa + 4));
    Shake256 h;
    h.absorb(seeds[0], 66);
    h.finalize();
    h.squeeze_blocks(buf[0], EXPAND_MASK_BLOCKS);
    unpack_z(y[4], buf[0]);
    pelun::wipe_object(seeds);
    pelun::wipe_object(buf);
}

}  // namespace

const Backend BACKEND = {Implementation::Avx2, ntt, invntt_tomont, pointwise, matrix_mul,
                         expand_a,             expand_s, expand_mask};

}  // namespace pelun_crypto::mldsa65::avx2
