// The AVX2 implementation: its own sampler and NTT (sampler_avx2.cpp, ntt_avx2.cpp) and the FFT
// source of fft_impl.hpp compiled for AVX2.
#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024::avx2 {

namespace {
#include "pelun-crypto/src/falcon1024/fft_impl.hpp"
}  // namespace

const Backend BACKEND = {
    .impl = Implementation::Avx2,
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

}  // namespace pelun_crypto::falcon1024::avx2
