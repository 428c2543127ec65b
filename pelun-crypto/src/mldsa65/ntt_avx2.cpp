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

// Layers 1-3 (butterfly distances 4, 2, 1) of one pair of 8-coefficient groups, already loaded.
inline void ntt_pair_tail(__m256i& A, __m256i& B, const ZetaTables& t, int pi) {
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
    A = _mm256_permute2x128_si256(lo, hi, 0x20);
    B = _mm256_permute2x128_si256(lo, hi, 0x31);
}

// The inverse of ntt_pair_tail: layers with distances 1, 2, 4 of one pair of groups.
inline void invntt_pair_head(__m256i& A, __m256i& B, const ZetaTables& t, int pi) {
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
    A = _mm256_permute2x128_si256(lo, hi, 0x20);
    B = _mm256_permute2x128_si256(lo, hi, 0x31);
}

inline __m256i zeta_at(int k) { return _mm256_set1_epi32(ZETAS_MONT[k]); }
inline __m256i neg_zeta_at(int k) { return _mm256_set1_epi32(-ZETAS_MONT[k]); }

}  // namespace

// Two passes over memory. The first keeps a column of eight registers (coefficients j + 32 m,
// m = 0..7) for the distance-128, -64 and -32 layers; the second keeps 32 consecutive
// coefficients for the remaining five layers.
void ntt(Poly& p) {
    std::int32_t* a = p.c;
    for (int col = 0; col < 4; ++col) {
        __m256i r[8];
        for (int m = 0; m < 8; ++m) r[m] = load(a + 8 * col + 32 * m);
        const __m256i z1 = zeta_at(1);
        for (int m = 0; m < 4; ++m) ct_butterfly(r[m], r[m + 4], z1);
        for (int b = 0; b < 2; ++b) {
            const __m256i z = zeta_at(2 + b);
            ct_butterfly(r[4 * b], r[4 * b + 2], z);
            ct_butterfly(r[4 * b + 1], r[4 * b + 3], z);
        }
        for (int b = 0; b < 4; ++b) ct_butterfly(r[2 * b], r[2 * b + 1], zeta_at(4 + b));
        for (int m = 0; m < 8; ++m) store(a + 8 * col + 32 * m, r[m]);
    }
    const ZetaTables& t = tables();
    for (int blk = 0; blk < 8; ++blk) {
        std::int32_t* q = a + 32 * blk;
        __m256i r0 = load(q), r1 = load(q + 8), r2 = load(q + 16), r3 = load(q + 24);
        const __m256i z16 = zeta_at(8 + blk);
        ct_butterfly(r0, r2, z16);
        ct_butterfly(r1, r3, z16);
        ct_butterfly(r0, r1, zeta_at(16 + 2 * blk));
        ct_butterfly(r2, r3, zeta_at(17 + 2 * blk));
        ntt_pair_tail(r0, r1, t, 2 * blk);
        ntt_pair_tail(r2, r3, t, 2 * blk + 1);
        store(q, r0);
        store(q + 8, r1);
        store(q + 16, r2);
        store(q + 24, r3);
    }
}

// The forward passes reversed: five layers on 32 consecutive coefficients, then the distance-32,
// -64 and -128 layers and the final factor on columns of eight registers.
void invntt_tomont(Poly& p) {
    std::int32_t* a = p.c;
    const ZetaTables& t = tables();
    for (int blk = 0; blk < 8; ++blk) {
        std::int32_t* q = a + 32 * blk;
        __m256i r0 = load(q), r1 = load(q + 8), r2 = load(q + 16), r3 = load(q + 24);
        invntt_pair_head(r0, r1, t, 2 * blk);
        invntt_pair_head(r2, r3, t, 2 * blk + 1);
        gs_butterfly(r0, r1, neg_zeta_at(31 - 2 * blk));
        gs_butterfly(r2, r3, neg_zeta_at(30 - 2 * blk));
        const __m256i z16 = neg_zeta_at(15 - blk);
        gs_butterfly(r0, r2, z16);
        gs_butterfly(r1, r3, z16);
        store(q, r0);
        store(q + 8, r1);
        store(q + 16, r2);
        store(q + 24, r3);
    }
    const __m256i f = _mm256_set1_epi32(INVNTT_FACTOR);
    for (int col = 0; col < 4; ++col) {
        __m256i r[8];
        for (int m = 0; m < 8; ++m) r[m] = load(a + 8 * col + 32 * m);
        for (int b = 0; b < 4; ++b) gs_butterfly(r[2 * b], r[2 * b + 1], neg_zeta_at(7 - b));
        for (int b = 0; b < 2; ++b) {
            const __m256i z = neg_zeta_at(3 - b);
            gs_butterfly(r[4 * b], r[4 * b + 2], z);
            gs_butterfly(r[4 * b + 1], r[4 * b + 3], z);
        }
        const __m256i z1 = neg_zeta_at(1);
        for (int m = 0; m < 4; ++m) gs_butterfly(r[m], r[m + 4], z1);
        for (int m = 0; m < 8; ++m) store(a + 8 * col + 32 * m, montmul(f, r[m]));
    }
}

}  // namespace pelun_crypto::mldsa65::avx2
