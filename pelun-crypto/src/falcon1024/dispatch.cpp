/*
 * Chooses, once per process, which table of Falcon-1024 kernels the rest of the code calls,
 * portable C++ or AVX2, and lets callers override that choice. The portable table is built here
 * from fft_impl.hpp and the portable sampler and NTT functions. A single atomic pointer, set up on
 * first use from CPU detection, is read by backend() and replaced by force_implementation(); it
 * only ever points at one of the two constant tables.
 */
#include "pelun-crypto/src/falcon1024/dispatch.hpp"

#include <atomic>

#include "pelun-crypto/src/falcon1024/tables.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"

namespace pelun_crypto::falcon1024 {

namespace portable {

#include "pelun-crypto/src/falcon1024/fft_impl.hpp"

const Backend BACKEND = {
    .impl = Implementation::Portable,
    .prng_refill = prng_refill,
    .sampler_z = sampler_z,
    .mul_mod_q = mul_mod_q,
    .complete_private = complete_private,
    .fft = fft,
    .ifft = ifft,
    .poly_add = poly_add,
    .poly_sub = poly_sub,
    .poly_neg = poly_neg,
    .poly_mul_fft = poly_mul_fft,
    .poly_muladj_fft = poly_muladj_fft,
    .poly_mulselfadj_fft = poly_mulselfadj_fft,
    .poly_mulconst = poly_mulconst,
    .poly_split_fft = poly_split_fft,
    .poly_merge_fft = poly_merge_fft,
};

}  // namespace portable

namespace {

// A function-local static, so CPU detection runs exactly once, on the first call from any thread.
std::atomic<const Backend*>& active() {
    static std::atomic<const Backend*> a{avx2_available() ? &avx2::BACKEND : &portable::BACKEND};
    return a;
}

}  // namespace

// The AVX2 files are built with BMI2 and POPCNT as well, as the ML-DSA-65 ones are.
bool avx2_available() { return mldsa65::avx2_available(); }

const Backend& backend() { return *active().load(std::memory_order_relaxed); }

Implementation current_implementation() { return backend().impl; }

// Asking for Portable always succeeds; asking for AVX2 without support returns false and leaves
// the current choice in place.
bool force_implementation(Implementation impl) {
    if (impl == Implementation::Avx2) {
        if (!avx2_available()) return false;
        active().store(&avx2::BACKEND, std::memory_order_relaxed);
    } else {
        active().store(&portable::BACKEND, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace pelun_crypto::falcon1024
