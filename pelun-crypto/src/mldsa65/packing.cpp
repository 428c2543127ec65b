/*
 * Converts ML-DSA-65 polynomials, public keys, secret keys, signatures and w1 to and from bytes.
 * Two local templates pack and unpack fixed-width little-endian bit strings through a 64-bit
 * accumulator. The portable single-polynomial encoders first shift signed coefficients into a
 * nonnegative range (eta - c, 2^12 - c, gamma1 - c) and undo that shift when decoding. The key,
 * signature and w1 functions copy fixed byte prefixes with memcpy, then call a Backend's
 * per-polynomial encoders, moving a byte pointer one polynomial size at a time. Secret-key range
 * errors come back as a mask, while a malformed signature hint makes unpack_sig return false.
 */
#include "pelun-crypto/src/mldsa65/packing.hpp"

#include <cstring>

#include "pelun-crypto/src/mldsa65/sampling.hpp"

namespace pelun_crypto::mldsa65 {

namespace {

// Little-endian bit packing of N values of `bits` bits each: value i occupies bits
// [i*bits, (i+1)*bits) of the output (BitsToBytes of the concatenated IntegerToBits).
template <unsigned BITS, class F>
void pack_bits(std::uint8_t* out, F value_of) {
    // acc holds at most 7 leftover bits plus BITS new ones, so widths up to 20 fit in 64 bits.
    // Tracing BITS = 10: nbits goes 10→2, 12→4, 14→6, 16→0, so four values fill exactly five
    // bytes.
    std::uint64_t acc = 0;
    unsigned nbits = 0;
    std::size_t o = 0;
    for (int i = 0; i < N; ++i) {
        // value_of(i) must lie in [0, 2^BITS), because nothing masks it and higher bits would land
        // on the next value's position.
        acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(value_of(i))) << nbits;
        nbits += BITS;
        // N * BITS is a multiple of 8 for every width used here (256 * 13 = 3328 bits = 416
        // bytes), so the last value leaves nbits at 0 and nothing stays unflushed.
        while (nbits >= 8) {
            out[o++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            nbits -= 8;
        }
    }
}

template <unsigned BITS, class F>
void unpack_bits(const std::uint8_t* in, F store) {
    std::uint64_t acc = 0;
    unsigned nbits = 0;
    std::size_t o = 0;
    constexpr std::uint32_t MASK = (1u << BITS) - 1;
    for (int i = 0; i < N; ++i) {
        // Bytes are fetched only when needed, so exactly N * BITS / 8 bytes are read.
        while (nbits < BITS) {
            acc |= static_cast<std::uint64_t>(in[o++]) << nbits;
            nbits += 8;
        }
        // The mask drops bits of the following value that are already in acc.
        store(i, static_cast<std::uint32_t>(acc) & MASK);
        acc >>= BITS;
        nbits -= BITS;
    }
}

}  // namespace

namespace portable {

void pack_t1(std::uint8_t out[POLY_T1_BYTES], const Poly& t1) {
    pack_bits<10>(out, [&](int j) { return t1.c[j]; });
}

void unpack_t1(Poly& t1, const std::uint8_t in[POLY_T1_BYTES]) {
    const std::uint8_t* p = in;
    std::int32_t* c = t1.c;
    // Uses the same layout as pack_bits<10>; for example, c[1] takes the top six bits of p[1] and
    // the low four of p[2].
    for (int j = 0; j < N / 4; ++j, p += 5, c += 4) {  // four 10-bit values in five bytes
        c[0] = static_cast<std::int32_t>((p[0] | (std::uint32_t(p[1]) << 8)) & 0x3FF);
        c[1] = static_cast<std::int32_t>(((p[1] >> 2) | (std::uint32_t(p[2]) << 6)) & 0x3FF);
        c[2] = static_cast<std::int32_t>(((p[2] >> 4) | (std::uint32_t(p[3]) << 4)) & 0x3FF);
        c[3] = static_cast<std::int32_t>(((p[3] >> 6) | (std::uint32_t(p[4]) << 2)) & 0x3FF);
    }
}

void pack_eta(std::uint8_t out[POLY_ETA_BYTES], const Poly& s) {
    // Maps s in [-4, 4] to a nibble in [0, 8].
    pack_bits<4>(out, [&](int j) { return ETA - s.c[j]; });
}

std::uint32_t unpack_eta(Poly& s, const std::uint8_t in[POLY_ETA_BYTES]) {
    std::uint32_t bad = 0;  // bit 31 set by any nibble above 2 eta
    unpack_bits<4>(in, [&](int j, std::uint32_t v) {
        // As unsigned arithmetic, 8 - v wraps to a value with bit 31 set exactly when v > 8 (v = 9
        // gives 0xFFFFFFFF). The coefficient is still stored either way.
        bad |= (2 * ETA) - v;
        s.c[j] = ETA - static_cast<std::int32_t>(v);
    });
    return bad;
}

void pack_t0(std::uint8_t out[POLY_T0_BYTES], const Poly& t0) {
    // 4096 - t0 maps t0 in (-4096, 4096] to [0, 8192). For example, t0 = 4096 gives 0 and t0 =
    // -4095 gives 8191.
    pack_bits<13>(out, [&](int j) { return (1 << (D - 1)) - t0.c[j]; });
}

void unpack_t0(Poly& t0, const std::uint8_t in[POLY_T0_BYTES]) {
    unpack_bits<13>(in, [&](int j, std::uint32_t v) { t0.c[j] = (1 << (D - 1)) - static_cast<std::int32_t>(v); });
}

void pack_z(std::uint8_t out[POLY_Z_BYTES], const Poly& z) {
    // Maps z in (-2^19, 2^19] to [0, 2^20).
    pack_bits<20>(out, [&](int j) { return GAMMA1 - z.c[j]; });
}

void pack_w1(std::uint8_t out[POLY_W1_BYTES], const Poly& w1) {
    // Each byte holds two coefficients, the even index in the low nibble. Coefficients must
    // already be below 16.
    for (int j = 0; j < N / 2; ++j) out[j] = static_cast<std::uint8_t>(w1.c[2 * j] | (w1.c[2 * j + 1] << 4));
}

}  // namespace portable

// The layout is rho, then K t1 encodings: 32 + 6 * 320 = 1952 bytes.
void pack_pk(const Backend& be, std::uint8_t pk[PK_BYTES], const std::uint8_t rho[32], const PolyVecK& t1) {
    std::memcpy(pk, rho, 32);
    for (int i = 0; i < K; ++i) be.pack_t1(pk + 32 + i * POLY_T1_BYTES, t1[i]);
}

void unpack_pk(const Backend& be, std::uint8_t rho[32], PolyVecK& t1, const std::uint8_t pk[PK_BYTES]) {
    std::memcpy(rho, pk, 32);
    for (int i = 0; i < K; ++i) be.unpack_t1(t1[i], pk + 32 + i * POLY_T1_BYTES);
}

void pack_sk(const Backend& be, std::uint8_t sk[SK_BYTES], const std::uint8_t rho[32], const std::uint8_t key[32],
             const std::uint8_t tr[64], const PolyVecL& s1, const PolyVecK& s2, const PolyVecK& t0) {
    // The layout is rho, key, tr (128 bytes), then L + K eta encodings, then K t0 encodings: 128 +
    // 11 * 128 + 6 * 416 = 4032 bytes.
    std::uint8_t* p = sk;
    std::memcpy(p, rho, 32);
    std::memcpy(p + 32, key, 32);
    std::memcpy(p + 64, tr, 64);
    p += 128;
    for (int i = 0; i < L; ++i, p += POLY_ETA_BYTES) be.pack_eta(p, s1[i]);
    for (int i = 0; i < K; ++i, p += POLY_ETA_BYTES) be.pack_eta(p, s2[i]);
    for (int i = 0; i < K; ++i, p += POLY_T0_BYTES) be.pack_t0(p, t0[i]);
}

std::uint32_t unpack_sk(const Backend& be, std::uint8_t rho[32], std::uint8_t key[32], std::uint8_t tr[64],
                        PolyVecL& s1, PolyVecK& s2, PolyVecK& t0, const std::uint8_t sk[SK_BYTES]) {
    const std::uint8_t* p = sk;
    std::memcpy(rho, p, 32);
    std::memcpy(key, p + 32, 32);
    std::memcpy(tr, p + 64, 64);
    p += 128;
    std::uint32_t bad = 0;  // bit 31 set by any nibble above 2 eta
    for (int i = 0; i < L; ++i, p += POLY_ETA_BYTES) bad |= be.unpack_eta(s1[i], p);
    for (int i = 0; i < K; ++i, p += POLY_ETA_BYTES) bad |= be.unpack_eta(s2[i], p);
    // t0 has no invalid encoding, because every 13-bit value decodes into [-4095, 4096].
    for (int i = 0; i < K; ++i, p += POLY_T0_BYTES) be.unpack_t0(t0[i], p);
    // All-ones when no nibble exceeded 2 eta.
    return (bad >> 31) - 1;
}

void pack_sig(const Backend& be, std::uint8_t sig[SIG_BYTES], const std::uint8_t ctilde[CTILDE_BYTES],
              const PolyVecL& z, const PolyVecK& h) {
    // The layout is ctilde, then L z encodings, then OMEGA index bytes, then K cumulative counts.
    std::memcpy(sig, ctilde, CTILDE_BYTES);
    std::uint8_t* p = sig + CTILDE_BYTES;
    for (int i = 0; i < L; ++i, p += POLY_Z_BYTES) be.pack_z(p, z[i]);
    // HintBitPack (Algorithm 20): positions of the ones, then the running count per polynomial.
    std::memset(p, 0, OMEGA + K);
    // idx counts ones across all K polynomials. The caller must keep that total at most OMEGA so
    // the positions stay inside the first OMEGA bytes.
    unsigned idx = 0;
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < N; ++j)
            if (h[i].c[j] != 0) p[idx++] = static_cast<std::uint8_t>(j);
        // Counts are cumulative. For example, ones at 3 and 7 in polynomial 0 and none in
        // polynomial 1 give p[55] = 2 and p[56] = 2.
        p[OMEGA + i] = static_cast<std::uint8_t>(idx);
    }
}

bool unpack_sig(const Backend& be, std::uint8_t ctilde[CTILDE_BYTES], PolyVecL& z, PolyVecK& h,
                const std::uint8_t sig[SIG_BYTES]) {
    std::memcpy(ctilde, sig, CTILDE_BYTES);
    const std::uint8_t* p = sig + CTILDE_BYTES;
    for (int i = 0; i < L; ++i, p += POLY_Z_BYTES) be.unpack_z(z[i], p);
    // HintBitUnpack (Algorithm 21).
    unsigned idx = 0;
    for (int i = 0; i < K; ++i) {
        // Each polynomial is cleared before its checks, so an early false return leaves h only
        // partly filled.
        std::memset(h[i].c, 0, sizeof h[i].c);
        unsigned end = p[OMEGA + i];
        // Counts may not decrease and may not pass OMEGA; otherwise the index range would run
        // backwards or past the index bytes.
        if (end < idx || end > OMEGA) return false;
        unsigned first = idx;
        for (; idx < end; ++idx) {
            // Positions must strictly increase inside one polynomial, which gives each hint a
            // single encoding. The idx > first test keeps the comparison from crossing into the
            // previous polynomial.
            if (idx > first && p[idx - 1] >= p[idx]) return false;
            // A byte is always below N = 256, so the index stays in bounds.
            h[i].c[p[idx]] = 1;
        }
    }
    // Unused index bytes must be zero.
    for (; idx < OMEGA; ++idx)
        if (p[idx] != 0) return false;
    return true;
}

void pack_w1(const Backend& be, std::uint8_t out[K * POLY_W1_BYTES], const PolyVecK& w1) {
    for (int i = 0; i < K; ++i) be.pack_w1(out + i * POLY_W1_BYTES, w1[i]);
}

}  // namespace pelun_crypto::mldsa65
