// AVX2 forms of the sampler's generator and base sampler. The eight ChaCha20 blocks of a refill run
// in the eight 32-bit lanes of each register, so word v of all eight blocks is one register and
// lands, as the generator's layout has it, at byte 32*v of the buffer. The base sampler compares
// the 72-bit draw against all 18 table entries at once (three registers of eight entries, padded
// with zeros, which never count) and counts the borrows from their sign bits.
#include <immintrin.h>

#include <cstring>

#include "pelun-crypto/src/ct.hpp"
#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024::avx2 {

namespace {

#include "pelun-crypto/src/falcon1024/sampler_impl.hpp"

inline __m256i rotl16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                   7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m256i rotl8(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7,
                                                   4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
template <int N>
inline __m256i rotl(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

inline void quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = _mm256_add_epi32(a, b); d = rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b); d = rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl<7>(_mm256_xor_si256(b, c));
}

// The table by limb, entry k in lane k % 8 of register k / 8.
struct alignas(32) RcdtLimbs {
    std::uint32_t hi[24], mid[24], lo[24];
    constexpr RcdtLimbs() : hi(), mid(), lo() {
        for (int k = 0; k < 18; ++k) {
            hi[k] = RCDT[k][0];
            mid[k] = RCDT[k][1];
            lo[k] = RCDT[k][2];
        }
    }
};
constexpr RcdtLimbs RCDT_LIMBS{};

int base_sampler(Prng& p) {
    const std::uint64_t lo = p.next_u64();
    const std::uint32_t hi = p.next_u8();
    const __m256i v0 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(lo) & 0xFFFFFF));
    const __m256i v1 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(lo >> 24) & 0xFFFFFF));
    const __m256i v2 = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(lo >> 48) | (hi << 16)));
    std::uint32_t mask = 0;
    for (int k = 0; k < 3; ++k) {
        const auto* t0 = reinterpret_cast<const __m256i*>(RCDT_LIMBS.lo) + k;
        const auto* t1 = reinterpret_cast<const __m256i*>(RCDT_LIMBS.mid) + k;
        const auto* t2 = reinterpret_cast<const __m256i*>(RCDT_LIMBS.hi) + k;
        // Borrows as 0 / -1: the limbs are below 2^24, so each difference's sign is its borrow.
        __m256i cc = _mm256_srai_epi32(_mm256_sub_epi32(v0, _mm256_load_si256(t0)), 31);
        cc = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(v1, _mm256_load_si256(t1)), cc), 31);
        cc = _mm256_add_epi32(_mm256_sub_epi32(v2, _mm256_load_si256(t2)), cc);
        mask |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(cc))) << (8 * k);
    }
    return __builtin_popcount(mask);
}

}  // namespace

void prng_refill(std::uint8_t buf[512], std::uint8_t state[56]) {
    constexpr std::uint32_t CHACHA_CONST[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    const std::uint64_t cc = pelun::le64(state + 48);
    alignas(32) std::uint32_t ctr_lo[8], ctr_hi[8];
    for (unsigned u = 0; u < 8; ++u) {
        const std::uint64_t c = cc + u;
        ctr_lo[u] = static_cast<std::uint32_t>(c);
        ctr_hi[u] = static_cast<std::uint32_t>(c >> 32);
    }
    __m256i s[16], x[16];
    for (int i = 0; i < 4; ++i) s[i] = _mm256_set1_epi32(static_cast<int>(CHACHA_CONST[i]));
    for (int i = 0; i < 12; ++i) s[4 + i] = _mm256_set1_epi32(static_cast<int>(pelun::le32(state + 4 * i)));
    s[14] = _mm256_xor_si256(s[14], _mm256_load_si256(reinterpret_cast<const __m256i*>(ctr_lo)));
    s[15] = _mm256_xor_si256(s[15], _mm256_load_si256(reinterpret_cast<const __m256i*>(ctr_hi)));
    for (int i = 0; i < 16; ++i) x[i] = s[i];
    for (int r = 0; r < 10; ++r) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    for (int v = 0; v < 16; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + 32 * v), _mm256_add_epi32(x[v], s[v]));
    const std::uint64_t next = cc + 8;
    for (int i = 0; i < 8; ++i) state[48 + i] = static_cast<std::uint8_t>(next >> (8 * i));
    pelun::wipe_object(s);
    pelun::wipe_object(x);
    pelun::wipe_object(ctr_lo);
    pelun::wipe_object(ctr_hi);
}

int sampler_z(SamplerContext& sc, double mu, double isigma) { return sampler_z_with(sc, mu, isigma, base_sampler); }

}  // namespace pelun_crypto::falcon1024::avx2
