// The NTT modulo q = 12289 with AVX2: sixteen signed 16-bit coefficients per register, Montgomery
// products (R = 2^16) against roots stored premultiplied by R, and Barrett reductions often enough
// that no sum leaves the 16-bit range. The transform is the portable one (same roots in the same
// bit-reversed order); the four innermost layers first regroup each pair of registers so that the
// butterflies' two halves sit in different registers, and put them back after, so the coefficients
// keep their natural order throughout. The results, reduced to [0, q), equal the portable ones.
//
// Bounds (|x| for every coefficient): products are below q/2 + |a|*|b|/2^16; a Barrett reduction
// leaves at most q/2 + 16. Forward: inputs below q, two layers add at most 2*8,000 before each
// reduction (< 2^15). Inverse: inputs below q, every layer reduces its sums and its products stay
// below q.
#include <immintrin.h>

#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024::avx2 {

namespace {

constexpr int QI = static_cast<int>(Q);
constexpr int QINV = -12287;            // q^-1 mod 2^16
constexpr int BARRETT_V = 5461;         // round(2^26 / q)
constexpr int MONT_R2 = 10952;          // 2^32 mod q: to Montgomery form
constexpr int FINAL_SCALE = 3755;       // 2^32 / n mod q: undoes 1/R of one product and n of the inverse

constexpr std::uint32_t pow_mod(std::uint32_t b, std::uint32_t e) {
    std::uint32_t r = 1;
    while (e) {
        if (e & 1) r = r * b % Q;
        b = b * b % Q;
        e >>= 1;
    }
    return r;
}

constexpr unsigned brev10(unsigned x) {
    unsigned r = 0;
    for (int i = 0; i < 10; ++i) {
        r = (r << 1) | (x & 1);
        x >>= 1;
    }
    return r;
}

// Root k (forward: psi^rev(k); inverse: its inverse) times R mod q, centred, and its product with
// q^-1 mod 2^16 (the Montgomery multiplier's second operand).
struct Roots {
    std::int16_t fwd[N], fwd_qinv[N], inv[N], inv_qinv[N];
    constexpr Roots() : fwd(), fwd_qinv(), inv(), inv_qinv() {
        for (unsigned k = 0; k < N; ++k) {
            const std::uint32_t z = pow_mod(tables::PSI, brev10(k));
            const std::uint32_t zi = pow_mod(z, Q - 2);
            fwd[k] = centred(z * 65536u % Q);
            inv[k] = centred(zi * 65536u % Q);
            fwd_qinv[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(fwd[k] * QINV));
            inv_qinv[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(inv[k] * QINV));
        }
    }
    static constexpr std::int16_t centred(std::uint32_t v) {
        return static_cast<std::int16_t>(v > Q / 2 ? static_cast<int>(v) - QI : static_cast<int>(v));
    }
};
constexpr Roots ROOTS{};

inline __m256i montmul(__m256i a, __m256i b, __m256i b_qinv) {
    const __m256i lo = _mm256_mullo_epi16(a, b_qinv);
    const __m256i hi = _mm256_mulhi_epi16(a, b);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(lo, _mm256_set1_epi16(QI)));
}

inline __m256i montmul(__m256i a, __m256i b) {
    return montmul(a, b, _mm256_mullo_epi16(b, _mm256_set1_epi16(QINV)));
}

inline __m256i barrett(__m256i a) {
    __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(BARRETT_V));
    t = _mm256_mulhrs_epi16(t, _mm256_set1_epi16(32));  // (t + 512) >> 10
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(QI)));
}

// Regroups the 32 coefficients of (x, y) for layer `len` (8, 4, 2, 1): a gets the first and b the
// second half of every butterfly. Each regrouping is its own inverse.
template <int LEN>
inline void regroup(__m256i& a, __m256i& b, __m256i x, __m256i y) {
    if constexpr (LEN == 8) {
        a = _mm256_permute2x128_si256(x, y, 0x20);
        b = _mm256_permute2x128_si256(x, y, 0x31);
    } else if constexpr (LEN == 4) {
        a = _mm256_unpacklo_epi64(x, y);
        b = _mm256_unpackhi_epi64(x, y);
    } else if constexpr (LEN == 2) {
        a = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
        b = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
    } else {
        a = _mm256_blend_epi16(x, _mm256_slli_epi32(y, 16), 0xAA);
        b = _mm256_blend_epi16(_mm256_srli_epi32(x, 16), y, 0xAA);
    }
}

// Per-lane roots of the four inner layers, for the second halves as regroup() places them: layer
// i (len = 8 >> i), register pair p.
struct InnerRoots {
    alignas(32) std::int16_t fwd[4][32][16], fwd_qinv[4][32][16], inv[4][32][16], inv_qinv[4][32][16];
};

template <int LEN>
void fill_inner(InnerRoots& r, int layer) {
    alignas(32) std::int16_t idx[16];
    __m256i a, b;
    regroup<LEN>(a, b, _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                 _mm256_setr_epi16(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx), b);
    for (int p = 0; p < 32; ++p) {
        for (int l = 0; l < 16; ++l) {
            const unsigned k = N / (2 * LEN) + (32 * p + idx[l]) / (2 * LEN);
            r.fwd[layer][p][l] = ROOTS.fwd[k];
            r.fwd_qinv[layer][p][l] = ROOTS.fwd_qinv[k];
            r.inv[layer][p][l] = ROOTS.inv[k];
            r.inv_qinv[layer][p][l] = ROOTS.inv_qinv[k];
        }
    }
}

const InnerRoots& inner_roots() {
    static const InnerRoots* r = [] {
        static InnerRoots t;
        fill_inner<8>(t, 0);
        fill_inner<4>(t, 1);
        fill_inner<2>(t, 2);
        fill_inner<1>(t, 3);
        return &t;
    }();
    return *r;
}

inline __m256i load_row(const std::int16_t (&row)[16]) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(row)); }

template <int LEN>
inline void inner_forward(__m256i& x, __m256i& y, const InnerRoots& ir, int p, bool reduce) {
    constexpr int layer = LEN == 8 ? 0 : LEN == 4 ? 1 : LEN == 2 ? 2 : 3;
    __m256i a, b;
    regroup<LEN>(a, b, x, y);
    const __m256i t = montmul(b, load_row(ir.fwd[layer][p]), load_row(ir.fwd_qinv[layer][p]));
    b = _mm256_sub_epi16(a, t);
    a = _mm256_add_epi16(a, t);
    if (reduce) {
        a = barrett(a);
        b = barrett(b);
    }
    regroup<LEN>(x, y, a, b);
}

template <int LEN>
inline void inner_inverse(__m256i& x, __m256i& y, const InnerRoots& ir, int p) {
    constexpr int layer = LEN == 8 ? 0 : LEN == 4 ? 1 : LEN == 2 ? 2 : 3;
    __m256i a, b;
    regroup<LEN>(a, b, x, y);
    const __m256i d = _mm256_sub_epi16(a, b);
    a = barrett(_mm256_add_epi16(a, b));
    b = montmul(d, load_row(ir.inv[layer][p]), load_row(ir.inv_qinv[layer][p]));
    regroup<LEN>(x, y, a, b);
}

// Forward transform of 64 registers; every output is at most q/2 + 16 in absolute value.
void ntt(__m256i v[64]) {
    unsigned layer = 0;
    for (unsigned len = N / 2; len >= 16; len >>= 1, ++layer) {
        const unsigned d = len / 16;
        const unsigned blocks = N / (2 * len);
        for (unsigned blk = 0; blk < blocks; ++blk) {
            const unsigned k = blocks + blk;
            const __m256i z = _mm256_set1_epi16(ROOTS.fwd[k]);
            const __m256i zq = _mm256_set1_epi16(ROOTS.fwd_qinv[k]);
            for (unsigned j = blk * 2 * d; j < blk * 2 * d + d; ++j) {
                const __m256i t = montmul(v[j + d], z, zq);
                v[j + d] = _mm256_sub_epi16(v[j], t);
                v[j] = _mm256_add_epi16(v[j], t);
            }
        }
        if (layer % 2 == 1)
            for (unsigned j = 0; j < 64; ++j) v[j] = barrett(v[j]);
    }
    // Layers 7 to 10 (len 8, 4, 2, 1); reductions after the 8th and the 10th.
    const InnerRoots& ir = inner_roots();
    for (int p = 0; p < 32; ++p) {
        __m256i& x = v[2 * p];
        __m256i& y = v[2 * p + 1];
        inner_forward<8>(x, y, ir, p, false);
        inner_forward<4>(x, y, ir, p, true);
        inner_forward<2>(x, y, ir, p, false);
        inner_forward<1>(x, y, ir, p, true);
    }
}

// Inverse transform without the division by n; inputs and outputs below q in absolute value.
void intt(__m256i v[64]) {
    const InnerRoots& ir = inner_roots();
    for (int p = 0; p < 32; ++p) {
        __m256i& x = v[2 * p];
        __m256i& y = v[2 * p + 1];
        inner_inverse<1>(x, y, ir, p);
        inner_inverse<2>(x, y, ir, p);
        inner_inverse<4>(x, y, ir, p);
        inner_inverse<8>(x, y, ir, p);
    }
    for (unsigned len = 16; len < N; len <<= 1) {
        const unsigned d = len / 16;
        const unsigned blocks = N / (2 * len);
        for (unsigned blk = 0; blk < blocks; ++blk) {
            const unsigned k = blocks + blk;
            const __m256i z = _mm256_set1_epi16(ROOTS.inv[k]);
            const __m256i zq = _mm256_set1_epi16(ROOTS.inv_qinv[k]);
            for (unsigned j = blk * 2 * d; j < blk * 2 * d + d; ++j) {
                const __m256i a = v[j], b = v[j + d];
                v[j] = barrett(_mm256_add_epi16(a, b));
                v[j + d] = montmul(_mm256_sub_epi16(a, b), z, zq);
            }
        }
    }
}

// x * FINAL_SCALE / R, then to [0, q).
inline __m256i finish(__m256i x) {
    x = montmul(x, _mm256_set1_epi16(FINAL_SCALE));
    return _mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), _mm256_set1_epi16(QI)));
}

inline __m256i load16(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load8to16(const std::int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

void mul_mod_q(PolyU16& r, const Poly16& a, const PolyU16& b) {
    __m256i va[64], vb[64];
    for (unsigned j = 0; j < 64; ++j) {
        va[j] = load16(a.data() + 16 * j);
        vb[j] = load16(reinterpret_cast<const std::int16_t*>(b.data()) + 16 * j);
    }
    ntt(va);
    ntt(vb);
    for (unsigned j = 0; j < 64; ++j) va[j] = montmul(va[j], vb[j]);
    intt(va);
    for (unsigned j = 0; j < 64; ++j)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.data() + 16 * j), finish(va[j]));
}

bool complete_private(Poly8& G, const Poly8& f, const Poly8& g, const Poly8& F) {
    __m256i vf[64], vg[64], vF[64];
    for (unsigned j = 0; j < 64; ++j) {
        vf[j] = load8to16(f.data() + 16 * j);
        vg[j] = load8to16(g.data() + 16 * j);
        vF[j] = load8to16(F.data() + 16 * j);
    }
    ntt(vf);
    ntt(vg);
    ntt(vF);
    // G = g*F/f: 1/f as f^(q-2) in Montgomery form (q-2 = 0b10111111111111).
    __m256i zero = _mm256_setzero_si256();
    for (unsigned j = 0; j < 64; ++j) {
        zero = _mm256_or_si256(zero, _mm256_cmpeq_epi16(vf[j], _mm256_setzero_si256()));
        const __m256i x = montmul(vf[j], _mm256_set1_epi16(MONT_R2));
        __m256i y = montmul(x, x);
        for (int i = 11; i >= 0; --i) y = montmul(montmul(y, y), x);
        vg[j] = montmul(montmul(vg[j], vF[j]), y);
    }
    intt(vg);
    // Centred into (-q/2, q/2]; every coefficient must fit in [-127, 127].
    __m256i bad = zero;
    for (unsigned j = 0; j < 64; ++j) {
        __m256i w = finish(vg[j]);
        w = _mm256_sub_epi16(w, _mm256_and_si256(_mm256_cmpgt_epi16(w, _mm256_set1_epi16(QI / 2)), _mm256_set1_epi16(QI)));
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi16(w, _mm256_set1_epi16(127)));
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi16(_mm256_set1_epi16(-127), w));
        vg[j] = w;
    }
    for (unsigned j = 0; j < 32; ++j) {
        // Pack two registers of 16-bit values (all within [-128, 127] when the check passes) to bytes.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(vg[2 * j], vg[2 * j + 1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(G.data() + 32 * j), packed);
    }
    const bool ok = _mm256_testz_si256(bad, bad) != 0;
    pelun::wipe_object(vf);
    pelun::wipe_object(vg);
    pelun::wipe_object(vF);
    return ok;
}

}  // namespace pelun_crypto::falcon1024::avx2
