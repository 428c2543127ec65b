// The per-coefficient steps of key generation, signing and verification, eight coefficients per
// register. Every lane computes what the portable code computes; checks are collected as lane
// masks and folded into one word at the end, without branches on the data.
#include "pelun-crypto/src/mldsa65/avx2_arith.hpp"
#include "pelun-crypto/src/mldsa65/avx2_kernels.hpp"

namespace pelun_crypto::mldsa65::avx2 {

namespace {

inline __m256i caddq(__m256i a) {
    return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(Q)));
}

// Decompose for a in [0, q): r1 before the wrap, in [0, 16] (16 only when a - r0 = q - 1).
// (a + 127) >> 7 fits 16 bits, so floor(((a + 127) >> 7) * 1025 / 2^22 + 1/2) is a 16-bit high
// product followed by a rounding one; equal to floor((a + gamma2 - 1) / (2 gamma2)) on [0, q).
inline __m256i highbits_unwrapped(__m256i a) {
    __m256i t = _mm256_srli_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(127)), 7);
    t = _mm256_mulhi_epu16(t, _mm256_set1_epi32(1025));
    return _mm256_mulhrs_epi16(t, _mm256_set1_epi32(512));
}

// r1 = HighBits(a) and r0 = LowBits(a) for a in [0, q), as decompose() in poly.hpp.
inline __m256i decompose(__m256i& r0, __m256i a) {
    const __m256i r1 = highbits_unwrapped(a);
    const __m256i wrap = _mm256_cmpgt_epi32(r1, _mm256_set1_epi32(15));  // all-ones iff r1 == 16
    r0 = _mm256_add_epi32(_mm256_sub_epi32(a, _mm256_mullo_epi32(r1, _mm256_set1_epi32(2 * GAMMA2))), wrap);
    return _mm256_andnot_si256(wrap, r1);
}

inline __m256i high(__m256i a) {
    return _mm256_and_si256(highbits_unwrapped(a), _mm256_set1_epi32(15));
}

// All-ones lanes where |a| >= bound.
inline __m256i exceeds(__m256i a, std::int32_t bound) {
    return _mm256_cmpgt_epi32(_mm256_abs_epi32(a), _mm256_set1_epi32(bound - 1));
}

// All-ones when some lane of acc is all-ones, else zero.
inline std::uint32_t any_lane(__m256i acc) {
    const auto m = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(acc)));
    return 0u - ((0u - m) >> 31);
}

}  // namespace

void power2round(Poly& t1, Poly& t0, const Poly& t, const Poly& s2) {
    const __m256i round = _mm256_set1_epi32((1 << (D - 1)) - 1);
    for (int i = 0; i < N; i += 8) {
        const __m256i a = caddq(reduce32(_mm256_add_epi32(load(t.c + i), load(s2.c + i))));
        const __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, round), D);
        store(t1.c + i, a1);
        store(t0.c + i, _mm256_sub_epi32(a, _mm256_slli_epi32(a1, D)));
    }
}

void highbits(Poly& w1, Poly& w) {
    for (int i = 0; i < N; i += 8) {
        const __m256i a = caddq(load(w.c + i));
        store(w.c + i, a);
        store(w1.c + i, high(a));
    }
}

std::uint32_t add_check_norm(Poly& z, const Poly& y, std::int32_t bound) {
    __m256i bad = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) {
        const __m256i v = reduce32(_mm256_add_epi32(load(z.c + i), load(y.c + i)));
        store(z.c + i, v);
        bad = _mm256_or_si256(bad, exceeds(v, bound));
    }
    return any_lane(bad);
}

std::uint32_t sub_check_lowbits(Poly& r, const Poly& w, const Poly& cs2) {
    __m256i bad = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) {
        const __m256i v = caddq(reduce32(_mm256_sub_epi32(load(w.c + i), load(cs2.c + i))));
        store(r.c + i, v);
        __m256i r0;
        decompose(r0, v);
        bad = _mm256_or_si256(bad, exceeds(r0, GAMMA2 - BETA));
    }
    return any_lane(bad);
}

std::uint32_t make_hint(Poly& h, const Poly& r, const Poly& ct0, std::uint32_t& ones) {
    const __m256i one = _mm256_set1_epi32(1);
    __m256i bad = _mm256_setzero_si256(), count = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) {
        const __m256i c = reduce32(load(ct0.c + i));
        bad = _mm256_or_si256(bad, exceeds(c, GAMMA2));
        const __m256i rv = load(r.c + i);
        const __m256i rc = caddq(reduce32(_mm256_add_epi32(rv, c)));
        const __m256i bit = _mm256_andnot_si256(_mm256_cmpeq_epi32(high(rc), high(rv)), one);
        store(h.c + i, bit);
        count = _mm256_add_epi32(count, bit);
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    ones += static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
    return any_lane(bad);
}

std::uint32_t check_norm(const Poly& a, std::int32_t bound) {
    __m256i bad = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) bad = _mm256_or_si256(bad, exceeds(load(a.c + i), bound));
    return any_lane(bad);
}

void sub_reduce(Poly& a, const Poly& b) {
    for (int i = 0; i < N; i += 8) store(a.c + i, reduce32(_mm256_sub_epi32(load(a.c + i), load(b.c + i))));
}

void shift_d(Poly& a) {
    for (int i = 0; i < N; i += 8) store(a.c + i, _mm256_slli_epi32(load(a.c + i), D));
}

void use_hint(Poly& w1, const Poly& w, const Poly& h) {
    const __m256i two = _mm256_set1_epi32(2), one = _mm256_set1_epi32(1), fifteen = _mm256_set1_epi32(15);
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) {
        __m256i a0;
        const __m256i a1 = decompose(a0, caddq(load(w.c + i)));
        // +1 where a0 > 0, else -1; only where the hint is set.
        const __m256i step = _mm256_sub_epi32(_mm256_and_si256(_mm256_cmpgt_epi32(a0, zero), two), one);
        const __m256i no_hint = _mm256_cmpeq_epi32(load(h.c + i), zero);
        store(w1.c + i, _mm256_and_si256(_mm256_add_epi32(a1, _mm256_andnot_si256(no_hint, step)), fifteen));
    }
}

}  // namespace pelun_crypto::mldsa65::avx2
