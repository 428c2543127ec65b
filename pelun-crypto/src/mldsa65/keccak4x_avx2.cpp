// Four Keccak-f[1600] permutations at once, one state per 64-bit lane of each AVX2 register.
#include "pelun-crypto/src/mldsa65/keccak4x_avx2.hpp"

#include "pelun-crypto/src/keccak.hpp"

namespace pelun_crypto::mldsa65::avx2 {

namespace {

template <int N>
inline __m256i rol(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
}
#define rol(x, n) rol<n>(x)
#define XOR5(a, b, c, d, e) \
    _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e)

}  // namespace

void keccak_f1600_x4(__m256i s[25]) {
    __m256i a00 = s[0];
    __m256i a01 = s[1];
    __m256i a02 = s[2];
    __m256i a03 = s[3];
    __m256i a04 = s[4];
    __m256i a05 = s[5];
    __m256i a06 = s[6];
    __m256i a07 = s[7];
    __m256i a08 = s[8];
    __m256i a09 = s[9];
    __m256i a10 = s[10];
    __m256i a11 = s[11];
    __m256i a12 = s[12];
    __m256i a13 = s[13];
    __m256i a14 = s[14];
    __m256i a15 = s[15];
    __m256i a16 = s[16];
    __m256i a17 = s[17];
    __m256i a18 = s[18];
    __m256i a19 = s[19];
    __m256i a20 = s[20];
    __m256i a21 = s[21];
    __m256i a22 = s[22];
    __m256i a23 = s[23];
    __m256i a24 = s[24];
    for (int round = 0; round < 24; ++round) {
        const __m256i c0 = XOR5(a00, a05, a10, a15, a20);
        const __m256i c1 = XOR5(a01, a06, a11, a16, a21);
        const __m256i c2 = XOR5(a02, a07, a12, a17, a22);
        const __m256i c3 = XOR5(a03, a08, a13, a18, a23);
        const __m256i c4 = XOR5(a04, a09, a14, a19, a24);
        const __m256i d0 = _mm256_xor_si256(c4, rol(c1, 1));
        const __m256i d1 = _mm256_xor_si256(c0, rol(c2, 1));
        const __m256i d2 = _mm256_xor_si256(c1, rol(c3, 1));
        const __m256i d3 = _mm256_xor_si256(c2, rol(c4, 1));
        const __m256i d4 = _mm256_xor_si256(c3, rol(c0, 1));
        const __m256i b00 = _mm256_xor_si256(a00, d0);
        const __m256i b16 = rol(_mm256_xor_si256(a05, d0), 36);
        const __m256i b07 = rol(_mm256_xor_si256(a10, d0), 3);
        const __m256i b23 = rol(_mm256_xor_si256(a15, d0), 41);
        const __m256i b14 = rol(_mm256_xor_si256(a20, d0), 18);
        const __m256i b10 = rol(_mm256_xor_si256(a01, d1), 1);
        const __m256i b01 = rol(_mm256_xor_si256(a06, d1), 44);
        const __m256i b17 = rol(_mm256_xor_si256(a11, d1), 10);
        const __m256i b08 = rol(_mm256_xor_si256(a16, d1), 45);
        const __m256i b24 = rol(_mm256_xor_si256(a21, d1), 2);
        const __m256i b20 = rol(_mm256_xor_si256(a02, d2), 62);
        const __m256i b11 = rol(_mm256_xor_si256(a07, d2), 6);
        const __m256i b02 = rol(_mm256_xor_si256(a12, d2), 43);
        const __m256i b18 = rol(_mm256_xor_si256(a17, d2), 15);
        const __m256i b09 = rol(_mm256_xor_si256(a22, d2), 61);
        const __m256i b05 = rol(_mm256_xor_si256(a03, d3), 28);
        const __m256i b21 = rol(_mm256_xor_si256(a08, d3), 55);
        const __m256i b12 = rol(_mm256_xor_si256(a13, d3), 25);
        const __m256i b03 = rol(_mm256_xor_si256(a18, d3), 21);
        const __m256i b19 = rol(_mm256_xor_si256(a23, d3), 56);
        const __m256i b15 = rol(_mm256_xor_si256(a04, d4), 27);
        const __m256i b06 = rol(_mm256_xor_si256(a09, d4), 20);
        const __m256i b22 = rol(_mm256_xor_si256(a14, d4), 39);
        const __m256i b13 = rol(_mm256_xor_si256(a19, d4), 8);
        const __m256i b04 = rol(_mm256_xor_si256(a24, d4), 14);
        a00 = _mm256_xor_si256(b00, _mm256_andnot_si256(b01, b02));
        a01 = _mm256_xor_si256(b01, _mm256_andnot_si256(b02, b03));
        a02 = _mm256_xor_si256(b02, _mm256_andnot_si256(b03, b04));
        a03 = _mm256_xor_si256(b03, _mm256_andnot_si256(b04, b00));
        a04 = _mm256_xor_si256(b04, _mm256_andnot_si256(b00, b01));
        a05 = _mm256_xor_si256(b05, _mm256_andnot_si256(b06, b07));
        a06 = _mm256_xor_si256(b06, _mm256_andnot_si256(b07, b08));
        a07 = _mm256_xor_si256(b07, _mm256_andnot_si256(b08, b09));
        a08 = _mm256_xor_si256(b08, _mm256_andnot_si256(b09, b05));
        a09 = _mm256_xor_si256(b09, _mm256_andnot_si256(b05, b06));
        a10 = _mm256_xor_si256(b10, _mm256_andnot_si256(b11, b12));
        a11 = _mm256_xor_si256(b11, _mm256_andnot_si256(b12, b13));
        a12 = _mm256_xor_si256(b12, _mm256_andnot_si256(b13, b14));
        a13 = _mm256_xor_si256(b13, _mm256_andnot_si256(b14, b10));
        a14 = _mm256_xor_si256(b14, _mm256_andnot_si256(b10, b11));
        a15 = _mm256_xor_si256(b15, _mm256_andnot_si256(b16, b17));
        a16 = _mm256_xor_si256(b16, _mm256_andnot_si256(b17, b18));
        a17 = _mm256_xor_si256(b17, _mm256_andnot_si256(b18, b19));
        a18 = _mm256_xor_si256(b18, _mm256_andnot_si256(b19, b15));
        a19 = _mm256_xor_si256(b19, _mm256_andnot_si256(b15, b16));
        a20 = _mm256_xor_si256(b20, _mm256_andnot_si256(b21, b22));
        a21 = _mm256_xor_si256(b21, _mm256_andnot_si256(b22, b23));
        a22 = _mm256_xor_si256(b22, _mm256_andnot_si256(b23, b24));
        a23 = _mm256_xor_si256(b23, _mm256_andnot_si256(b24, b20));
        a24 = _mm256_xor_si256(b24, _mm256_andnot_si256(b20, b21));
        a00 = _mm256_xor_si256(a00, _mm256_set1_epi64x(static_cast<long long>(KECCAK_ROUND_CONSTANTS[round])));
    }
    s[0] = a00;
    s[1] = a01;
    s[2] = a02;
    s[3] = a03;
    s[4] = a04;
    s[5] = a05;
    s[6] = a06;
    s[7] = a07;
    s[8] = a08;
    s[9] = a09;
    s[10] = a10;
    s[11] = a11;
    s[12] = a12;
    s[13] = a13;
    s[14] = a14;
    s[15] = a15;
    s[16] = a16;
    s[17] = a17;
    s[18] = a18;
    s[19] = a19;
    s[20] = a20;
    s[21] = a21;
    s[22] = a22;
    s[23] = a23;
    s[24] = a24;
}

#undef rol
#undef XOR5

}  // namespace pelun_crypto::mldsa65::avx2
