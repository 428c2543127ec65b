// Key generation: f and g from SHAKE256(seed) with the discrete Gaussian of the reference
// implementation, the norm checks, h = g/f mod q and NTRUSolve for F and G.
#include <cstring>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/ntru_solve.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024 {

namespace {

std::uint64_t next_u64(Shake256& rng) {
    std::uint8_t b[8];
    rng.squeeze(b, 8);
    std::uint64_t v = pelun::le64(b);
    pelun::wipe_object(b);
    return v;
}

// One draw of the discrete Gaussian of standard deviation 1.17*sqrt(q/2048): a first 64-bit word
// gives the sign (top bit) and whether the value is zero, a second one the magnitude; the whole
// table is always scanned.
int gauss_draw(Shake256& rng) {
    constexpr std::size_t T = sizeof tables::GAUSS_FG / sizeof tables::GAUSS_FG[0];
    std::uint64_t r = next_u64(rng);
    std::uint32_t neg = static_cast<std::uint32_t>(r >> 63);
    r &= ~(std::uint64_t(1) << 63);
    std::uint32_t zero = static_cast<std::uint32_t>((r - tables::GAUSS_FG[0]) >> 63);
    std::uint32_t v = 0;
    r = next_u64(rng);
    r &= ~(std::uint64_t(1) << 63);
    for (std::uint32_t k = 1; k < T; ++k) {
        std::uint32_t t = static_cast<std::uint32_t>((r - tables::GAUSS_FG[k]) >> 63) ^ 1;
        v |= k & (0u - (t & (zero ^ 1)));
        zero |= t;
    }
    v = (v ^ (0u - neg)) + neg;
    return static_cast<std::int32_t>(v);
}

// A polynomial with Gaussian coefficients whose sum is odd (so that its resultant with x^n+1 is
// odd): the last coefficient is drawn again until the parity is right.
void sample_small(Shake256& rng, Poly8& f) {
    unsigned parity = 0;
    for (std::size_t u = 0; u < N; ++u) {
        int s;
        for (;;) {
            s = gauss_draw(rng);
            if (s < -127 || s > 127) continue;
            if (u == N - 1 && ((parity ^ static_cast<unsigned>(s & 1)) == 0)) continue;
            break;
        }
        parity ^= static_cast<unsigned>(s & 1);
        f[u] = static_cast<std::int8_t>(s);
    }
}

// Squared norm of the orthogonalised second basis row, q*(adj(f), adj(g))/(f*adj(f) + g*adj(g)).
double gs_norm(const Poly8& f, const Poly8& g) {
    static thread_local double buf[3 * N];
    double* r1 = buf;
    double* r2 = r1 + N;
    double* r3 = r2 + N;
    for (std::size_t u = 0; u < N; ++u) {
        r1[u] = f[u];
        r2[u] = g[u];
    }
    fft(r1, LOGN);
    fft(r2, LOGN);
    poly_invnorm2_fft(r3, r1, r2, LOGN);
    poly_adj_fft(r1, LOGN);
    poly_adj_fft(r2, LOGN);
    poly_mulconst(r1, static_cast<double>(Q), LOGN);
    poly_mulconst(r2, static_cast<double>(Q), LOGN);
    poly_mul_autoadj_fft(r1, r3, LOGN);
    poly_mul_autoadj_fft(r2, r3, LOGN);
    ifft(r1, LOGN);
    ifft(r2, LOGN);
    double s = 0.0;
    for (std::size_t u = 0; u < N; ++u) {
        s += r1[u] * r1[u];
        s += r2[u] * r2[u];
    }
    pelun::wipe_object(buf);
    return s;
}

}  // namespace

KeyPair keygen_internal(const std::uint8_t seed[SEED_BYTES]) {
    Shake256 rng;
    rng.absorb(seed, SEED_BYTES);
    rng.finalize();
    Poly8 f, g, F, G;
    PolyU16 h;
    const int lim_fg = 1 << (FG_BITS - 1);
    for (;;) {
        sample_small(rng, f);
        sample_small(rng, g);
        bool in_range = true;
        for (std::size_t u = 0; u < N; ++u)
            if (f[u] >= lim_fg || f[u] <= -lim_fg || g[u] >= lim_fg || g[u] <= -lim_fg) in_range = false;
        if (!in_range) continue;
        std::uint32_t norm = 0;
        for (std::size_t u = 0; u < N; ++u) norm += std::uint32_t(f[u] * f[u]) + std::uint32_t(g[u] * g[u]);
        if (norm >= 16823) continue;  // (1.17^2)*q = 16822.41
        if (!(gs_norm(f, g) < tables::BNORM_MAX)) continue;
        if (!compute_public(h, f, g)) continue;
        if (!ntru_solve(F, G, f, g, (1 << (BIG_FG_BITS - 1)) - 1)) continue;
        break;
    }
    KeyPair kp;
    kp.pk.resize(PUBLIC_KEY_BYTES);
    encode_public_key(kp.pk.data(), h);
    kp.sk = pelun::SecretBytes(SECRET_KEY_BYTES);
    encode_secret_key(kp.sk.data(), f, g, F);
    pelun::wipe_object(f);
    pelun::wipe_object(g);
    pelun::wipe_object(F);
    pelun::wipe_object(G);
    return kp;
}

KeyPair keygen() {
    std::uint8_t seed[SEED_BYTES];
    korvane_random_bytes(seed, sizeof seed);
    KeyPair kp = keygen_internal(seed);
    pelun::wipe_object(seed);
    return kp;
}

}  // namespace pelun_crypto::falcon1024
