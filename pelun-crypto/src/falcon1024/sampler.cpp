// The signing sampler: a ChaCha20-based generator seeded from SHAKE256, the base half-Gaussian
// sampler (BaseSampler), BerExp with ApproxExp, and SamplerZ, as the Falcon specification defines
// them, with the generator's byte layout that the known-answer vectors rely on.
#include <cstring>

#include "pelun-crypto/src/ct.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024 {

namespace {

constexpr std::uint32_t CHACHA_CONST[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter(std::uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

}  // namespace

// 56 bytes from the SHAKE256 stream: 48 bytes of key material (words 4..15 of the ChaCha20 input,
// the last two of them XORed with the block counter) and the initial 64-bit counter.
void Prng::init(Shake256& src) {
    src.squeeze(state, sizeof state);
    refill();
}

// Eight ChaCha20 blocks per refill. Output word v of block u lands at byte 4*u + 32*v: the words of
// the eight blocks are interleaved, as an eight-way parallel implementation would store them.
void Prng::refill() {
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
    ptr = 0;
}

namespace {

// RCDT of the Falcon specification (BaseSampler, sigma_max = 1.8205): 72-bit values as three
// 24-bit limbs, most significant first.
constexpr std::uint32_t RCDT[18][3] = {
    {10745844u, 3068844u, 3741698u}, {5559083u, 1580863u, 8248194u}, {2260429u, 13669192u, 2736639u},
    {708981u, 4421575u, 10046180u},  {169348u, 7122675u, 4136815u},  {30538u, 13063405u, 7650655u},
    {4132u, 14505003u, 7826148u},    {417u, 16768101u, 11363290u},   {31u, 8444042u, 8086568u},
    {1u, 12844466u, 265321u},        {0u, 1232676u, 13644283u},      {0u, 38047u, 9111839u},
    {0u, 870u, 6138264u},            {0u, 14u, 12545723u},           {0u, 0u, 3104126u},
    {0u, 0u, 28824u},                {0u, 0u, 198u},                 {0u, 0u, 1u},
};

// ApproxExp coefficients of the Falcon specification (2^63-scaled polynomial for exp(-x)).
constexpr std::uint64_t EXP_C[13] = {
    0x00000004741183A3u, 0x00000036548CFC06u, 0x0000024FDCBF140Au, 0x0000171D939DE045u,
    0x0000D00CF58F6F84u, 0x000680681CF796E3u, 0x002D82D8305B0FEAu, 0x011111110E066FD0u,
    0x0555555555070F00u, 0x155555555581FF00u, 0x400000000002B400u, 0x7FFFFFFFFFFF4800u,
    0x8000000000000000u,
};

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

inline std::uint64_t mulhi64(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// ApproxExp(x, ccs) = 2^63 * ccs * exp(-x), for 0 <= x < ln 2 and 0 < ccs <= 1.
std::uint64_t approx_exp(double x, double ccs) {
    std::uint64_t y = EXP_C[0];
    std::uint64_t z = static_cast<std::uint64_t>(static_cast<std::int64_t>(x * tables::TWO63)) << 1;
    for (std::size_t u = 1; u < 13; ++u) y = EXP_C[u] - mulhi64(z, y);
    z = static_cast<std::uint64_t>(static_cast<std::int64_t>(ccs * tables::TWO63)) << 1;
    return mulhi64(z, y);
}

// BerExp(x, ccs): a bit that is 1 with probability ccs*exp(-x), comparing lazily byte by byte.
// Where the comparison stops is part of the sample's accept/reject decision and is revealed.
int ber_exp(Prng& p, double x, double ccs) {
    int s = static_cast<int>(x * tables::INV_LN2);  // x >= 0: truncation is floor
    double r = x - static_cast<double>(s) * tables::LN2;
    std::uint32_t sw = static_cast<std::uint32_t>(s);
    sw ^= (sw ^ 63) & (0u - ((63 - sw) >> 31));  // min(s, 63)
    s = static_cast<int>(sw);
    std::uint64_t z = ((approx_exp(r, ccs) << 1) - 1) >> s;
    int i = 64;
    std::uint32_t w;
    do {
        i -= 8;
        w = static_cast<std::uint32_t>(p.next_u8()) - (static_cast<std::uint32_t>(z >> i) & 0xFF);
    } while (ct::declassify_value(w == 0) && i > 0);
    return static_cast<int>(w >> 31);
}

}  // namespace

int sampler_z(SamplerContext& sc, double mu, double isigma) {
    const std::int64_t fl = fpr_floor(mu);
    const int s = static_cast<int>(fl);
    const double r = mu - static_cast<double>(fl);
    const double dss = (isigma * isigma) * 0.5;
    const double ccs = isigma * sc.sigma_min;
    for (;;) {
        int z0 = base_sampler(sc.p);
        int b = sc.p.next_u8() & 1;
        int z = b + ((b << 1) - 1) * z0;
        double d = static_cast<double>(z) - r;
        double x = (d * d) * dss;
        x -= static_cast<double>(z0 * z0) * tables::INV_2SQRSIGMA0;
        // Each sample's accept/reject decision is public by design; the sample is not.
        if (ct::declassify_value(ber_exp(sc.p, x, ccs))) return s + z;
    }
}

}  // namespace pelun_crypto::falcon1024
