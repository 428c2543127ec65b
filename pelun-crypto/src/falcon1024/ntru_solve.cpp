// NTRUSolve: given f and g, find F and G with f*G - g*F = q in Z[x]/(x^n+1), reduced against (f, g)
// with Babai's round-off. The recursion goes through field norms down to degree 1, solves there
// with the extended Euclidean algorithm, and lifts back up; at each level the lifted (F, G) is
// reduced (on the reference implementation's schedule at depths 2 to 9, to a fixed point at depths
// 1 and 0). Coefficients grow to thousands of bits at the deepest levels; GMP carries them.
#include <gmpxx.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/ntru_solve.hpp"

namespace pelun_crypto::falcon1024 {

namespace {

// Every buffer here holds values derived from f and g: wiped when released.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        sodium_memzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const { return true; }
};
template <class T>
using Vec = std::vector<T, WipingAllocator<T>>;

using BigPoly = Vec<mpz_class>;

std::size_t bits_of(const mpz_class& x) { return x == 0 ? 0 : mpz_sizeinbase(x.get_mpz_t(), 2); }

std::size_t max_bits(const BigPoly& a) {
    std::size_t m = 0;
    for (const auto& x : a) m = std::max(m, bits_of(x));
    return m;
}

unsigned log2_of(std::size_t m) {
    unsigned l = 0;
    while ((std::size_t(1) << l) < m) ++l;
    return l;
}

mpz_class from_i128(__int128 v) {
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    mpz_class r = static_cast<unsigned long>(u >> 64);
    r <<= 64;
    r += static_cast<unsigned long>(static_cast<std::uint64_t>(u));
    return neg ? mpz_class(-r) : r;
}

// a*b mod (x^m + 1).
BigPoly mul(const BigPoly& a, const BigPoly& b) {
    const std::size_t m = a.size();
    const std::size_t need = max_bits(a) + max_bits(b) + log2_of(m) + 1;
    BigPoly r(m);
    if (need <= 62) {
        Vec<std::int64_t> x(m), y(m), z(m, 0);
        for (std::size_t i = 0; i < m; ++i) {
            x[i] = a[i].get_si();
            y[i] = b[i].get_si();
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t xi = x[i];
            if (xi == 0) continue;
            for (std::size_t j = 0; j < m - i; ++j) z[i + j] += xi * y[j];
            for (std::size_t j = m - i; j < m; ++j) z[i + j - m] -= xi * y[j];
        }
        for (std::size_t i = 0; i < m; ++i) r[i] = static_cast<long>(z[i]);
    } else if (need <= 125 && max_bits(a) <= 62 && max_bits(b) <= 62) {
        Vec<std::int64_t> x(m), y(m);
        Vec<__int128> z(m, 0);
        for (std::size_t i = 0; i < m; ++i) {
            x[i] = a[i].get_si();
            y[i] = b[i].get_si();
        }
        for (std::size_t i = 0; i < m; ++i) {
            const __int128 xi = x[i];
            if (xi == 0) continue;
            for (std::size_t j = 0; j < m - i; ++j) z[i + j] += xi * y[j];
            for (std::size_t j = m - i; j < m; ++j) z[i + j - m] -= xi * y[j];
        }
        for (std::size_t i = 0; i < m; ++i) r[i] = from_i128(z[i]);
    } else {
        for (std::size_t i = 0; i < m; ++i) {
            if (a[i] == 0) continue;
            for (std::size_t j = 0; j < m; ++j) {
                if (i + j < m)
                    mpz_addmul(r[i + j].get_mpz_t(), a[i].get_mpz_t(), b[j].get_mpz_t());
                else
                    mpz_submul(r[i + j - m].get_mpz_t(), a[i].get_mpz_t(), b[j].get_mpz_t());
            }
        }
    }
    return r;
}

// Field norm N(f)(y) = f0(y)^2 - y*f1(y)^2 for f(x) = f0(x^2) + x*f1(x^2).
BigPoly field_norm(const BigPoly& f) {
    const std::size_t h = f.size() / 2;
    BigPoly f0(h), f1(h);
    for (std::size_t i = 0; i < h; ++i) {
        f0[i] = f[2 * i];
        f1[i] = f[2 * i + 1];
    }
    BigPoly a = mul(f0, f0);
    BigPoly b = mul(f1, f1);
    // a - y*b mod (y^h + 1)
    BigPoly r(h);
    r[0] = a[0] + b[h - 1];
    for (std::size_t i = 1; i < h; ++i) r[i] = a[i] - b[i - 1];
    return r;
}

// x * 2^-shift as a double with 53 significant bits of x, however small x is next to 2^shift.
double scaled_d(const mpz_class& x, long shift) {
    if (x == 0) return 0.0;
    long e = 0;
    double mant = mpz_get_d_2exp(&e, x.get_mpz_t());
    return std::ldexp(mant, static_cast<int>(e - shift));
}

// The projection (F*adj(f) + G*adj(g)) / (f*adj(f) + g*adj(g)), computed in floating point from
// the leading bits of every operand, times 2^(sF - sf).
void projection(Vec<double>& out, const BigPoly& F, const BigPoly& G, const Vec<double>& fa,
                const Vec<double>& ga, const Vec<double>& den, long sF, unsigned logm) {
    const std::size_t m = F.size();
    Vec<double> Ga(m);
    for (std::size_t i = 0; i < m; ++i) {
        out[i] = scaled_d(F[i], sF);
        Ga[i] = scaled_d(G[i], sF);
    }
    fft(out.data(), logm);
    fft(Ga.data(), logm);
    poly_muladj_fft(out.data(), fa.data(), logm);
    poly_muladj_fft(Ga.data(), ga.data(), logm);
    poly_add(out.data(), Ga.data(), logm);
    poly_mul_autoadj_fft(out.data(), den.data(), logm);
    ifft(out.data(), logm);
}

// Reduces (F, G) against (f, g): subtracts k*(f, g) with k the rounded projection, taking the
// leading 30 bits of k per round while it is large, until a round at full precision leaves them
// unchanged.
bool reduce(const BigPoly& f, const BigPoly& g, BigPoly& F, BigPoly& G) {
    const std::size_t m = f.size();
    const unsigned logm = log2_of(m);
    const long Sf = static_cast<long>(std::max(max_bits(f), max_bits(g)));
    const long sf = std::max(0L, Sf - 53);
    Vec<double> fa(m), ga(m), den(m), proj(m);
    for (std::size_t i = 0; i < m; ++i) {
        fa[i] = scaled_d(f[i], sf);
        ga[i] = scaled_d(g[i], sf);
    }
    fft(fa.data(), logm);
    fft(ga.data(), logm);
    poly_invnorm2_fft(den.data(), fa.data(), ga.data(), logm);

    BigPoly kp(m);
    int exact_rounds = 0;
    for (int iter = 0; iter < 4096; ++iter) {
        const long SF = static_cast<long>(std::max(max_bits(F), max_bits(G)));
        const long sF = std::max(0L, SF - 53);
        projection(proj, F, G, fa, ga, den, sF, logm);
        // true projection = proj * 2^(sF - sf)
        double mx = 0.0;
        for (double v : proj) mx = std::max(mx, std::fabs(v));
        if (!std::isfinite(mx)) return false;
        int ex = 0;
        std::frexp(mx, &ex);  // mx < 2^ex
        const long e = std::max(0L, static_cast<long>(ex) + (sF - sf) - 30);
        const int scale = static_cast<int>(sF - sf - e);
        bool any = false;
        for (std::size_t i = 0; i < m; ++i) {
            std::int64_t k = fpr_rint(std::ldexp(proj[i], scale));
            kp[i] = static_cast<long>(k);
            any |= k != 0;
        }
        if (!any) return e == 0;
        if (e == 0 && ++exact_rounds > 8) return true;  // floating point cannot settle it further
        BigPoly kf = mul(kp, f);
        BigPoly kg = mul(kp, g);
        for (std::size_t i = 0; i < m; ++i) {
            if (e > 0) {
                mpz_mul_2exp(kf[i].get_mpz_t(), kf[i].get_mpz_t(), e);
                mpz_mul_2exp(kg[i].get_mpz_t(), kg[i].get_mpz_t(), e);
            }
            F[i] -= kf[i];
            G[i] -= kg[i];
        }
    }
    return false;
}

// The reduction schedule of the reference implementation at depths 2 to 9 (degree 256 down to 2),
// which known-answer key generation depends on: k is taken at scales s0, s0 - 25, ..., 0 with
// s0 = 31*LARGE_WORDS[depth] - (avg - 6*std of the bit length of f and g at that depth), and a
// scaled k outside (-2^31 + 1, 2^31 - 1) makes the solve fail, so that (f, g) is drawn again.
constexpr int BITLEN_AVG[11] = {4, 11, 24, 50, 102, 202, 401, 794, 1577, 3138, 6308};
constexpr int BITLEN_STD[11] = {0, 1, 1, 1, 1, 2, 4, 5, 8, 13, 25};
constexpr int LARGE_WORDS[10] = {2, 2, 5, 7, 12, 21, 40, 78, 157, 308};

bool reduce_scheduled(const BigPoly& f, const BigPoly& g, BigPoly& F, BigPoly& G, unsigned depth) {
    const std::size_t m = f.size();
    const unsigned logm = log2_of(m);
    const long Sf = static_cast<long>(std::max(max_bits(f), max_bits(g)));
    const long sf = std::max(0L, Sf - 53);
    Vec<double> fa(m), ga(m), den(m), proj(m);
    for (std::size_t i = 0; i < m; ++i) {
        fa[i] = scaled_d(f[i], sf);
        ga[i] = scaled_d(g[i], sf);
    }
    fft(fa.data(), logm);
    fft(ga.data(), logm);
    poly_invnorm2_fft(den.data(), fa.data(), ga.data(), logm);

    BigPoly kp(m);
    long scale = 31L * LARGE_WORDS[depth] - (BITLEN_AVG[depth] - 6L * BITLEN_STD[depth]);
    for (;;) {
        const long SF = static_cast<long>(std::max(max_bits(F), max_bits(G)));
        const long sF = std::max(0L, SF - 53);
        projection(proj, F, G, fa, ga, den, sF, logm);
        const int sc = static_cast<int>(sF - sf - scale);
        bool any = false;
        for (std::size_t i = 0; i < m; ++i) {
            double xv = std::ldexp(proj[i], sc);
            if (!(xv > -2147483647.0 && xv < 2147483647.0)) return false;
            std::int64_t k = fpr_rint(xv);
            kp[i] = static_cast<long>(k);
            any |= k != 0;
        }
        if (any) {
            BigPoly kf = mul(kp, f);
            BigPoly kg = mul(kp, g);
            for (std::size_t i = 0; i < m; ++i) {
                if (scale > 0) {
                    mpz_mul_2exp(kf[i].get_mpz_t(), kf[i].get_mpz_t(), scale);
                    mpz_mul_2exp(kg[i].get_mpz_t(), kg[i].get_mpz_t(), scale);
                }
                F[i] -= kf[i];
                G[i] -= kg[i];
            }
        }
        if (scale <= 0) break;
        scale = std::max(0L, scale - 25);
    }
    return true;
}

bool solve(const BigPoly& f, const BigPoly& g, BigPoly& F, BigPoly& G, unsigned depth) {
    const std::size_t m = f.size();
    if (m == 1) {
        mpz_class d, u, v;
        mpz_gcdext(d.get_mpz_t(), u.get_mpz_t(), v.get_mpz_t(), f[0].get_mpz_t(), g[0].get_mpz_t());
        if (d != 1 || f[0] <= 0 || g[0] <= 0) return false;
        // The Bezout pair with 0 <= u < g: f*u - g*v = 1 with v = (f*u - 1)/g; then
        // f*(q*u) - g*(q*v) = q.
        mpz_mod(u.get_mpz_t(), u.get_mpz_t(), g[0].get_mpz_t());
        v = (f[0] * u - 1) / g[0];
        F.assign(1, mpz_class(v * Q));
        G.assign(1, mpz_class(u * Q));
        return true;
    }
    BigPoly fn = field_norm(f), gn = field_norm(g);
    BigPoly Fp, Gp;
    if (!solve(fn, gn, Fp, Gp, depth + 1)) return false;
    // F = F'(x^2)*g(-x), G = G'(x^2)*f(-x); with g(-x) = g0(x^2) - x*g1(x^2).
    const std::size_t h = m / 2;
    BigPoly f0(h), f1(h), g0(h), g1(h);
    for (std::size_t i = 0; i < h; ++i) {
        f0[i] = f[2 * i];
        f1[i] = f[2 * i + 1];
        g0[i] = g[2 * i];
        g1[i] = g[2 * i + 1];
    }
    BigPoly Fe = mul(Fp, g0), Fo = mul(Fp, g1), Ge = mul(Gp, f0), Go = mul(Gp, f1);
    F.assign(m, mpz_class());
    G.assign(m, mpz_class());
    for (std::size_t i = 0; i < h; ++i) {
        F[2 * i] = Fe[i];
        F[2 * i + 1] = -Fo[i];
        G[2 * i] = Ge[i];
        G[2 * i + 1] = -Go[i];
    }
    if (depth >= 2) return reduce_scheduled(f, g, F, G, depth);
    return reduce(f, g, F, G);
}

// GMP's memory holds secret-derived values: wipe every block before it is released.
void* gmp_alloc(std::size_t n) {
    void* p = std::malloc(n);
    if (p == nullptr) std::abort();
    return p;
}
void* gmp_realloc(void* p, std::size_t old_n, std::size_t new_n) {
    void* q = gmp_alloc(new_n);
    std::memcpy(q, p, std::min(old_n, new_n));
    sodium_memzero(p, old_n);
    std::free(p);
    return q;
}
void gmp_free(void* p, std::size_t n) {
    if (p == nullptr) return;
    sodium_memzero(p, n);
    std::free(p);
}

}  // namespace

bool ntru_solve(Poly8& F_out, Poly8& G_out, const Poly8& f_in, const Poly8& g_in, int lim) {
    static std::once_flag once;
    std::call_once(once, [] { mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free); });
    BigPoly f(N), g(N), F, G;
    for (std::size_t i = 0; i < N; ++i) {
        f[i] = f_in[i];
        g[i] = g_in[i];
    }
    bool ok = solve(f, g, F, G, 0);
    if (ok) {
        for (std::size_t i = 0; i < N; ++i) {
            if (!F[i].fits_sint_p() || !G[i].fits_sint_p()) {
                ok = false;
                break;
            }
            long a = F[i].get_si(), b = G[i].get_si();
            if (a < -lim || a > lim || b < -lim || b > lim) {
                ok = false;
                break;
            }
            F_out[i] = static_cast<std::int8_t>(a);
            G_out[i] = static_cast<std::int8_t>(b);
        }
    }
    return ok;
}

}  // namespace pelun_crypto::falcon1024
