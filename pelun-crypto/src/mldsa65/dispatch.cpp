#include "pelun-crypto/src/mldsa65/dispatch.hpp"

#include <atomic>

#include "pelun-crypto/src/mldsa65/ntt.hpp"
#include "pelun-crypto/src/mldsa65/sampling.hpp"

namespace pelun_crypto::mldsa65 {

namespace portable {

namespace {

void pointwise(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) r.c[i] = montgomery_reduce(std::int64_t{a.c[i]} * b.c[i]);
}

void matrix_mul(PolyVecK& t, const PolyMatrix& a, const PolyVecL& v) {
    for (int i = 0; i < K; ++i) {
        for (int n = 0; n < N; ++n) {
            std::int32_t acc = 0;
            for (int j = 0; j < L; ++j) acc += montgomery_reduce(std::int64_t{a[i][j].c[n]} * v[j].c[n]);
            t[i].c[n] = reduce32(acc);
        }
    }
}

}  // namespace

const Backend BACKEND = {Implementation::Portable, ntt, invntt_tomont, pointwise, matrix_mul,
                         expand_a,                 expand_s, expand_mask};

}  // namespace portable

namespace {

const Backend* detect() {
    return avx2_available() ? &avx2::BACKEND : &portable::BACKEND;
}

std::atomic<const Backend*>& active() {
    static std::atomic<const Backend*> a{detect()};
    return a;
}

}  // namespace

bool avx2_available() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    }();
    return yes;
}

const Backend& backend() { return *active().load(std::memory_order_relaxed); }

Implementation current_implementation() { return backend().impl; }

bool force_implementation(Implementation impl) {
    if (impl == Implementation::Avx2) {
        if (!avx2_available()) return false;
        active().store(&avx2::BACKEND, std::memory_order_relaxed);
    } else {
        active().store(&portable::BACKEND, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace pelun_crypto::mldsa65
