// Four Keccak-f[1600] permutations at once, one state per 64-bit lane of each AVX2 register.
#include "pelun-crypto/src/mldsa65/keccak4x_avx2.hpp"

#include "pelun-crypto/src/keccak.hpp"

namespace pelun_crypto::mldsa65::avx2 {

namespace {

// The vector shifts share few execution ports: rotations by whole bytes are byte shuffles, and
// the left shift of a rotation by one is an addition.
template <int N>
inline __m256i rol(__m256i x) {
    // _mm256_shuffle_epi8 moves bytes only within each 128-bit half, so the 16-byte pattern is
    // given twice. Each half holds two 64-bit lanes, and each lane is rotated on its own.
    if constexpr (N == 8) {
        return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                       7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (N == 56) {
        return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                       1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else if constexpr (N == 1) {
        // Adding x to itself equals a left shift by one in each 64-bit lane, because the carry out
        // of bit 63 is dropped. The right shift by 63 brings the top bit round to bit 0.
        return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
    } else {
        // In the general case the rotation takes two shifts and an OR. N is a template argument,
        // so both shift counts are immediates.
        return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
    }
}
// Lets the round macro write rol(value, count). The count must be a constant expression because it
// becomes the template argument.
#define rol(x, n) rol<n>(x)
// The first four operands are combined as two independent pairs, so the chain of dependent XORs is
// three deep rather than four.
#define XOR5(a, b, c, d, e) \
    _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e)

}  // namespace

// One round reads the lanes of A and writes those of E, row by row: rho and pi are folded into
// the reads of each output row, and the column parities of the next round are summed as its lanes
// are written. Two rounds per iteration swap the roles of A and E without copies.
#define PELUN_KECCAK4X_ROUND(A, E, rc) \
    do { \
        const __m256i D0 = _mm256_xor_si256(C4, rol(C1, 1)), D1 = _mm256_xor_si256(C0, rol(C2, 1)); \
        const __m256i D2 = _mm256_xor_si256(C1, rol(C3, 1)), D3 = _mm256_xor_si256(C2, rol(C4, 1)); \
        const __m256i D4 = _mm256_xor_si256(C3, rol(C0, 1)); \
        __m256i B0, B1, B2, B3, B4; \
        B0 = _mm256_xor_si256(A[0], D0); \
        B1 = rol(_mm256_xor_si256(A[6], D1), 44); \
        B2 = rol(_mm256_xor_si256(A[12], D2), 43); \
        B3 = rol(_mm256_xor_si256(A[18], D3), 21); \
        B4 = rol(_mm256_xor_si256(A[24], D4), 14); \
        E[0] = _mm256_xor_si256(_mm256_xor_si256(B0, _mm256_andnot_si256(B1, B2)), rc); \
        E[1] = _mm256_xor_si256(B1, _mm256_andnot_si256(B2, B3)); \
        E[2] = _mm256_xor_si256(B2, _mm256_andnot_si256(B3, B4)); \
        E[3] = _mm256_xor_si256(B3, _mm256_andnot_si256(B4, B0)); \
        E[4] = _mm256_xor_si256(B4, _mm256_andnot_si256(B0, B1)); \
        C0 = E[0]; \
        C1 = E[1]; \
        C2 = E[2]; \
        C3 = E[3]; \
        C4 = E[4]; \
        B0 = rol(_mm256_xor_si256(A[3], D3), 28); \
        B1 = rol(_mm256_xor_si256(A[9], D4), 20); \
        B2 = rol(_mm256_xor_si256(A[10], D0), 3); \
        B3 = rol(_mm256_xor_si256(A[16], D1), 45); \
        B4 = rol(_mm256_xor_si256(A[22], D2), 61); \
        E[5] = _mm256_xor_si256(B0, _mm256_andnot_si256(B1, B2)); \
        E[6] = _mm256_xor_si256(B1, _mm256_andnot_si256(B2, B3)); \
        E[7] = _mm256_xor_si256(B2, _mm256_andnot_si256(B3, B4)); \
        E[8] = _mm256_xor_si256(B3, _mm256_andnot_si256(B4, B0)); \
        E[9] = _mm256_xor_si256(B4, _mm256_andnot_si256(B0, B1)); \
        C0 = _mm256_xor_si256(C0, E[5]); \
        C1 = _mm256_xor_si256(C1, E[6]); \
        C2 = _mm256_xor_si256(C2, E[7]); \
        C3 = _mm256_xor_si256(C3, E[8]); \
        C4 = _mm256_xor_si256(C4, E[9]); \
        B0 = rol(_mm256_xor_si256(A[1], D1), 1); \
        B1 = rol(_mm256_xor_si256(A[7], D2), 6); \
        B2 = rol(_mm256_xor_si256(A[13], D3), 25); \
        B3 = rol(_mm256_xor_si256(A[19], D4), 8); \
        B4 = rol(_mm256_xor_si256(A[20], D0), 18); \
        E[10] = _mm256_xor_si256(B0, _mm256_andnot_si256(B1, B2)); \
        E[11] = _mm256_xor_si256(B1, _mm256_andnot_si256(B2, B3)); \
        E[12] = _mm256_xor_si256(B2, _mm256_andnot_si256(B3, B4)); \
        E[13] = _mm256_xor_si256(B3, _mm256_andnot_si256(B4, B0)); \
        E[14] = _mm256_xor_si256(B4, _mm256_andnot_si256(B0, B1)); \
        C0 = _mm256_xor_si256(C0, E[10]); \
        C1 = _mm256_xor_si256(C1, E[11]); \
        C2 = _mm256_xor_si256(C2, E[12]); \
        C3 = _mm256_xor_si256(C3, E[13]); \
        C4 = _mm256_xor_si256(C4, E[14]); \
        B0 = rol(_mm256_xor_si256(A[4], D4), 27); \
        B1 = rol(_mm256_xor_si256(A[5], D0), 36); \
        B2 = rol(_mm256_xor_si256(A[11], D1), 10); \
        B3 = rol(_mm256_xor_si256(A[17], D2), 15); \
        B4 = rol(_mm256_xor_si256(A[23], D3), 56); \
        E[15] = _mm256_xor_si256(B0, _mm256_andnot_si256(B1, B2)); \
        E[16] = _mm256_xor_si256(B1, _mm256_andnot_si256(B2, B3)); \
        E[17] = _mm256_xor_si256(B2, _mm256_andnot_si256(B3, B4)); \
        E[18] = _mm256_xor_si256(B3, _mm256_andnot_si256(B4, B0)); \
        E[19] = _mm256_xor_si256(B4, _mm256_andnot_si256(B0, B1)); \
        C0 = _mm256_xor_si256(C0, E[15]); \
        C1 = _mm256_xor_si256(C1, E[16]); \
        C2 = _mm256_xor_si256(C2, E[17]); \
        C3 = _mm256_xor_si256(C3, E[18]); \
        C4 = _mm256_xor_si256(C4, E[19]); \
        B0 = rol(_mm256_xor_si256(A[2], D2), 62); \
        B1 = rol(_mm256_xor_si256(A[8], D3), 55); \
        B2 = rol(_mm256_xor_si256(A[14], D4), 39); \
        B3 = rol(_mm256_xor_si256(A[15], D0), 41); \
        B4 = rol(_mm256_xor_si256(A[21], D1), 2); \
        E[20] = _mm256_xor_si256(B0, _mm256_andnot_si256(B1, B2)); \
        E[21] = _mm256_xor_si256(B1, _mm256_andnot_si256(B2, B3)); \
        E[22] = _mm256_xor_si256(B2, _mm256_andnot_si256(B3, B4)); \
        E[23] = _mm256_xor_si256(B3, _mm256_andnot_si256(B4, B0)); \
        E[24] = _mm256_xor_si256(B4, _mm256_andnot_si256(B0, B1)); \
        C0 = _mm256_xor_si256(C0, E[20]); \
        C1 = _mm256_xor_si256(C1, E[21]); \
        C2 = _mm256_xor_si256(C2, E[22]); \
        C3 = _mm256_xor_si256(C3, E[23]); \
        C4 = _mm256_xor_si256(C4, E[24]); \
    } while (0)

// s holds 25 registers indexed x + 5y, and register j carries lane j of each of the four states.
// All 24 rounds are applied in place. Because s is accessed as __m256i objects, it must meet their
// 32-byte alignment.
void keccak_f1600_x4(__m256i s[25]) {
    // Scratch state for the odd rounds. Every lane is written before it is read, and nothing in it
    // is copied back to s.
    alignas(32) __m256i e[25];
    // Column parities for the first round only: C_x is the XOR of lanes x, x+5, x+10, x+15 and
    // x+20. After that, each round macro rebuilds C0..C4 from the lanes it writes, so the next
    // theta step has them without re-reading the state.
    __m256i C0 = XOR5(s[0], s[5], s[10], s[15], s[20]);
    __m256i C1 = XOR5(s[1], s[6], s[11], s[16], s[21]);
    __m256i C2 = XOR5(s[2], s[7], s[12], s[17], s[22]);
    __m256i C3 = XOR5(s[3], s[8], s[13], s[18], s[23]);
    __m256i C4 = XOR5(s[4], s[9], s[14], s[19], s[24]);
    // Rounds go in pairs: the even round reads s and writes e, and the odd round reads e and
    // writes s. After 24 rounds, in 12 iterations, the result is back in s. This depends on the
    // round count being even.
    for (int round = 0; round < 24; round += 2) {
        // All four states use the same round constant, so it is broadcast to every 64-bit lane.
        // The cast hands the unsigned constant's bits to the intrinsic's signed parameter.
        PELUN_KECCAK4X_ROUND(s, e, _mm256_set1_epi64x(static_cast<long long>(KECCAK_ROUND_CONSTANTS[round])));
        // The odd round swaps the roles of the two arrays, and its theta step uses the parities
        // left by the even round.
        PELUN_KECCAK4X_ROUND(e, s, _mm256_set1_epi64x(static_cast<long long>(KECCAK_ROUND_CONSTANTS[round + 1])));
    }
}

#undef PELUN_KECCAK4X_ROUND
#undef rol
#undef XOR5

}  // namespace pelun_crypto::mldsa65::avx2
