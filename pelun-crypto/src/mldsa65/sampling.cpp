/*
 * Draws the pseudorandom polynomials of ML-DSA-65 from SHAKE output: the matrix A, the secrets s1
 * and s2, the mask y and the challenge c. rej_uniform and rej_eta can be resumed: each takes the
 * count already filled and a buffer, then returns the new count. Callers squeeze one more block
 * and call again until N coefficients exist. The secret-dependent samplers wipe their local seed
 * and output buffers.
 */
#include "pelun-crypto/src/mldsa65/sampling.hpp"

#include <cstring>

#include "common/src/secret.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-crypto/src/ct.hpp"

namespace pelun_crypto::mldsa65 {

unsigned rej_uniform(std::int32_t* out, unsigned ctr, const std::uint8_t* buf, std::size_t len) {
    // Each 3-byte group gives a 23-bit candidate (the top bit of the third byte is dropped), kept
    // only if it is below q. A tail shorter than three bytes is ignored.
    for (std::size_t pos = 0; ctr < N && pos + 3 <= len; pos += 3) {
        std::uint32_t t = std::uint32_t(buf[pos]) | (std::uint32_t(buf[pos + 1]) << 8) |
                          (std::uint32_t(buf[pos + 2] & 0x7F) << 16);
        if (t < static_cast<std::uint32_t>(Q)) out[ctr++] = static_cast<std::int32_t>(t);
    }
    return ctr;
}

unsigned rej_eta(std::int32_t* out, unsigned ctr, const std::uint8_t* buf, std::size_t len) {
    // The acceptance bits of every nibble, computed without branches and declassified at once
    // per chunk; the values themselves stay secret and are only stored.
    std::uint8_t ok[Shake256::RATE];
    // Works in chunks of at most RATE bytes so ok can hold their flags, and stops once N values
    // exist.
    for (std::size_t start = 0; start < len && ctr < N; start += sizeof ok) {
        const std::size_t n = len - start < sizeof ok ? len - start : sizeof ok;
        const std::uint8_t* b = buf + start;
        for (std::size_t pos = 0; pos < n; ++pos) {
            std::uint32_t z0 = b[pos] & 0x0F, z1 = b[pos] >> 4;
            // Bit 0 is 1 exactly when the low nibble is below 9, since z0 - 9 then wraps with bit
            // 31 set; bit 1 does the same for the high nibble.
            ok[pos] = static_cast<std::uint8_t>(((z0 - 9) >> 31) | (((z1 - 9) >> 31) << 1));
        }
        ct::declassify(ok, n);
        for (std::size_t pos = 0; pos < n && ctr < N; ++pos) {
            // A rejected candidate is written but not counted; the next one overwrites it.
            out[ctr] = 4 - static_cast<std::int32_t>(b[pos] & 0x0F);
            ctr += ok[pos] & 1u;
            // The low nibble may have filled the last slot, and without this test out[N] would be
            // written.
            if (ctr < N) {
                out[ctr] = 4 - static_cast<std::int32_t>(b[pos] >> 4);
                ctr += ok[pos] >> 1;
            }
        }
    }
    pelun::wipe_object(ok);
    return ctr;
}

// Every five bytes hold two 20-bit values, low bits first, and 640 bytes are read in all. Values
// map into (-2^19, 2^19]: v = 0 gives 2^19 and v = 2^20 - 1 gives -2^19 + 1.
void unpack_z(Poly& z, const std::uint8_t* b) {
    for (int i = 0; i < N / 2; ++i) {
        const std::uint8_t* p = b + 5 * i;
        std::uint32_t v0 = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2] & 0x0F) << 16);
        std::uint32_t v1 = (std::uint32_t(p[2]) >> 4) | (std::uint32_t(p[3]) << 4) | (std::uint32_t(p[4]) << 12);
        z.c[2 * i] = GAMMA1 - static_cast<std::int32_t>(v0);
        z.c[2 * i + 1] = GAMMA1 - static_cast<std::int32_t>(v1);
    }
}

namespace portable {

void expand_a(PolyMatrix& a, const std::uint8_t rho[32]) {
    std::uint8_t seed[34];
    std::uint8_t buf[EXPAND_A_BLOCKS * Shake128::RATE];
    for (int r = 0; r < K; ++r) {
        for (int s = 0; s < L; ++s) {
            // Each entry (r, s) gets its own SHAKE128 stream.
            expand_a_seed(seed, rho, r, s);
            Shake128 h;
            h.absorb(seed, sizeof seed);
            h.finalize();
            h.squeeze_blocks(buf, EXPAND_A_BLOCKS);
            unsigned ctr = rej_uniform(a[r][s].c, 0, buf, sizeof buf);
            while (ctr < N) {
                h.squeeze_blocks(buf, 1);
                ctr = rej_uniform(a[r][s].c, ctr, buf, Shake128::RATE);
            }
        }
    }
}

namespace {
void expand_eta_poly(Poly& p, const std::uint8_t rhoprime[64], std::uint16_t nonce) {
    std::uint8_t seed[66];
    std::uint8_t buf[EXPAND_S_BLOCKS * Shake256::RATE];
    seed_with_nonce(seed, rhoprime, nonce);
    Shake256 h;
    h.absorb(seed, sizeof seed);
    h.finalize();
    h.squeeze_blocks(buf, EXPAND_S_BLOCKS);
    unsigned ctr = rej_eta(p.c, 0, buf, sizeof buf);
    while (ctr < N) {
        h.squeeze_blocks(buf, 1);
        ctr = rej_eta(p.c, ctr, buf, Shake256::RATE);
    }
    pelun::wipe_object(seed);
    pelun::wipe_object(buf);
}
}  // namespace

void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t rhoprime[64]) {
    // Nonces 0..L-1 go to s1 and L..L+K-1 to s2, so no two polynomials share a stream.
    for (int r = 0; r < L; ++r) expand_eta_poly(s1[r], rhoprime, static_cast<std::uint16_t>(r));
    for (int r = 0; r < K; ++r) expand_eta_poly(s2[r], rhoprime, static_cast<std::uint16_t>(L + r));
}

void expand_mask(PolyVecL& y, const std::uint8_t rhopp[64], std::uint16_t kappa, MaskSpare&) {
    std::uint8_t seed[66];
    std::uint8_t buf[EXPAND_MASK_BLOCKS * Shake256::RATE];
    for (int r = 0; r < L; ++r) {
        seed_with_nonce(seed, rhopp, static_cast<std::uint16_t>(kappa + r));
        Shake256 h;
        h.absorb(seed, sizeof seed);
        h.finalize();
        h.squeeze_blocks(buf, EXPAND_MASK_BLOCKS);
        // unpack_z reads 640 bytes, so the EXPAND_MASK_BLOCKS squeezed blocks must cover that.
        unpack_z(y[r], buf);
    }
    pelun::wipe_object(seed);
    pelun::wipe_object(buf);
}

}  // namespace portable

void sample_in_ball(Poly& c, const std::uint8_t ctilde[CTILDE_BYTES]) {
    Shake256 h;
    h.absorb(ctilde, CTILDE_BYTES);
    h.finalize();
    std::uint8_t buf[Shake256::RATE];
    h.squeeze_blocks(buf, 1);
    // The first 8 bytes supply sign bits. Of these, 49 are used, one per nonzero coefficient,
    // where a set bit gives -1.
    std::uint64_t signs = pelun::le64(buf);
    // Position bytes start after the sign bytes.
    std::size_t pos = 8;
    std::memset(c.c, 0, sizeof c.c);
    // This is an inside-out shuffle over the last TAU slots. For each i from 207 to 255, j is a
    // uniform index in [0, i], c[j] moves to slot i, and a ±1 goes into slot j. The result always
    // has exactly TAU nonzero entries.
    for (int i = N - TAU; i < N; ++i) {
        unsigned j;
        do {
            if (pos == sizeof buf) {
                h.squeeze_blocks(buf, 1);
                pos = 0;
            }
            j = buf[pos++];
        } while (j > static_cast<unsigned>(i));
        c.c[i] = c.c[j];
        c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
        signs >>= 1;
    }
}

}  // namespace pelun_crypto::mldsa65
