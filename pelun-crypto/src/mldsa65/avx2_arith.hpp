// AVX2 helpers shared by the *_avx2.cpp files (compiled with -mavx2 only; never include elsewhere).
#pragma once
#include <immintrin.h>

#include "pelun-crypto/src/mldsa65/poly.hpp"

namespace pelun_crypto::mldsa65::avx2 {

// Eight lanes of montgomery_reduce(int64(a) * b), bit for bit the scalar result.
static inline __m256i montmul(__m256i a, __m256i b) {
    const __m256i qinv = _mm256_set1_epi32(QINV);
    const __m256i q = _mm256_set1_epi32(Q);
    __m256i p_even = _mm256_mul_epi32(a, b);
    __m256i p_odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    __m256i t_even = _mm256_mul_epi32(p_even, qinv);
    __m256i t_odd = _mm256_mul_epi32(p_odd, qinv);
    __m256i r_even = _mm256_sub_epi64(p_even, _mm256_mul_epi32(t_even, q));
    __m256i r_odd = _mm256_sub_epi64(p_odd, _mm256_mul_epi32(t_odd, q));
    return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xAA);
}

// Eight lanes of reduce32.
static inline __m256i reduce32(__m256i a) {
    const __m256i q = _mm256_set1_epi32(Q);
    __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
    return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, q));
}

static inline __m256i load(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
static inline void store(std::int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace pelun_crypto::mldsa65::avx2
