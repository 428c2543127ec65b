// The two implementations of Falcon-1024's hot loops: portable C++ and AVX2. One is chosen once
// from CPUID; both give bit-identical results (the floating-point code rounds the same operations
// in the same order, without fused multiply-add). Tests, tools and benchmarks may force either.
#pragma once
#include <cstdint>

#include "pelun-crypto/src/falcon1024/internal.hpp"

namespace pelun_crypto::falcon1024 {

enum class Implementation { Portable, Avx2 };

struct Backend {
    Implementation impl;
    // Eight ChaCha20 blocks into the generator's buffer (layout in sampler.cpp); advances the
    // block counter in state.
    void (*prng_refill)(std::uint8_t buf[512], std::uint8_t state[56]);
    // SamplerZ(mu, sigma') with isigma = 1/sigma'.
    int (*sampler_z)(SamplerContext& sc, double mu, double isigma);
    // r = a*b mod (q, x^n+1) in [0, q), for |a[i]| < q and b[i] < q.
    void (*mul_mod_q)(PolyU16& r, const Poly16& a, const PolyU16& b);
    // See complete_private() in internal.hpp.
    bool (*complete_private)(Poly8& G, const Poly8& f, const Poly8& g, const Poly8& F);
    // The FFT and the FFT-domain operations of internal.hpp.
    void (*fft)(double* f, unsigned logn);
    void (*ifft)(double* f, unsigned logn);
    void (*poly_add)(double* a, const double* b, unsigned logn);
    void (*poly_sub)(double* a, const double* b, unsigned logn);
    void (*poly_neg)(double* a, unsigned logn);
    void (*poly_mul_fft)(double* a, const double* b, unsigned logn);
    void (*poly_muladj_fft)(double* a, const double* b, unsigned logn);
    void (*poly_mulselfadj_fft)(double* a, unsigned logn);
    void (*poly_mulconst)(double* a, double c, unsigned logn);
    void (*poly_split_fft)(double* f0, double* f1, const double* f, unsigned logn);
    void (*poly_merge_fft)(double* f, const double* f0, const double* f1, unsigned logn);
};

// Whether this processor (and build) can run the AVX2 implementation.
bool avx2_available();
// The implementation in use: AVX2 when available, unless forced.
const Backend& backend();
Implementation current_implementation();
// Forces an implementation for the whole process (tests, tools, benchmarks); false when AVX2 is
// asked for but not available.
bool force_implementation(Implementation impl);

namespace portable {
void prng_refill(std::uint8_t buf[512], std::uint8_t state[56]);
int sampler_z(SamplerContext& sc, double mu, double isigma);
void mul_mod_q(PolyU16& r, const Poly16& a, const PolyU16& b);
bool complete_private(Poly8& G, const Poly8& f, const Poly8& g, const Poly8& F);
extern const Backend BACKEND;
}
namespace avx2 {
void prng_refill(std::uint8_t buf[512], std::uint8_t state[56]);
int sampler_z(SamplerContext& sc, double mu, double isigma);
void mul_mod_q(PolyU16& r, const Poly16& a, const PolyU16& b);
bool complete_private(Poly8& G, const Poly8& f, const Poly8& g, const Poly8& F);
extern const Backend BACKEND;
}

}  // namespace pelun_crypto::falcon1024
