// The FFT-domain operations, on the implementation chosen at run time (see fft_impl.hpp); the ones
// only key generation uses run the portable code.
#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024 {

namespace portable {
#include "pelun-crypto/src/falcon1024/fft_impl.hpp"
}  // namespace portable

// Each wrapper reads backend() on every call, so a later force_implementation() applies from the
// next call on.
void fft(double* f, unsigned logn) { backend().fft(f, logn); }
void ifft(double* f, unsigned logn) { backend().ifft(f, logn); }
void poly_add(double* a, const double* b, unsigned logn) { backend().poly_add(a, b, logn); }
void poly_sub(double* a, const double* b, unsigned logn) { backend().poly_sub(a, b, logn); }
void poly_neg(double* a, unsigned logn) { backend().poly_neg(a, logn); }
// Adjoint, division, inverse norm and auto-adjoint product have no Backend entry, so they always
// run the portable copy of fft_impl.hpp included above, whatever backend is active. Results stay
// the same because both builds round identically.
void poly_adj_fft(double* a, unsigned logn) { portable::poly_adj_fft(a, logn); }
void poly_mul_fft(double* a, const double* b, unsigned logn) { backend().poly_mul_fft(a, b, logn); }
void poly_muladj_fft(double* a, const double* b, unsigned logn) { backend().poly_muladj_fft(a, b, logn); }
void poly_mulselfadj_fft(double* a, unsigned logn) { backend().poly_mulselfadj_fft(a, logn); }
void poly_mulconst(double* a, double c, unsigned logn) { backend().poly_mulconst(a, c, logn); }
void poly_div_fft(double* a, const double* b, unsigned logn) { portable::poly_div_fft(a, b, logn); }
void poly_invnorm2_fft(double* d, const double* a, const double* b, unsigned logn) {
    portable::poly_invnorm2_fft(d, a, b, logn);
}
// Only b's real halves are read, so b must be self-adjoint with zero imaginary parts, as
// poly_mulselfadj_fft and poly_invnorm2_fft produce.
void poly_mul_autoadj_fft(double* a, const double* b, unsigned logn) { portable::poly_mul_autoadj_fft(a, b, logn); }
// Splits one n-value FFT polynomial into two of n/2 values each; poly_merge_fft below undoes it.
void poly_split_fft(double* f0, double* f1, const double* f, unsigned logn) {
    backend().poly_split_fft(f0, f1, f, logn);
}
void poly_merge_fft(double* f, const double* f0, const double* f1, unsigned logn) {
    backend().poly_merge_fft(f, f0, f1, logn);
}

}  // namespace pelun_crypto::falcon1024
