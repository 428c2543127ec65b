// Arithmetic modulo q = 12289 in Z_q[x]/(x^1024+1): a negacyclic NTT with its roots in bit-reversed
// order, and the two key computations that need it. All operations are constant time.
#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024 {

namespace {

constexpr std::uint32_t pow_mod(std::uint32_t b, std::uint32_t e) {
    std::uint32_t r = 1;
    while (e) {
        if (e & 1) r = r * b % Q;
        b = b * b % Q;
        e >>= 1;
    }
    return r;
}

// Reverses the low 10 bits of x, e.g. 1 becomes 512 and 3 becomes 768; this gives the bit-reversed
// root order.
constexpr unsigned brev10(unsigned x) {
    unsigned r = 0;
    for (int i = 0; i < 10; ++i) {
        r = (r << 1) | (x & 1);
        x >>= 1;
    }
    return r;
}

// fwd[k] is PSI^brev10(k) and inv[k] is its inverse by Fermat's little theorem. ntt reads fwd[1]
// up to fwd[1023] in increasing order and intt reads inv[1023] down to inv[1], so index 0 is never
// used.
struct Zetas {
    std::uint32_t fwd[N];
    std::uint32_t inv[N];
    constexpr Zetas() : fwd(), inv() {
        for (unsigned k = 0; k < N; ++k) {
            fwd[k] = pow_mod(tables::PSI, brev10(k));
            inv[k] = pow_mod(fwd[k], Q - 2);
        }
    }
};
constexpr Zetas ZETAS{};
// 1/1024 mod q, applied once at the end of intt to undo the factor n that the inverse butterflies
// leave.
constexpr std::uint32_t N_INV = pow_mod(N, Q - 2);

// For a, b in [0, q), a + b - q lies in [-q, q-1]. When it wraps below zero the top bit is set and
// the mask adds q back, e.g. 5 + 7 gives 12.
inline std::uint32_t mq_add(std::uint32_t a, std::uint32_t b) {
    std::uint32_t d = a + b - Q;
    return d + (Q & (0u - (d >> 31)));
}
inline std::uint32_t mq_sub(std::uint32_t a, std::uint32_t b) {
    std::uint32_t d = a - b;
    return d + (Q & (0u - (d >> 31)));
}

// Requires |v| < q. A negative v wraps to a value with the top bit set and gets q added, e.g. -3
// becomes 12286.
inline std::uint32_t mq_of_signed(int v) {
    // |v| < q
    std::uint32_t w = static_cast<std::uint32_t>(v);
    return w + (Q & (0u - (w >> 31)));
}

}  // namespace

// Both operands are below q, so the product is under 2^28 and fits in 32 bits before the
// reduction.
std::uint32_t mq_mul(std::uint32_t a, std::uint32_t b) { return a * b % Q; }

// Returns 0 for a = 0, since 0^12287 = 0. Callers detect that case on their own; 14 rounds cover
// every bit of 12287.
std::uint32_t mq_inv(std::uint32_t a) {
    // q-2 = 12287 = 0b10111111111111; square-and-multiply over a fixed exponent.
    std::uint32_t r = 1;
    for (int i = 13; i >= 0; --i) {
        r = r * r % Q;
        if ((12287u >> i) & 1) r = r * a % Q;
    }
    return r;
}

void ntt(std::uint32_t a[N]) {
    std::size_t k = 0;
    // The butterfly length halves from 512 down to 1 across ten layers, and each block takes the
    // next forward root. Outputs stay in [0, q).
    for (std::size_t len = N / 2; len >= 1; len >>= 1) {
        for (std::size_t start = 0; start < N; start += 2 * len) {
            std::uint32_t z = ZETAS.fwd[++k];
            for (std::size_t j = start; j < start + len; ++j) {
                std::uint32_t t = a[j + len] * z % Q;
                a[j + len] = mq_sub(a[j], t);
                a[j] = mq_add(a[j], t);
            }
        }
    }
}

void intt(std::uint32_t a[N]) {
    std::size_t k = N;
    for (std::size_t len = 1; len < N; len <<= 1) {
        // Blocks are walked from the end so that k runs back through the forward roots in reverse
        // order.
        for (std::size_t start = N; start > 0;) {
            start -= 2 * len;
            std::uint32_t z = ZETAS.inv[--k];
            for (std::size_t j = start; j < start + len; ++j) {
                std::uint32_t t = a[j];
                a[j] = mq_add(t, a[j + len]);
                a[j + len] = mq_sub(t, a[j + len]) * z % Q;
            }
        }
    }
    for (std::size_t j = 0; j < N; ++j) a[j] = a[j] * N_INV % Q;
}

bool compute_public(PolyU16& h, const Poly8& f, const Poly8& g) {
    std::uint32_t ft[N], gt[N];
    for (std::size_t u = 0; u < N; ++u) {
        ft[u] = mq_of_signed(f[u]);
        gt[u] = mq_of_signed(g[u]);
    }
    ntt(ft);
    ntt(gt);
    // Any zero NTT slot of f means f has no inverse. The flag is ORed in rather than returned
    // early, so the loop never branches on f.
    std::uint32_t zero = 0;
    for (std::size_t u = 0; u < N; ++u) {
        zero |= static_cast<std::uint32_t>(ft[u] == 0);
        gt[u] = gt[u] * mq_inv(ft[u]) % Q;
    }
    intt(gt);
    for (std::size_t u = 0; u < N; ++u) h[u] = static_cast<std::uint16_t>(gt[u]);
    pelun::wipe_object(ft);
    pelun::wipe_object(gt);
    return zero == 0;
}

bool complete_private(Poly8& G, const Poly8& f, const Poly8& g, const Poly8& F) {
    return backend().complete_private(G, f, g, F);
}

void mul_mod_q(PolyU16& r, const Poly16& a, const PolyU16& b) { backend().mul_mod_q(r, a, b); }

void portable::mul_mod_q(PolyU16& r, const Poly16& a, const PolyU16& b) {
    std::uint32_t t[N], bt[N];
    for (std::size_t u = 0; u < N; ++u) {
        t[u] = mq_of_signed(a[u]);
        bt[u] = b[u];
    }
    ntt(t);
    ntt(bt);
    for (std::size_t u = 0; u < N; ++u) t[u] = mq_mul(t[u], bt[u]);
    intt(t);
    for (std::size_t u = 0; u < N; ++u) r[u] = static_cast<std::uint16_t>(t[u]);
}

bool portable::complete_private(Poly8& G, const Poly8& f, const Poly8& g, const Poly8& F) {
    std::uint32_t ft[N], gt[N], Ft[N];
    for (std::size_t u = 0; u < N; ++u) {
        ft[u] = mq_of_signed(f[u]);
        gt[u] = mq_of_signed(g[u]);
        Ft[u] = mq_of_signed(F[u]);
    }
    ntt(ft);
    ntt(gt);
    ntt(Ft);
    std::uint32_t bad = 0;
    for (std::size_t u = 0; u < N; ++u) {
        bad |= static_cast<std::uint32_t>(ft[u] == 0);
        // g*F is reduced before it is multiplied by 1/f, which keeps every product below 2^32.
        gt[u] = gt[u] * Ft[u] % Q * mq_inv(ft[u]) % Q;
    }
    intt(gt);
    for (std::size_t u = 0; u < N; ++u) {
        // centre into (-q/2, q/2]
        std::int32_t w = static_cast<std::int32_t>(gt[u]);
        // Values above q/2 = 6144 make the unsigned difference wrap, and then q is subtracted. For
        // example, 12288 becomes -1 and 6144 stays 6144.
        w -= static_cast<std::int32_t>(Q & (0u - ((static_cast<std::uint32_t>(Q / 2) - gt[u]) >> 31)));
        // An out-of-range coefficient is still stored, truncated; only the returned flag reports
        // it.
        bad |= static_cast<std::uint32_t>(w < -127) | static_cast<std::uint32_t>(w > 127);
        G[u] = static_cast<std::int8_t>(w);
    }
    pelun::wipe_object(ft);
    pelun::wipe_object(gt);
    pelun::wipe_object(Ft);
    return bad == 0;
}

}  // namespace pelun_crypto::falcon1024
