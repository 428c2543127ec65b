// The polynomial encodings with AVX2: eight coefficients of b bits make b bytes. Packing joins
// lane pairs and quadruples by shifts; unpacking gathers the three bytes holding each coefficient
// into its lane with one byte shuffle, then shifts and masks. The bytes are those of the portable
// encoders (little-endian bit order), and nothing branches on or indexes by the values.
#include <cstring>

#include "pelun-crypto/src/mldsa65/avx2_arith.hpp"
#include "pelun-crypto/src/mldsa65/avx2_kernels.hpp"

namespace pelun_crypto::mldsa65::avx2 {

namespace {

// Eight values below 2^BITS (BITS <= 16) to BITS bytes.
template <int BITS>
inline void pack8(std::uint8_t* out, __m256i v) {
    static_assert(BITS <= 16);
    // Lanes 2j and 2j+1 into the low 2 BITS bits of 64-bit lane j (the high lane's shift leaves
    // nothing of the low one, which is below 2^(32 - BITS)).
    __m256i u = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF)), _mm256_srli_epi64(v, 32 - BITS));
    // Then four values in the low 64 bits of each 128-bit half.
    u = _mm256_or_si256(u, _mm256_slli_epi64(_mm256_srli_si256(u, 8), 2 * BITS));
    const auto h0 = static_cast<std::uint64_t>(_mm256_extract_epi64(u, 0));
    const auto h1 = static_cast<std::uint64_t>(_mm256_extract_epi64(u, 2));
    const unsigned __int128 w = h0 | (static_cast<unsigned __int128>(h1) << (4 * BITS));
    std::memcpy(out, &w, BITS);
}

// Eight values below 2^20 to 20 bytes.
inline void pack8_20(std::uint8_t* out, __m256i v) {
    const __m256i u = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF)),
                                      _mm256_slli_epi64(_mm256_srli_epi64(v, 32), 20));
    // The five low bytes of each 64-bit lane, side by side at the start of each half.
    const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                                           0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
    alignas(32) std::uint8_t tmp[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), _mm256_shuffle_epi8(u, bytes));
    std::memcpy(out, tmp, 10);
    std::memcpy(out + 10, tmp + 16, 10);
}

// Per lane: the three bytes that hold value i (relative to the 16 bytes its half is loaded
// from) and the bit shift within them. For BITS <= 16 both halves hold bytes 0..15; for 20 bits
// the upper half holds bytes 8..23.
template <int BITS>
struct Gather {
    alignas(32) std::int8_t idx[32];
    alignas(32) std::int32_t shift[8];
    constexpr Gather() : idx{}, shift{} {
        for (int i = 0; i < 8; ++i) {
            const int bit = i * BITS, base = (BITS > 16 && i >= 4) ? 8 : 0;
            for (int b = 0; b < 3; ++b) idx[4 * i + b] = static_cast<std::int8_t>(bit / 8 - base + b);
            idx[4 * i + 3] = -1;
            shift[i] = bit % 8;
        }
    }
};
template <int BITS>
constexpr Gather<BITS> GATHER{};

// Bytes read per group of eight values.
template <int BITS>
constexpr int READ_BYTES = BITS > 16 ? 24 : 16;

// Eight BITS-bit values from p; READ_BYTES<BITS> bytes at p must be readable.
template <int BITS>
inline __m256i unpack8(const std::uint8_t* p) {
    __m256i d;
    if constexpr (BITS > 16) {
        d = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 8), reinterpret_cast<const __m128i*>(p));
    } else {
        d = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    d = _mm256_shuffle_epi8(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(GATHER<BITS>.idx)));
    d = _mm256_srlv_epi32(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(GATHER<BITS>.shift)));
    return _mm256_and_si256(d, _mm256_set1_epi32((1 << BITS) - 1));
}

// Calls f(i, values i..i+7) for the N values encoded at `in` (N * BITS / 8 bytes, no more read):
// the groups whose read would pass the end are copied out first.
template <int BITS, class F>
inline void unpack_poly(const std::uint8_t* in, F f) {
    constexpr int TOTAL = N * BITS / 8;
    constexpr int DIRECT = (TOTAL - READ_BYTES<BITS>) / BITS + 1;  // groups readable in place
    for (int g = 0; g < DIRECT; ++g) f(8 * g, unpack8<BITS>(in + g * BITS));
    for (int g = DIRECT; g < N / 8; ++g) {
        std::uint8_t tmp[32] = {};
        std::memcpy(tmp, in + g * BITS, BITS);
        f(8 * g, unpack8<BITS>(tmp));
    }
}

}  // namespace

void pack_t1(std::uint8_t* out, const Poly& t1) {
    for (int i = 0; i < N; i += 8) pack8<10>(out + i * 10 / 8, load(t1.c + i));
}

void unpack_t1(Poly& t1, const std::uint8_t* in) {
    unpack_poly<10>(in, [&](int i, __m256i v) { store(t1.c + i, v); });
}

void pack_eta(std::uint8_t* out, const Poly& s) {
    const __m256i eta = _mm256_set1_epi32(ETA);
    for (int i = 0; i < N; i += 8) pack8<4>(out + i / 2, _mm256_sub_epi32(eta, load(s.c + i)));
}

std::uint32_t unpack_eta(Poly& s, const std::uint8_t* in) {
    const __m256i eta = _mm256_set1_epi32(ETA), two_eta = _mm256_set1_epi32(2 * ETA);
    __m256i bad = _mm256_setzero_si256();  // sign bit set where a nibble exceeds 2 eta
    unpack_poly<4>(in, [&](int i, __m256i v) {
        bad = _mm256_or_si256(bad, _mm256_sub_epi32(two_eta, v));
        store(s.c + i, _mm256_sub_epi32(eta, v));
    });
    const auto m = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(bad)));
    return (0u - m) & 0x80000000u;
}

void pack_t0(std::uint8_t* out, const Poly& t0) {
    const __m256i half = _mm256_set1_epi32(1 << (D - 1));
    for (int i = 0; i < N; i += 8) pack8<13>(out + i * 13 / 8, _mm256_sub_epi32(half, load(t0.c + i)));
}

void unpack_t0(Poly& t0, const std::uint8_t* in) {
    const __m256i half = _mm256_set1_epi32(1 << (D - 1));
    unpack_poly<13>(in, [&](int i, __m256i v) { store(t0.c + i, _mm256_sub_epi32(half, v)); });
}

void pack_z(std::uint8_t* out, const Poly& z) {
    const __m256i g1 = _mm256_set1_epi32(GAMMA1);
    for (int i = 0; i < N; i += 8) pack8_20(out + i * 20 / 8, _mm256_sub_epi32(g1, load(z.c + i)));
}

void unpack_z(Poly& z, const std::uint8_t* in) {
    const __m256i g1 = _mm256_set1_epi32(GAMMA1);
    unpack_poly<20>(in, [&](int i, __m256i v) { store(z.c + i, _mm256_sub_epi32(g1, v)); });
}

void pack_w1(std::uint8_t* out, const Poly& w1) {
    for (int i = 0; i < N; i += 8) pack8<4>(out + i / 2, load(w1.c + i));
}

}  // namespace pelun_crypto::mldsa65::avx2
