// The signing sampler: a ChaCha20-based generator seeded from SHAKE256, the base half-Gaussian
// sampler (BaseSampler), BerExp with ApproxExp, and SamplerZ, as the Falcon specification defines
// them, with the generator's byte layout that the known-answer vectors rely on. The AVX2 forms are
// in sampler_avx2.cpp; this file holds the portable ones and the dispatch.
#include <cstring>

#include "pelun-crypto/src/ct.hpp"
#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024 {

// 56 bytes from the SHAKE256 stream: 48 bytes of key material (words 4..15 of the ChaCha20 input,
// the last two of them XORed with the block counter) and the initial 64-bit counter.
void Prng::init(Shake256& src) {
    src.squeeze(state, sizeof state);
    refill();
}

void Prng::refill() {
    backend().prng_refill(buf, state);
    ptr = 0;
}

int sampler_z(SamplerContext& sc, double mu, double isigma) { return backend().sampler_z(sc, mu, isigma); }

namespace portable {

namespace {

constexpr std::uint32_t CHACHA_CONST[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter(std::uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

#include "pelun-crypto/src/falcon1024/sampler_impl.hpp"

// BaseSampler: a 72-bit uniform value compared against the whole table, in constant time.
int base_sampler(Prng& p) {
    std::uint64_t lo = p.next_u64();
    std::uint32_t hi = p.next_u8();
    std::uint32_t v0 = static_cast<std::uint32_t>(lo) & 0xFFFFFF;
    std::uint32_t v1 = static_cast<std::uint32_t>(lo >> 24) & 0xFFFFFF;
    std::uint32_t v2 = static_cast<std::uint32_t>(lo >> 48) | (hi << 16);
    int z = 0;
    for (const auto& r : RCDT) {
        std::uint32_t cc = (v0 - r[2]) >> 31;
        cc = (v1 - r[1] - cc) >> 31;
        cc = (v2 - r[0] - cc) >> 31;
        z += static_cast<int>(cc);
    }
    return z;
}

}  // namespace

// Eight ChaCha20 blocks per refill. Output word v of block u lands at byte 4*u + 32*v: the words of
// the eight blocks are interleaved, as an eight-way parallel implementation would store them.
void prng_refill(std::uint8_t buf[512], std::uint8_t state[56]) {
    std::uint32_t key[12];
    for (int i = 0; i < 12; ++i) key[i] = pelun::le32(state + 4 * i);
    std::uint64_t cc = pelun::le64(state + 48);
    for (unsigned u = 0; u < 8; ++u) {
        std::uint32_t s[16];
        std::memcpy(s, CHACHA_CONST, sizeof CHACHA_CONST);
        std::memcpy(s + 4, key, sizeof key);
        s[14] ^= static_cast<std::uint32_t>(cc);
        s[15] ^= static_cast<std::uint32_t>(cc >> 32);
        std::uint32_t x[16];
        std::memcpy(x, s, sizeof s);
        for (int r = 0; r < 10; ++r) {
            quarter(x, 0, 4, 8, 12);
            quarter(x, 1, 5, 9, 13);
            quarter(x, 2, 6, 10, 14);
            quarter(x, 3, 7, 11, 15);
            quarter(x, 0, 5, 10, 15);
            quarter(x, 1, 6, 11, 12);
            quarter(x, 2, 7, 8, 13);
            quarter(x, 3, 4, 9, 14);
        }
        for (unsigned v = 0; v < 16; ++v) {
            std::uint32_t w = x[v] + s[v];
            std::uint8_t* o = buf + 4 * u + 32 * v;
            o[0] = static_cast<std::uint8_t>(w);
            o[1] = static_cast<std::uint8_t>(w >> 8);
            o[2] = static_cast<std::uint8_t>(w >> 16);
            o[3] = static_cast<std::uint8_t>(w >> 24);
        }
        // The counter comes from the seed: kept out of the optimiser's sight, it cannot become
        // this loop's induction variable (and its exit test a branch on a secret).
        cc = ct::value_barrier(cc + 1);
        pelun::wipe_object(s);
        pelun::wipe_object(x);
    }
    for (int i = 0; i < 8; ++i) state[48 + i] = static_cast<std::uint8_t>(cc >> (8 * i));
    pelun::wipe_object(key);
}

int sampler_z(SamplerContext& sc, double mu, double isigma) { return sampler_z_with(sc, mu, isigma, base_sampler); }

}  // namespace portable

}  // namespace pelun_crypto::falcon1024
