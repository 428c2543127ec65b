// The FFT over R[x]/(x^n+1), n = 2^logn, and the FFT-domain operations of signing: included by
// fft.cpp (portable build) and fft_avx2.cpp (the same source compiled for AVX2, which vectorises the
// loops four values wide; no fused multiply-add, so every result rounds exactly as in the portable
// build). The includer opens the namespace.
//
// A real polynomial is represented by its values at the n/2 roots w_j = exp(i*pi*(2*rev(j)+1)/n),
// j < n/2 (the other roots are their conjugates), in bit-reversed order: real parts in f[0..n/2),
// imaginary parts in f[n/2..n). With this order the values at w and -w sit side by side, which
// makes splitting and merging local.
// No include guard: meant to be included once per implementation.

using tables::ROOT_IM;
using tables::ROOT_RE;

inline void fft(double* f, unsigned logn) {
    // Reduction modulo x^(n/2) - i is f_lo + i*f_hi: the storage layout already is that.
    const std::size_t hn = std::size_t(1) << (logn - 1);
    double* re = f;
    double* im = f + hn;
    for (unsigned s = 1; s < logn; ++s) {
        const std::size_t len = hn >> s;
        const std::size_t blocks = std::size_t(1) << (s - 1);
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t k = (std::size_t(1) << s) + b;
            const double zr = ROOT_RE[k], zi = ROOT_IM[k];
            const std::size_t j0 = b * 2 * len;
            for (std::size_t j = j0; j < j0 + len; ++j) {
                double ar = re[j], ai = im[j];
                double cr = re[j + len], ci = im[j + len];
                double tr = cr * zr - ci * zi;
                double ti = cr * zi + ci * zr;
                re[j] = ar + tr;
                im[j] = ai + ti;
                re[j + len] = ar - tr;
                im[j + len] = ai - ti;
            }
        }
    }
}

inline void ifft(double* f, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    double* re = f;
    double* im = f + hn;
    for (unsigned s = logn - 1; s >= 1; --s) {
        const std::size_t len = hn >> s;
        const std::size_t blocks = std::size_t(1) << (s - 1);
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t k = (std::size_t(1) << s) + b;
            const double zr = ROOT_RE[k], zi = -ROOT_IM[k];
            const std::size_t j0 = b * 2 * len;
            for (std::size_t j = j0; j < j0 + len; ++j) {
                double ar = re[j], ai = im[j];
                double cr = re[j + len], ci = im[j + len];
                re[j] = ar + cr;
                im[j] = ai + ci;
                double dr = ar - cr, di = ai - ci;
                re[j + len] = dr * zr - di * zi;
                im[j + len] = dr * zi + di * zr;
            }
        }
    }
    if (logn > 1) {
        const double scale = 1.0 / static_cast<double>(hn);
        for (std::size_t u = 0; u < 2 * hn; ++u) f[u] *= scale;
    }
}

inline void poly_add(double* a, const double* b, unsigned logn) {
    const std::size_t n = std::size_t(1) << logn;
    for (std::size_t u = 0; u < n; ++u) a[u] += b[u];
}

inline void poly_sub(double* a, const double* b, unsigned logn) {
    const std::size_t n = std::size_t(1) << logn;
    for (std::size_t u = 0; u < n; ++u) a[u] -= b[u];
}

inline void poly_neg(double* a, unsigned logn) {
    const std::size_t n = std::size_t(1) << logn;
    for (std::size_t u = 0; u < n; ++u) a[u] = -a[u];
}

inline void poly_adj_fft(double* a, unsigned logn) {
    const std::size_t n = std::size_t(1) << logn;
    for (std::size_t u = n >> 1; u < n; ++u) a[u] = -a[u];
}

inline void poly_mul_fft(double* a, const double* b, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    for (std::size_t u = 0; u < hn; ++u) {
        double ar = a[u], ai = a[u + hn], br = b[u], bi = b[u + hn];
        a[u] = ar * br - ai * bi;
        a[u + hn] = ar * bi + ai * br;
    }
}

inline void poly_muladj_fft(double* a, const double* b, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    for (std::size_t u = 0; u < hn; ++u) {
        double ar = a[u], ai = a[u + hn], br = b[u], bi = -b[u + hn];
        a[u] = ar * br - ai * bi;
        a[u + hn] = ar * bi + ai * br;
    }
}

inline void poly_mulselfadj_fft(double* a, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    for (std::size_t u = 0; u < hn; ++u) {
        double ar = a[u], ai = a[u + hn];
        a[u] = ar * ar + ai * ai;
        a[u + hn] = 0.0;
    }
}

inline void poly_mulconst(double* a, double c, unsigned logn) {
    const std::size_t n = std::size_t(1) << logn;
    for (std::size_t u = 0; u < n; ++u) a[u] *= c;
}

inline void poly_div_fft(double* a, const double* b, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    for (std::size_t u = 0; u < hn; ++u) {
        double ar = a[u], ai = a[u + hn], br = b[u], bi = b[u + hn];
        double m = 1.0 / (br * br + bi * bi);
        br *= m;
        bi = -bi * m;
        a[u] = ar * br - ai * bi;
        a[u + hn] = ar * bi + ai * br;
    }
}

inline void poly_invnorm2_fft(double* d, const double* a, const double* b, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    for (std::size_t u = 0; u < hn; ++u) {
        double ar = a[u], ai = a[u + hn], br = b[u], bi = b[u + hn];
        d[u] = 1.0 / ((ar * ar + ai * ai) + (br * br + bi * bi));
        d[u + hn] = 0.0;
    }
}

inline void poly_mul_autoadj_fft(double* a, const double* b, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    for (std::size_t u = 0; u < hn; ++u) {
        a[u] *= b[u];
        a[u + hn] *= b[u];
    }
}

inline void poly_split_fft(double* f0, double* f1, const double* f, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    const std::size_t qn = hn >> 1;
    f0[0] = f[0];
    f1[0] = f[hn];
    for (std::size_t u = 0; u < qn; ++u) {
        double ar = f[2 * u], ai = f[2 * u + hn];
        double br = f[2 * u + 1], bi = f[2 * u + 1 + hn];
        f0[u] = (ar + br) * 0.5;
        f0[u + qn] = (ai + bi) * 0.5;
        double dr = ar - br, di = ai - bi;
        double zr = ROOT_RE[hn + u], zi = -ROOT_IM[hn + u];
        f1[u] = (dr * zr - di * zi) * 0.5;
        f1[u + qn] = (dr * zi + di * zr) * 0.5;
    }
}

inline void poly_merge_fft(double* f, const double* f0, const double* f1, unsigned logn) {
    const std::size_t hn = std::size_t(1) << (logn - 1);
    const std::size_t qn = hn >> 1;
    f[0] = f0[0];
    f[hn] = f1[0];
    for (std::size_t u = 0; u < qn; ++u) {
        double ar = f0[u], ai = f0[u + qn];
        double br = f1[u], bi = f1[u + qn];
        double zr = ROOT_RE[hn + u], zi = ROOT_IM[hn + u];
        double tr = br * zr - bi * zi;
        double ti = br * zi + bi * zr;
        f[2 * u] = ar + tr;
        f[2 * u + hn] = ai + ti;
        f[2 * u + 1] = ar - tr;
        f[2 * u + 1 + hn] = ai - ti;
    }
}
