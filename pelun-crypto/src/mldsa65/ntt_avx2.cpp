// The NTT with eight coefficients per AVX2 register. Layers with a butterfly distance of 8 or more
// work on whole registers; the last three layers work on pairs of registers rearranged so that the
// two halves of each butterfly sit in the same lanes of two registers. Every lane computes exactly
// what the portable code computes.
#include <array>

#include "pelun-crypto/src/mldsa65/avx2_arith.hpp"
#include "pelun-crypto/src/mldsa65/ntt.hpp"

namespace pelun_crypto::mldsa65::avx2 {

namespace {

struct alignas(32) ZetaTables {
    // Per pair of 8-coefficient groups (16 pairs): lane zetas of the distance-4, -2 and -1 layers.
    std::int32_t fwd4[16][8], fwd2[16][8], fwd1[16][8];
    std::int32_t inv4[16][8], inv2[16][8], inv1[16][8];
};

ZetaTables make_tables() {
    ZetaTables t{};
    const auto& z = ZETAS_MONT;
    for (int pi = 0; pi < 16; ++pi) {
        for (int half = 0; half < 2; ++half) {
            const int g = 2 * pi + half;  // 8-coefficient group
            std::int32_t* f4 = t.fwd4[pi] + 4 * half;
            std::int32_t* f2 = t.fwd2[pi] + 4 * half;
            std::int32_t* f1 = t.fwd1[pi] + 4 * half;
            std::int32_t* i4 = t.inv4[pi] + 4 * half;
            std::int32_t* i2 = t.inv2[pi] + 4 * half;
            std::int32_t* i1 = t.inv1[pi] + 4 * half;
            for (int l = 0; l < 4; ++l) {
                f4[l] = z[32 + g];
                i4[l] = -z[63 - g];
            }
            // Distance 2: lanes hold blocks m = 2g, 2g, 2g+1, 2g+1.
            const int m[4] = {2 * g, 2 * g, 2 * g + 1, 2 * g + 1};
            // Distance 1: lanes hold pairs p = 4g, 4g+2, 4g+1, 4g+3.
            const int p[4] = {4 * g, 4 * g + 2, 4 * g + 1, 4 * g + 3};
            for (int l = 0; l < 4; ++l) {
                f2[l] = z[64 + m[l]];
                i2[l] = -z[127 - m[l]];
                f1[l] = z[128 + p[l]];
                i1[l] = -z[255 - p[l]];
            }
        }
    }
    return t;
}

const ZetaTables& tables() {
    static const ZetaTables t = make_tables();
    return t;
}

inline void ct_butterfly(__m256i& lo, __m256i& hi, __m256i zeta) {
    __m256i t = montmul(zeta, hi);
    hi = _mm256_sub_epi32(lo, t);
    lo = _mm256_add_epi32(lo, t);
}

inline void gs_butterfly(__m256i& lo, __m256i& hi, __m256i zeta) {
    __m256i t = lo;
    lo = _mm256_add_epi32(t, hi);
    hi = montmul(zeta, _mm256_sub_epi32(t, hi));
}

inline __m256i shuffle_even(__m256i x, __m256i y) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m256i shuffle_odd(__m256i x, __m256i y) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), _MM_SHUFFLE(3, 1, 3, 1)));
}

}  // namespace

void ntt(Poly& p) {
    std::int32_t* a = p.c;
    const auto& z = ZETAS_MONT;
    for (int len = 128; len >= 8; len >>= 1) {
        const int nb = 128 / len;
        for (int b = 0; b < nb; ++b) {
            const __m256i zeta = _mm256_set1_epi32(z[nb + b]);
            const int start = 2 * len * b;
            for (int j = start; j < start + len; j += 8) {
                __m256i lo = load(a + j), hi = load(a + j + len);
                ct_butterfly(lo, hi, zeta);
                store(a + j, lo);
                store(a + j + len, hi);
            }
        }
    }
    const ZetaTables& t = tables();
    for (int pi = 0; pi < 16; ++pi) {
        __m256i A = load(a + 16 * pi), B = load(a + 16 * pi + 8);
        __m256i lo = _mm256_permute2x128_si256(A, B, 0x20), hi = _mm256_permute2x128_si256(A, B, 0x31);
        ct_butterfly(lo, hi, load(t.fwd4[pi]));
        __m256i x = _mm256_unpacklo_epi64(lo, hi), y = _mm256_unpackhi_epi64(lo, hi);
        ct_butterfly(x, y, load(t.fwd2[pi]));
        __m256i e = shuffle_even(x, y), o = shuffle_odd(x, y);
        ct_butterfly(e, o, load(t.fwd1[pi]));
        x = _mm256_unpacklo_epi32(e, o);
        y = _mm256_unpackhi_epi32(e, o);
        lo = _mm256_unpacklo_epi64(x, y);
        hi = _mm256_unpackhi_epi64(x, y);
        store(a + 16 * pi, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(a + 16 * pi + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

void invntt_tomont(Poly& p) {
    std::int32_t* a = p.c;
    const auto& z = ZETAS_MONT;
    const ZetaTables& t = tables();
    for (int pi = 0; pi < 16; ++pi) {
        __m256i A = load(a + 16 * pi), B = load(a + 16 * pi + 8);
        __m256i lo = _mm256_permute2x128_si256(A, B, 0x20), hi = _mm256_permute2x128_si256(A, B, 0x31);
        __m256i x = _mm256_unpacklo_epi64(lo, hi), y = _mm256_unpackhi_epi64(lo, hi);
        __m256i e = shuffle_even(x, y), o = shuffle_odd(x, y);
        gs_butterfly(e, o, load(t.inv1[pi]));
        x = _mm256_unpacklo_epi32(e, o);
        y = _mm256_unpackhi_epi32(e, o);
        gs_butterfly(x, y, load(t.inv2[pi]));
        lo = _mm256_unpacklo_epi64(x, y);
        hi = _mm256_unpackhi_epi64(x, y);
        gs_butterfly(lo, hi, load(t.inv4[pi]));
        store(a + 16 * pi, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(a + 16 * pi + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (int len = 8; len < N; len <<= 1) {
        const int nb = 128 / len;
        for (int b = 0; b < nb; ++b) {
            const __m256i zeta = _mm256_set1_epi32(-z[2 * nb - 1 - b]);
            const int start = 2 * len * b;
            for (int j = start; j < start + len; j += 8) {
                __m256i lo = load(a + j), hi = load(a + j + len);
                gs_butterfly(lo, hi, zeta);
                store(a + j, lo);
                store(a + j + len, hi);
            }
        }
    }
    const __m256i f = _mm256_set1_epi32(INVNTT_FACTOR);
    for (int j = 0; j < N; j += 8) store(a + j, montmul(f, load(a + j)));
}

}  // namespace pelun_crypto::mldsa65::avx2
