// NTRUSolve: given f and g, find F and G with f*G - g*F = q in Z[x]/(x^n+1), reduced against (f, g)
// with Babai's round-off. The recursion goes through field norms down to degree 1, solves there
// with the extended Euclidean algorithm, and lifts back up; at each level the lifted (F, G) is
// reduced. Coefficients grow to thousands of bits at the deepest levels; GMP carries them.
//
// Which (f, g) a seed ends up with depends on which candidates NTRUSolve rejects, so the reduction
// reproduces the reference implementation's arithmetic exactly, not just its mathematics: its
// schedule of scales, its fixed word lengths (values wrap around where its buffers would), its
// floating-point operands taken from the top words only, its single floating-point round at
// depths 1 and 0. A reduction that is merely good enough diverges from it on about one seed in 70:
// the rounding of k sometimes lands the other way, and whether a later k stays in range follows.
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

// x reduced to a signed integer of `bits` bits (two's complement wrap-around).
mpz_class smod(const mpz_class& x, unsigned long bits) {
    mpz_class r;
    mpz_fdiv_r_2exp(r.get_mpz_t(), x.get_mpz_t(), bits);
    if (mpz_tstbit(r.get_mpz_t(), bits - 1)) {
        mpz_class t;
        mpz_ui_pow_ui(t.get_mpz_t(), 2, bits);
        r -= t;
    }
    return r;
}

// The reference keeps big integers in 31-bit words, converts to floating point only the top
// `top` words of a `words`-word value (the rest is dropped, rounding towards minus infinity) and
// sums the words from the least significant one up, rounding at each addition. Returns that value
// times 2^-(31*(words - top)). Which (f, g) pass key generation depends on these exact doubles.
double top_words_to_double(const mpz_class& x, long words, long top) {
    mpz_class w = smod(x, 31UL * static_cast<unsigned long>(words));
    mpz_fdiv_q_2exp(w.get_mpz_t(), w.get_mpz_t(), 31UL * static_cast<unsigned long>(words - top));
    const bool neg = w < 0;
    if (neg) w = -w;
    double acc = 0.0;
    for (long v = 0; v < top; ++v) {
        mpz_class t;
        mpz_fdiv_q_2exp(t.get_mpz_t(), w.get_mpz_t(), 31UL * static_cast<unsigned long>(v));
        const unsigned long word = mpz_fdiv_ui(t.get_mpz_t(), 0x80000000UL);
        acc += std::ldexp(static_cast<double>(word), static_cast<int>(31 * v));
    }
    return neg ? -acc : acc;
}

// Word lengths of the reference's fixed-size buffers: f and g at each depth, and the unreduced
// F and G; bit lengths (average, standard deviation) of f and g per depth, for its schedule.
constexpr long SMALL_WORDS[11] = {1, 1, 2, 2, 4, 7, 14, 27, 53, 106, 209};
constexpr long LARGE_WORDS[10] = {2, 2, 5, 7, 12, 21, 40, 78, 157, 308};
constexpr int BITLEN_AVG[11] = {4, 11, 24, 50, 102, 202, 401, 794, 1577, 3138, 6308};
constexpr int BITLEN_STD[11] = {0, 1, 1, 1, 1, 2, 4, 5, 8, 13, 25};

// A value the reference could not hold in `words` signed 31-bit words (its residue-number
// buffers wrap there): the solve fails.
bool fits_words(const BigPoly& a, long words) { return static_cast<long>(max_bits(a)) <= 31 * words - 2; }

// Babai reduction of (F, G) against (f, g) at depths 2 to 9, on the reference implementation's
// schedule and in its arithmetic: k is taken at scales s0, s0 - 25, ..., 0 with
// s0 = 31*LARGE_WORDS[depth] - (avg - 6*std); F and G live in a word length that shrinks as the
// expected size of (F, G) does (values wrap around at that length); the floating-point operands
// come from the top ten words only. A scaled k outside (-2^31 + 1, 2^31 - 1) makes the solve fail,
// so that (f, g) is drawn again. The result is left at the word length of f and g at this depth.
bool reduce_scheduled(const BigPoly& f, const BigPoly& g, BigPoly& F, BigPoly& G, unsigned depth) {
    const std::size_t m = f.size();
    const unsigned logm = log2_of(m);
    const long slen = SMALL_WORDS[depth];
    const long llen = LARGE_WORDS[depth];
    if (!fits_words(f, slen) || !fits_words(g, slen) || !fits_words(F, llen) || !fits_words(G, llen)) return false;
    const long rf = std::min(slen, 10L);
    const long scale_fg = 31 * (slen - rf);
    Vec<double> fa(m), ga(m), den(m), Fa(m), Ga(m);
    for (std::size_t i = 0; i < m; ++i) {
        fa[i] = top_words_to_double(f[i], slen, rf);
        ga[i] = top_words_to_double(g[i], slen, rf);
    }
    fft(fa.data(), logm);
    fft(ga.data(), logm);
    poly_invnorm2_fft(den.data(), fa.data(), ga.data(), logm);

    const long minbl_fg = BITLEN_AVG[depth] - 6L * BITLEN_STD[depth];
    const long maxbl_fg = BITLEN_AVG[depth] + 6L * BITLEN_STD[depth];
    long fglen = llen;
    long maxbl_FG = 31 * llen;
    long scale = maxbl_FG - minbl_fg;
    BigPoly kp(m);
    for (;;) {
        const long rl = std::min(fglen, 10L);
        const long scale_FG = 31 * (fglen - rl);
        for (std::size_t i = 0; i < m; ++i) {
            Fa[i] = top_words_to_double(F[i], fglen, rl);
            Ga[i] = top_words_to_double(G[i], fglen, rl);
        }
        // (F*adj(f) + G*adj(g)) / (f*adj(f) + g*adj(g)), scaled by 2^(scale_FG - scale_fg)
        fft(Fa.data(), logm);
        fft(Ga.data(), logm);
        poly_muladj_fft(Fa.data(), fa.data(), logm);
        poly_muladj_fft(Ga.data(), ga.data(), logm);
        poly_add(Ga.data(), Fa.data(), logm);
        poly_mul_autoadj_fft(Ga.data(), den.data(), logm);
        ifft(Ga.data(), logm);
        const int sc = static_cast<int>(scale_FG - scale_fg - scale);
        bool any = false;
        for (std::size_t i = 0; i < m; ++i) {
            const double xv = std::ldexp(Ga[i], sc);
            if (!(xv > -2147483647.0 && xv < 2147483647.0)) return false;
            const std::int64_t k = fpr_rint(xv);
            kp[i] = static_cast<long>(k);
            any |= k != 0;
        }
        if (any) {
            BigPoly kf = mul(kp, f);
            BigPoly kg = mul(kp, g);
            const unsigned long bits = 31UL * static_cast<unsigned long>(fglen);
            for (std::size_t i = 0; i < m; ++i) {
                mpz_mul_2exp(kf[i].get_mpz_t(), kf[i].get_mpz_t(), static_cast<unsigned long>(scale));
                mpz_mul_2exp(kg[i].get_mpz_t(), kg[i].get_mpz_t(), static_cast<unsigned long>(scale));
                F[i] = smod(F[i] - kf[i], bits);
                G[i] = smod(G[i] - kg[i], bits);
            }
        }
        // The expected size of (F, G) if (f, g) were as large as the schedule allows; the word
        // length follows it down.
        const long new_maxbl_FG = scale + maxbl_fg + 10;
        if (new_maxbl_FG < maxbl_FG) {
            maxbl_FG = new_maxbl_FG;
            if (fglen * 31 >= maxbl_FG + 31) --fglen;
        }
        if (scale <= 0) break;
        scale = std::max(0L, scale - 25);
    }
    const unsigned long out_bits = 31UL * static_cast<unsigned long>(std::min(fglen, slen));
    for (std::size_t i = 0; i < m; ++i) {
        F[i] = smod(F[i], out_bits);
        G[i] = smod(G[i], out_bits);
    }
    return true;
}

// Depth 1 (degree 512), as the reference does it: one round of reduction, entirely in floating
// point (F - k*f and G - k*g included, rounded back to integers), each result kept in one signed
// 31-bit word.
bool reduce_depth1(const BigPoly& f, const BigPoly& g, BigPoly& F, BigPoly& G) {
    const std::size_t m = f.size();
    const unsigned logm = log2_of(m);
    const long slen = SMALL_WORDS[1];
    const long llen = LARGE_WORDS[1];
    if (!fits_words(f, slen) || !fits_words(g, slen) || !fits_words(F, llen) || !fits_words(G, llen)) return false;
    Vec<double> Fa(m), Ga(m), fa(m), ga(m), k(m), den(m);
    for (std::size_t i = 0; i < m; ++i) {
        Fa[i] = top_words_to_double(F[i], llen, llen);
        Ga[i] = top_words_to_double(G[i], llen, llen);
        fa[i] = top_words_to_double(f[i], slen, slen);
        ga[i] = top_words_to_double(g[i], slen, slen);
    }
    fft(Fa.data(), logm);
    fft(Ga.data(), logm);
    fft(fa.data(), logm);
    fft(ga.data(), logm);
    // k = round((F*adj(f) + G*adj(g)) / (f*adj(f) + g*adj(g)))
    Vec<double> t(m);
    std::copy(Fa.begin(), Fa.end(), k.begin());
    std::copy(Ga.begin(), Ga.end(), t.begin());
    poly_muladj_fft(k.data(), fa.data(), logm);
    poly_muladj_fft(t.data(), ga.data(), logm);
    poly_add(k.data(), t.data(), logm);
    poly_invnorm2_fft(den.data(), fa.data(), ga.data(), logm);
    poly_mul_autoadj_fft(k.data(), den.data(), logm);
    ifft(k.data(), logm);
    constexpr double TWO63M1 = 9223372036854775807.0;  // rounds to 2^63
    for (std::size_t i = 0; i < m; ++i) {
        if (!(k[i] < TWO63M1 && k[i] > -TWO63M1)) return false;
        k[i] = static_cast<double>(static_cast<std::int64_t>(__builtin_rint(k[i])));
    }
    fft(k.data(), logm);
    poly_mul_fft(fa.data(), k.data(), logm);
    poly_mul_fft(ga.data(), k.data(), logm);
    poly_sub(Fa.data(), fa.data(), logm);
    poly_sub(Ga.data(), ga.data(), logm);
    ifft(Fa.data(), logm);
    ifft(Ga.data(), logm);
    for (std::size_t i = 0; i < m; ++i) {
        if (!(std::fabs(Fa[i]) < TWO63M1 && std::fabs(Ga[i]) < TWO63M1)) return false;
        F[i] = smod(from_i128(static_cast<std::int64_t>(__builtin_rint(Fa[i]))), 31);
        G[i] = smod(from_i128(static_cast<std::int64_t>(__builtin_rint(Ga[i]))), 31);
    }
    return true;
}

// Depth 0, as the reference does it: F, G, F*adj(f) + G*adj(g) and f*adj(f) + g*adj(g) are taken
// modulo its first 31-bit prime and centred; k is the rounded quotient of the last two computed in
// floating point; one round; F - k*f and G - k*g are again taken modulo that prime.
constexpr long P0 = 2147473409;

bool reduce_depth0(const BigPoly& f, const BigPoly& g, BigPoly& F, BigPoly& G) {
    const std::size_t m = f.size();
    const unsigned logm = log2_of(m);
    const mpz_class p = P0;
    auto centre = [&](mpz_class x) {
        mpz_fdiv_r(x.get_mpz_t(), x.get_mpz_t(), p.get_mpz_t());
        if (x > (P0 - 1) / 2) x -= p;
        return x;
    };
    for (std::size_t i = 0; i < m; ++i) {
        F[i] = centre(F[i]);
        G[i] = centre(G[i]);
    }
    BigPoly fadj(m), gadj(m);
    fadj[0] = f[0];
    gadj[0] = g[0];
    for (std::size_t i = 1; i < m; ++i) {
        fadj[m - i] = -f[i];
        gadj[m - i] = -g[i];
    }
    BigPoly num = mul(F, fadj), num2 = mul(G, gadj), den = mul(f, fadj), den2 = mul(g, gadj);
    Vec<double> nd(m), dd(m);
    for (std::size_t i = 0; i < m; ++i) {
        nd[i] = static_cast<double>(centre(num[i] + num2[i]).get_si());
        dd[i] = static_cast<double>(centre(den[i] + den2[i]).get_si());
    }
    fft(dd.data(), logm);
    fft(nd.data(), logm);
    const std::size_t hm = m / 2;
    for (std::size_t u = 0; u < hm; ++u) {
        const double ib = 1.0 / dd[u];
        nd[u] *= ib;
        nd[u + hm] *= ib;
    }
    ifft(nd.data(), logm);
    BigPoly kp(m);
    for (std::size_t i = 0; i < m; ++i) {
        // the reference keeps k in a 32-bit integer
        const auto k = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(fpr_rint(nd[i]))));
        kp[i] = static_cast<long>(k);
    }
    BigPoly kf = mul(kp, f), kg = mul(kp, g);
    for (std::size_t i = 0; i < m; ++i) {
        F[i] = centre(F[i] - kf[i]);
        G[i] = centre(G[i] - kg[i]);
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
        return fits_words(f, SMALL_WORDS[depth]) && fits_words(g, SMALL_WORDS[depth]) &&
               fits_words(F, SMALL_WORDS[depth]) && fits_words(G, SMALL_WORDS[depth]);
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
    if (depth == 1) return reduce_depth1(f, g, F, G);
    return reduce_depth0(f, g, F, G);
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
        // Wrapped-around intermediate values leave a wrong (F, G): check f*G - g*F = q.
        BigPoly fG = mul(f, G), gF = mul(g, F);
        for (std::size_t i = 0; i < N && ok; ++i) ok = fG[i] - gF[i] == (i == 0 ? long(Q) : 0L);
    }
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
