// ML-DSA-65 key generation, signing and verification (FIPS 204 Algorithms 1-3 and 6-8).
#include <cstring>
#include <memory>
#include <new>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-crypto/src/ct.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"
#include "pelun-crypto/src/mldsa65/packing.hpp"
#include "pelun-crypto/src/mldsa65/sampling.hpp"

namespace pelun_crypto::mldsa65 {

namespace {

// Working memory of one operation, on the heap (about 100 KiB) and wiped before it is freed.
template <class T>
struct Wiped {
    // Zeroes with libsodium before freeing; the delete passes the same alignment that new_work
    // used to allocate.
    void operator()(T* p) const {
        sodium_memzero(static_cast<void*>(p), sizeof(T));
        ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)});
    }
};
template <class T>
using WorkPtr = std::unique_ptr<T, Wiped<T>>;
template <class T>
WorkPtr<T> new_work() {
    // Raw aligned storage with no constructor run, so every field holds whatever the allocator
    // returned until it is written.
    void* mem = ::operator new(sizeof(T), std::align_val_t{alignof(T)});
    return WorkPtr<T>(static_cast<T*>(mem));
}
// Verification handles public data only: nothing to wipe.
template <class T>
struct Freed {
    void operator()(T* p) const { ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)}); }
};
template <class T>
std::unique_ptr<T, Freed<T>> new_public_work() {
    return std::unique_ptr<T, Freed<T>>(static_cast<T*>(::operator new(sizeof(T), std::align_val_t{alignof(T)})));
}

// Absorbs the parts in order, so the digest is of their concatenation.
void shake256(std::uint8_t* out, std::size_t out_len, std::initializer_list<pelun::ByteView> parts) {
    Shake256 h;
    for (auto p : parts) h.absorb(p);
    h.finalize();
    h.squeeze(out, out_len);
}

pelun::ByteView bv(const std::uint8_t* p, std::size_t n) { return {p, n}; }

struct KeygenWork {
    std::uint8_t seedbuf[34];
    // 32 bytes rho at offset 0, 64 bytes rho' at 32, 32 bytes K at 96, matching the pointers
    // keygen_internal takes into it.
    std::uint8_t expanded[128];  // rho || rho' || K
    std::uint8_t tr[TR_BYTES];
    PolyMatrix mat;
    PolyVecL s1, s1hat;
    PolyVecK s2, t, t1, t0;
};

struct SignWork {
    std::uint8_t rho[32], key[32], tr[TR_BYTES], mu[MU_BYTES], rhopp[64];
    std::uint8_t ctilde[CTILDE_BYTES];
    std::uint8_t w1packed[K * POLY_W1_BYTES];
    PolyMatrix mat;
    PolyVecL s1, y, z;
    PolyVecK s2, t0, w, w1, wcs2, h;
    Poly cp, tmp;
    // Carries mask polynomials between loop attempts of one signature; sign_core empties it before
    // the loop.
    MaskSpare spare;
};

struct VerifyWork {
    std::uint8_t rho[32], tr[TR_BYTES], mu[MU_BYTES];
    std::uint8_t ctilde[CTILDE_BYTES], ctilde2[CTILDE_BYTES];
    std::uint8_t w1packed[K * POLY_W1_BYTES];
    PolyMatrix mat;
    PolyVecL z;
    PolyVecK t1, w, h;
    Poly cp;
};

// mu = H(tr || 0 || len(ctx) || ctx || msg, 64) (Algorithm 7 line 6 with M' of Algorithm 2).
void mu_of_message(std::uint8_t mu[64], const std::uint8_t tr[64], pelun::ByteView msg, pelun::ByteView ctx) {
    // The leading 0 marks pure (non-prehash) signing; ctx.size() is cast to one byte, and sign,
    // verify and compute_mu reject contexts longer than MAX_CONTEXT_BYTES before reaching this.
    const std::uint8_t head[2] = {0, static_cast<std::uint8_t>(ctx.size())};
    shake256(mu, 64, {bv(tr, TR_BYTES), bv(head, 2), ctx, msg});
}

// The signing loop of Algorithm 7 from a decoded key; mu_of(tr, mu) supplies mu.
template <class MuOf>
std::optional<pelun::Bytes> sign_core(pelun::ByteView sk, MuOf&& mu_of, const std::uint8_t rnd[32]) {
    if (sk.size() != SK_BYTES) return std::nullopt;
    const Backend& be = backend();
    auto w = new_work<SignWork>();
    // unpack_sk returns a flag instead of branching on secret bytes; only its final value is
    // declassified for the early return.
    std::uint32_t well_formed = unpack_sk(be, w->rho, w->key, w->tr, w->s1, w->s2, w->t0, sk.data());
    if (!ct::declassify_value(well_formed)) return std::nullopt;
    ct::declassify(w->rho, sizeof w->rho);  // rho and tr are public key material
    ct::declassify(w->tr, sizeof w->tr);

    // s1, s2 and t0 are moved to the NTT domain once, outside the rejection loop, since every
    // attempt multiplies them by a new c.
    for (auto& p : w->s1) be.ntt(p);
    for (auto& p : w->s2) be.ntt(p);
    for (auto& p : w->t0) be.ntt(p);
    be.expand_a(w->mat, w->rho);
    mu_of(w->tr, w->mu);
    // rho'' = H(K || rnd || mu, 64) seeds every mask polynomial of this signature.
    shake256(w->rhopp, 64, {bv(w->key, 32), bv(rnd, RND_BYTES), bv(w->mu, MU_BYTES)});
    w->spare.first = 0;
    w->spare.count = 0;

    // Each attempt consumes L mask nonces, kappa, kappa+1, ..., kappa+L-1, so the next attempt
    // starts L further on; kappa is narrowed to 16 bits for ExpandMask.
    for (std::uint32_t kappa = 0;; kappa += L) {
        be.expand_mask(w->y, w->rhopp, static_cast<std::uint16_t>(kappa), w->spare);
        // w = A y, w1 = HighBits(w)
        w->z = w->y;
        for (auto& p : w->z) be.ntt(p);
        be.matrix_mul(w->w, w->mat, w->z);
        for (int i = 0; i < K; ++i) {
            be.invntt_tomont(w->w[i]);
            be.highbits(w->w1[i], w->w[i]);
        }
        pack_w1(be, w->w1packed, w->w1);
        shake256(w->ctilde, CTILDE_BYTES, {bv(w->mu, MU_BYTES), bv(w->w1packed, sizeof w->w1packed)});
        // Declassified because sample_in_ball takes a public seed.
        ct::declassify(w->ctilde, sizeof w->ctilde);
        sample_in_ball(w->cp, w->ctilde);
        be.ntt(w->cp);

        // z = y + c s1; the loop rejects on ||z|| before computing anything else.
        std::uint32_t reject = 0;
        for (int i = 0; i < L; ++i) {
            be.pointwise(w->z[i], w->cp, w->s1[i]);
            be.invntt_tomont(w->z[i]);
            // Each call folds a nonzero flag into reject when a coefficient of z is outside the
            // GAMMA1 - BETA bound; the flags are ORed so no branch depends on which polynomial
            // failed.
            reject |= be.add_check_norm(w->z[i], w->y[i], GAMMA1 - BETA);
        }
        // A rejection restarts at the next kappa, and the spare masks are carried over.
        if (ct::declassify_value(reject)) continue;

        // r0 = LowBits(w - c s2)
        for (int i = 0; i < K; ++i) {
            be.pointwise(w->tmp, w->cp, w->s2[i]);
            be.invntt_tomont(w->tmp);
            // Stores w - c s2 for the hint step and flags low bits that are too large.
            reject |= be.sub_check_lowbits(w->wcs2[i], w->w[i], w->tmp);
        }
        if (ct::declassify_value(reject)) continue;

        // c t0 and the hint h = MakeHint(-c t0, w - c s2 + c t0)
        std::uint32_t ones = 0;
        for (int i = 0; i < K; ++i) {
            be.pointwise(w->tmp, w->cp, w->t0[i]);
            be.invntt_tomont(w->tmp);
            // make_hint writes h[i] and adds its number of ones to ones.
            reject |= be.make_hint(w->h[i], w->wcs2[i], w->tmp, ones);
        }
        // Rejects when ones exceeds OMEGA: the signed difference goes negative and its top bit
        // becomes 1. With OMEGA 55, ones = 56 gives -1 and rejects, while ones = 55 gives 0 and
        // accepts.
        reject |= static_cast<std::uint32_t>(OMEGA - static_cast<std::int32_t>(ones)) >> 31;
        if (ct::declassify_value(reject)) continue;

        // Accepted: z and h are published.
        for (auto& p : w->z) ct::declassify(p.c, sizeof p.c);
        for (auto& p : w->h) ct::declassify(p.c, sizeof p.c);
        pelun::Bytes sig(SIG_BYTES);
        pack_sig(be, sig.data(), w->ctilde, w->z, w->h);
        return sig;
    }
}

template <class MuOf>
bool verify_core(pelun::ByteView pk, MuOf&& mu_of, pelun::ByteView sig) {
    // Wrong lengths are refused before any allocation.
    if (pk.size() != PK_BYTES || sig.size() != SIG_BYTES) return false;
    const Backend& be = backend();
    auto w = new_public_work<VerifyWork>();
    // A signature whose encoding unpack_sig refuses fails here without any hashing.
    if (!unpack_sig(be, w->ctilde, w->z, w->h, sig.data())) return false;
    // The norm check on z comes before expanding A, so an out-of-range z costs no matrix work.
    for (const auto& p : w->z)
        if (be.check_norm(p, GAMMA1 - BETA)) return false;
    unpack_pk(be, w->rho, w->t1, pk.data());
    // Fills both A and tr = H(pk) from the public key bytes.
    be.expand_a_tr(w->mat, w->rho, pk.data(), w->tr);
    mu_of(w->tr, w->mu);

    sample_in_ball(w->cp, w->ctilde);
    be.ntt(w->cp);
    for (auto& p : w->z) be.ntt(p);
    be.matrix_mul(w->w, w->mat, w->z);
    for (int i = 0; i < K; ++i) {
        Poly& t1 = w->t1[i];
        // Scales t1 by 2^d and then takes it to the NTT domain, so that A z - c t1 2^d is computed
        // before returning to the normal domain.
        be.shift_d(t1);
        be.ntt(t1);
        be.pointwise(t1, w->cp, t1);
        be.sub_reduce(w->w[i], t1);
        be.invntt_tomont(w->w[i]);
        // UseHint works in place; pack_w1 then reads the corrected high bits directly from w.
        be.use_hint(w->w[i], w->w[i], w->h[i]);
    }
    pack_w1(be, w->w1packed, w->w);
    shake256(w->ctilde2, CTILDE_BYTES, {bv(w->mu, MU_BYTES), bv(w->w1packed, sizeof w->w1packed)});
    // Accepts only when recomputing ctilde reproduces the one in the signature.
    return std::memcmp(w->ctilde, w->ctilde2, CTILDE_BYTES) == 0;
}

}  // namespace

KeyPair keygen_internal(const std::uint8_t xi[32]) {
    const Backend& be = backend();
    auto w = new_work<KeygenWork>();
    std::memcpy(w->seedbuf, xi, 32);
    // K and L are appended to xi before expansion, as in the key generation algorithm.
    w->seedbuf[32] = K;
    w->seedbuf[33] = L;
    shake256(w->expanded, sizeof w->expanded, {bv(w->seedbuf, 34)});
    const std::uint8_t* rho = w->expanded;
    const std::uint8_t* rhoprime = w->expanded + 32;
    const std::uint8_t* key = w->expanded + 96;
    // Only rho is declassified; rho' and K stay secret.
    ct::declassify(rho, 32);  // rho is part of the public key

    be.expand_a(w->mat, rho);
    be.expand_s(w->s1, w->s2, rhoprime);
    // s1 is kept in the normal domain for pack_sk, and the NTT is applied to its copy.
    w->s1hat = w->s1;
    for (auto& p : w->s1hat) be.ntt(p);
    be.matrix_mul(w->t, w->mat, w->s1hat);
    for (int i = 0; i < K; ++i) {
        be.invntt_tomont(w->t[i]);
        be.power2round(w->t1[i], w->t0[i], w->t[i], w->s2[i]);
        // t1 becomes public, while t0 stays secret and goes into the secret key.
        ct::declassify(w->t1[i].c, sizeof w->t1[i].c);  // t1 is the public key
    }
    KeyPair kp;
    kp.pk.resize(PK_BYTES);
    pack_pk(be, kp.pk.data(), rho, w->t1);
    // tr is the 64-byte hash of the packed public key and is stored in the secret key.
    shake256(w->tr, TR_BYTES, {kp.pk});
    kp.sk = pelun::SecretBytes(SK_BYTES);
    pack_sk(be, kp.sk.data(), rho, key, w->tr, w->s1, w->s2, w->t0);
    return kp;
}

KeyPair keygen() {
    std::uint8_t xi[32];
    korvane_random_bytes(xi, sizeof xi);
    KeyPair kp = keygen_internal(xi);
    // xi is wiped after use, since it determines the whole key pair.
    pelun::wipe_object(xi);
    return kp;
}

std::optional<pelun::Bytes> sign_internal(pelun::ByteView sk, pelun::ByteView m_prime, const std::uint8_t rnd[32]) {
    // m_prime is hashed after tr exactly as given, with no domain or context prefix.
    return sign_core(
        sk, [&](const std::uint8_t* tr, std::uint8_t* mu) { shake256(mu, MU_BYTES, {bv(tr, TR_BYTES), m_prime}); },
        rnd);
}

std::optional<pelun::Bytes> sign_mu(pelun::ByteView sk, const std::uint8_t mu[64], const std::uint8_t rnd[32]) {
    // The caller supplies mu directly; tr from the key is not used.
    return sign_core(sk, [&](const std::uint8_t*, std::uint8_t* out) { std::memcpy(out, mu, MU_BYTES); }, rnd);
}

std::optional<pelun::Bytes> sign(pelun::ByteView sk, pelun::ByteView msg, pelun::ByteView ctx) {
    // The checks run before randomness is drawn, so a refused call consumes none.
    if (ctx.size() > MAX_CONTEXT_BYTES || sk.size() != SK_BYTES) return std::nullopt;
    std::uint8_t rnd[RND_BYTES];
    korvane_random_bytes(rnd, sizeof rnd);
    auto sig = sign_core(sk, [&](const std::uint8_t* tr, std::uint8_t* mu) { mu_of_message(mu, tr, msg, ctx); }, rnd);
    pelun::wipe_object(rnd);
    return sig;
}

bool verify_internal(pelun::ByteView pk, pelun::ByteView m_prime, pelun::ByteView sig) {
    return verify_core(
        pk, [&](const std::uint8_t* tr, std::uint8_t* mu) { shake256(mu, MU_BYTES, {bv(tr, TR_BYTES), m_prime}); },
        sig);
}

bool verify_mu(pelun::ByteView pk, const std::uint8_t mu[64], pelun::ByteView sig) {
    return verify_core(pk, [&](const std::uint8_t*, std::uint8_t* out) { std::memcpy(out, mu, MU_BYTES); }, sig);
}

bool verify(pelun::ByteView pk, pelun::ByteView msg, pelun::ByteView sig, pelun::ByteView ctx) {
    if (ctx.size() > MAX_CONTEXT_BYTES) return false;
    // An oversized context fails before any decoding.
    return verify_core(pk, [&](const std::uint8_t* tr, std::uint8_t* mu) { mu_of_message(mu, tr, msg, ctx); }, sig);
}

std::optional<std::array<std::uint8_t, 64>> compute_mu(pelun::ByteView pk, pelun::ByteView msg, pelun::ByteView ctx) {
    if (ctx.size() > MAX_CONTEXT_BYTES) return std::nullopt;
    std::array<std::uint8_t, 64> mu{};
    std::uint8_t tr[TR_BYTES];
    // pk is hashed exactly as given; its length is not checked here.
    shake256(tr, TR_BYTES, {pk});
    mu_of_message(mu.data(), tr, msg, ctx);
    return mu;
}

}  // namespace pelun_crypto::mldsa65
