/*
 * Implements the per-coefficient steps in portable C++ and gathers them, with the portable NTT,
 * sampling and packing routines, into one table of function pointers. The other table of the same
 * type is avx2::BACKEND. The table in use is an atomic pointer, set on first use from a CPU
 * feature probe. backend() reads it, and force_implementation replaces it for the whole process.
 * The checking steps OR together the masks from norm_exceeds_mask over every coefficient rather
 * than stopping at a failure. The exception is check_norm, which returns at the first failing
 * coefficient.
 */
#include "pelun-crypto/src/mldsa65/dispatch.hpp"

#include <atomic>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-crypto/src/mldsa65/ntt.hpp"
#include "pelun-crypto/src/mldsa65/packing.hpp"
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
            // Each product is Montgomery-reduced before it is added, so the 32-bit sum only
            // collects reduced terms. A single reduce32 follows after all L terms.
            for (int j = 0; j < L; ++j) acc += montgomery_reduce(std::int64_t{a[i][j].c[n]} * v[j].c[n]);
            t[i].c[n] = reduce32(acc);
        }
    }
}

void power2round_poly(Poly& t1, Poly& t0, const Poly& t, const Poly& s2) {
    for (int n = 0; n < N; ++n) {
        // freeze gives the canonical representative that power2round expects. The header's formula
        // applies it to t + s2.
        std::int32_t a = freeze(t.c[n] + s2.c[n]);
        std::int32_t a0;
        t1.c[n] = power2round(a0, a);
        t0.c[n] = a0;
    }
}

void highbits(Poly& w1, Poly& w) {
    for (int n = 0; n < N; ++n) {
        std::int32_t a = caddq(w.c[n]);
        // Writes the caddq value back, so w itself leaves this step in [0, q). make_hint later
        // relies on that range for r.
        w.c[n] = a;
        std::int32_t r0;
        w1.c[n] = decompose(r0, a);
    }
}

std::uint32_t add_check_norm(Poly& z, const Poly& y, std::int32_t bound) {
    std::uint32_t reject = 0;
    for (int n = 0; n < N; ++n) {
        std::int32_t v = reduce32(z.c[n] + y.c[n]);
        z.c[n] = v;
        // ORing the masks keeps the loop going over all N coefficients whatever the data.
        reject |= norm_exceeds_mask(v, bound);
    }
    return reject;
}

std::uint32_t sub_check_lowbits(Poly& r, const Poly& w, const Poly& cs2) {
    std::uint32_t reject = 0;
    for (int n = 0; n < N; ++n) {
        std::int32_t v = freeze(w.c[n] - cs2.c[n]);
        r.c[n] = v;
        std::int32_t r0;
        // Only the low part r0 is used here; the high bits returned by decompose are discarded.
        decompose(r0, v);
        reject |= norm_exceeds_mask(r0, GAMMA2 - BETA);
    }
    return reject;
}

std::uint32_t make_hint(Poly& h, const Poly& r, const Poly& ct0, std::uint32_t& ones) {
    std::uint32_t reject = 0;
    for (int n = 0; n < N; ++n) {
        std::int32_t c = reduce32(ct0.c[n]);
        reject |= norm_exceeds_mask(c, GAMMA2);
        std::int32_t r0;
        std::int32_t hi_rc = decompose(r0, freeze(r.c[n] + c));
        std::int32_t hi_r = decompose(r0, r.c[n]);
        std::uint32_t diff = static_cast<std::uint32_t>(hi_rc ^ hi_r);
        // diff | -diff has bit 31 set exactly when diff is nonzero. For example, diff = 3 gives 3
        // | 0xFFFFFFFD, whose top bit is 1, while diff = 0 gives 0.
        std::uint32_t bit = (diff | (0u - diff)) >> 31;  // 1 iff the high bits differ
        h.c[n] = static_cast<std::int32_t>(bit);
        // ones is never reset here, so it adds up across polynomials. The caller must zero it
        // before the first call.
        ones += bit;
    }
    return reject;
}

void expand_a_tr(PolyMatrix& a, const std::uint8_t rho[32], const std::uint8_t pk[PK_BYTES],
                 std::uint8_t tr[TR_BYTES]) {
    expand_a(a, rho);
    Shake256 h;
    h.absorb(pk, PK_BYTES);
    h.finalize();
    h.squeeze(tr, TR_BYTES);
}

std::uint32_t check_norm(const Poly& a, std::int32_t bound) {
    // An early return is acceptable here because verification inputs are public.
    for (int n = 0; n < N; ++n)
        if (norm_exceeds_mask(a.c[n], bound)) return ~0u;
    return 0;
}

void sub_reduce(Poly& a, const Poly& b) {
    for (int n = 0; n < N; ++n) a.c[n] = reduce32(a.c[n] - b.c[n]);
}

void shift_d(Poly& a) {
    for (int n = 0; n < N; ++n) a.c[n] <<= D;
}

void use_hint_poly(Poly& w1, const Poly& w, const Poly& h) {
    // w1 may alias w because each coefficient is read before it is written.
    for (int n = 0; n < N; ++n) w1.c[n] = use_hint(caddq(w.c[n]), h.c[n]);
}

}  // namespace

const Backend BACKEND = {
    .impl = Implementation::Portable,
    .ntt = ntt,
    .invntt_tomont = invntt_tomont,
    .pointwise = pointwise,
    .matrix_mul = matrix_mul,
    .expand_a = expand_a,
    .expand_a_tr = expand_a_tr,
    .expand_s = expand_s,
    .expand_mask = expand_mask,
    .power2round = power2round_poly,
    .highbits = highbits,
    .add_check_norm = add_check_norm,
    .sub_check_lowbits = sub_check_lowbits,
    .make_hint = make_hint,
    .check_norm = check_norm,
    .sub_reduce = sub_reduce,
    .shift_d = shift_d,
    .use_hint = use_hint_poly,
    .pack_t1 = pack_t1,
    .unpack_t1 = unpack_t1,
    .pack_eta = pack_eta,
    .unpack_eta = unpack_eta,
    .pack_t0 = pack_t0,
    .unpack_t0 = unpack_t0,
    .pack_z = pack_z,
    .unpack_z = unpack_z,
    .pack_w1 = pack_w1,
};

}  // namespace portable

namespace {

const Backend* detect() {
    return avx2_available() ? &avx2::BACKEND : &portable::BACKEND;
}

std::atomic<const Backend*>& active() {
    // A function-local static is initialised once, even under concurrent first calls. Detection
    // therefore runs at most once per process.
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
        // A refused request returns before this store, leaving the current table unchanged.
        active().store(&avx2::BACKEND, std::memory_order_relaxed);
    } else {
        // Any value other than Avx2 selects the portable table.
        active().store(&portable::BACKEND, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace pelun_crypto::mldsa65
