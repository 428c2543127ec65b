// Shared pieces of the Falcon-1024 implementation (not part of the public interface).
#pragma once
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/src/bytes.hpp"
#include "common/src/secret.hpp"
#include "pelun-crypto/src/keccak.hpp"

namespace pelun_crypto::falcon1024 {

inline constexpr unsigned LOGN = 10;
inline constexpr std::size_t N = 1024;
inline constexpr std::uint32_t Q = 12289;
// Bound on ||s1||^2 + ||s2||^2 (floor(beta^2)).
inline constexpr std::uint32_t L2_BOUND = 70265242;
// Bits per coefficient in the secret-key encoding.
inline constexpr unsigned FG_BITS = 5;
inline constexpr unsigned BIG_FG_BITS = 8;

using Poly16 = std::array<std::int16_t, N>;
using PolyU16 = std::array<std::uint16_t, N>;
using Poly8 = std::array<std::int8_t, N>;

// ---- codec ----
// Public key: header 0x0A and 1024 coefficients of 14 bits, each below q.
void encode_public_key(std::uint8_t out[1793], const PolyU16& h);
bool decode_public_key(PolyU16& h, pelun::ByteView pk);
// Secret key: header 0x5A, f and g on 5 bits, F on 8 bits (two's complement, most significant bit
// first); the value -2^(bits-1) is refused.
void encode_secret_key(std::uint8_t out[2305], const Poly8& f, const Poly8& g, const Poly8& F);
bool decode_secret_key(Poly8& f, Poly8& g, Poly8& F, pelun::ByteView sk);
// Length in bytes of the compressed form of s, or 0 if a coefficient is outside [-2047, 2047]:
// what compress() returns given room enough, computed without branches on s.
std::size_t compressed_size(const Poly16& s);
// Compressed s2: returns the number of bytes written, 0 if it does not fit in cap bytes or a
// coefficient is outside [-2047, 2047].
std::size_t compress(std::uint8_t* out, std::size_t cap, const Poly16& s);
// Canonical decoding; returns the number of bytes consumed, 0 on any malformed input (magnitude
// above 2047, "-0", non-zero unused bits in the last byte, input too short).
std::size_t decompress(Poly16& s, const std::uint8_t* in, std::size_t len);

// ---- arithmetic modulo q ----
void ntt(std::uint32_t a[N]);
void intt(std::uint32_t a[N]);
std::uint32_t mq_mul(std::uint32_t a, std::uint32_t b);
std::uint32_t mq_inv(std::uint32_t a);  // a^(q-2), constant time
// h = g/f mod (q, x^n+1); false when f is not invertible.
bool compute_public(PolyU16& h, const Poly8& f, const Poly8& g);
// r = a*b mod (q, x^n+1) in [0, q), for |a[i]| < q and b[i] < q.
void mul_mod_q(PolyU16& r, const Poly16& a, const PolyU16& b);
// G from f, g, F (G = g*F/f mod q); false when f is not invertible or G is out of range.
bool complete_private(Poly8& G, const Poly8& f, const Poly8& g, const Poly8& F);

// ---- hashing ----
// SHAKE256(nonce ‖ msg) to a point of Z_q[x]/(x^n+1), 16-bit big-endian draws below 5q.
void hash_to_point(PolyU16& c, const std::uint8_t nonce[40], pelun::ByteView msg);
// ||s1||^2 + ||s2||^2 within the bound.
bool is_short(const Poly16& s1, const Poly16& s2);

// ---- floating-point FFT (n/2 complex values: re[0..n/2), im in [n/2..n)) ----
void fft(double* f, unsigned logn);
void ifft(double* f, unsigned logn);
void poly_add(double* a, const double* b, unsigned logn);
void poly_sub(double* a, const double* b, unsigned logn);
void poly_neg(double* a, unsigned logn);
void poly_adj_fft(double* a, unsigned logn);
void poly_mul_fft(double* a, const double* b, unsigned logn);
void poly_muladj_fft(double* a, const double* b, unsigned logn);  // a <- a*adj(b)
void poly_mulselfadj_fft(double* a, unsigned logn);             // a <- a*adj(a)
void poly_mulconst(double* a, double c, unsigned logn);
void poly_div_fft(double* a, const double* b, unsigned logn);
// d = 1/(a*adj(a) + b*adj(b)) (self-adjoint, imaginary parts zero)
void poly_invnorm2_fft(double* d, const double* a, const double* b, unsigned logn);
// a <- a*b where b is self-adjoint
void poly_mul_autoadj_fft(double* a, const double* b, unsigned logn);
// f(x) = f0(x^2) + x*f1(x^2) in FFT form.
void poly_split_fft(double* f0, double* f1, const double* f, unsigned logn);
void poly_merge_fft(double* f, const double* f0, const double* f1, unsigned logn);

// ---- the sampler's generator (ChaCha20 seeded from SHAKE256) ----
struct Prng {
    std::uint8_t buf[512];
    std::uint8_t state[56];  // 48 key/iv bytes, then a 64-bit block counter (little-endian)
    std::size_t ptr;
    void init(Shake256& src);
    void refill();
    std::uint8_t next_u8() {
        std::uint8_t v = buf[ptr++];
        if (ptr == sizeof buf) refill();
        return v;
    }
    std::uint64_t next_u64() {
        if (ptr >= sizeof buf - 9) refill();
        std::uint64_t v = pelun::le64(buf + ptr);
        ptr += 8;
        return v;
    }
};

struct SamplerContext {
    Prng p;
    double sigma_min;
};
// SamplerZ(mu, sigma') with isigma = 1/sigma'.
int sampler_z(SamplerContext& sc, double mu, double isigma);

// ---- floating-point helpers without branches ----
// The compiler's own forms branch on the value (std::floor and rint range checks without SSE4.1,
// std::sqrt's errno path for negative inputs); these use only arithmetic and masks, so that the
// signing values they see stay secret.

// Round to nearest, ties to even (rint under the default rounding mode), for |x| < 2^63.
inline std::int64_t fpr_rint(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    // All ones when |x| >= 2^52 (biased exponent above 1074): x is then an integer already.
    const std::uint64_t big = 0 - ((1074 - ((bits >> 52) & 0x7FF)) >> 63);
    // Below 2^52, adding 2^52 with the sign of x lands where the spacing of doubles is 1, so the
    // addition itself rounds to the nearest integer, ties to even.
    const double c = std::bit_cast<double>(0x4330000000000000ull | (bits & 0x8000000000000000ull));
    const double small = std::bit_cast<double>(bits & ~big);
    const std::int64_t rs = static_cast<std::int64_t>(small + c) - static_cast<std::int64_t>(c);
    const std::int64_t rb = static_cast<std::int64_t>(std::bit_cast<double>(bits & big));
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(rs) & ~big) | (static_cast<std::uint64_t>(rb) & big));
}

// Largest integer not above x, for |x| < 2^52.
inline std::int64_t fpr_floor(double x) {
    const std::int64_t r = static_cast<std::int64_t>(x);  // truncation towards zero
    // x < r exactly when r - x (computed exactly) is positive, i.e. its bit pattern as a signed
    // integer is above zero.
    const auto d = std::bit_cast<std::uint64_t>(static_cast<double>(r) - x);
    return r - static_cast<std::int64_t>(((0 - d) & ~d) >> 63);
}

// Square root without the errno path (inputs here are never negative).
inline double fpr_sqrt(double x) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(x)));
#else
    return std::sqrt(x);  // other targets: not checked for constant time
#endif
}

}  // namespace pelun_crypto::falcon1024
