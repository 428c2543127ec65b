// Signing: key expansion (basis in FFT form, Gram matrix, normalised LDL tree), ffSampling over
// the tree, and the signature loop with its restarts.
#include <sodium.h>

#include <cstring>
#include <vector>

#include "korvane-internals/src/lib/random_bytes.hpp"
#include "pelun-crypto/src/ct.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"
#include "pelun-crypto/src/falcon1024/tables.hpp"

namespace pelun_crypto::falcon1024 {

namespace {

constexpr std::size_t tree_size(unsigned logn) { return (std::size_t(logn) + 1) << logn; }

// Builds the ffLDL tree of the Gram matrix [[g00, g01], [adj(g01), g11]] at degree 2^logn. Each
// node stores l10 (2^logn values) followed by its left and right subtrees; a leaf stores
// sqrt(d)/sigma (the inverse of the standard deviation its samples use). g00, g01 and g11 are
// destroyed; tmp holds at least 2^(logn+1) values.
void build_tree(double* tree, double* g00, double* g01, double* g11, unsigned logn, double* tmp) {
    const std::size_t n = std::size_t(1) << logn;
    const std::size_t hn = n >> 1;
    // LDL*: mu = g01/g00, d11 = g11 - mu*adj(g01), l10 = adj(mu)
    for (std::size_t u = 0; u < hn; ++u) {
        double ar = g00[u], ai = g00[u + hn];
        double br = g01[u], bi = g01[u + hn];
        double m = 1.0 / (ar * ar + ai * ai);
        double cr = ar * m, ci = -ai * m;  // 1/g00
        double mur = br * cr - bi * ci;
        double mui = br * ci + bi * cr;
        double pr = mur * br + mui * bi;  // mu * adj(g01)
        double pi = mui * br - mur * bi;
        g11[u] -= pr;
        g11[u + hn] -= pi;
        tree[u] = mur;
        tree[u + hn] = -mui;
    }
    double* left = tree + n;
    double* right = left + tree_size(logn - 1);
    if (logn == 1) {
        // d00 and d11 are real here; their real parts are the leaves.
        left[0] = fpr_sqrt(g00[0]) * tables::INV_SIGMA;
        right[0] = fpr_sqrt(g11[0]) * tables::INV_SIGMA;
        return;
    }
    // Children: the Gram matrices [[d0, d1], [adj(d1), d0]] of the split diagonal entries.
    double* a = tmp;
    double* b = tmp + hn;
    poly_split_fft(a, b, g00, logn);
    std::memcpy(g00, a, n * sizeof(double));  // g00 = (a | b), the halves of d00
    poly_split_fft(a, b, g11, logn);
    std::memcpy(g11, a, n * sizeof(double));
    // left child: [[a, b], [adj(b), a]] with (a | b) in g00 and a copy of a in g01
    std::memcpy(g01, g00, hn * sizeof(double));
    build_tree(left, g00, g00 + hn, g01, logn - 1, tmp);
    // right child: [[c, d], [adj(d), c]] with (c | d) in g11 and a copy of c in g01
    std::memcpy(g01, g11, hn * sizeof(double));
    build_tree(right, g11, g11 + hn, g01, logn - 1, tmp);
}

// ffSampling: on entry t0, t1 are the target (FFT form), on return the sampled z0, z1.
void ff_sampling(SamplerContext& sc, double* t0, double* t1, const double* tree, unsigned logn, double* tmp) {
    if (logn == 0) {
        const double leaf = tree[0];
        t0[0] = static_cast<double>(sampler_z(sc, t0[0], leaf));
        t1[0] = static_cast<double>(sampler_z(sc, t1[0], leaf));
        return;
    }
    const std::size_t n = std::size_t(1) << logn;
    const std::size_t hn = n >> 1;
    const double* l10 = tree;
    const double* left = tree + n;
    const double* right = left + tree_size(logn - 1);
    double* z = tmp;
    double* zm = tmp + n;
    poly_split_fft(z, z + hn, t1, logn);
    ff_sampling(sc, z, z + hn, right, logn - 1, tmp + n);
    poly_merge_fft(zm, z, z + hn, logn);
    // t0 <- t0 + (t1 - z1) * l10; t1 <- z1
    std::memcpy(z, t1, n * sizeof(double));
    poly_sub(z, zm, logn);
    poly_mul_fft(z, l10, logn);
    poly_add(t0, z, logn);
    std::memcpy(t1, zm, n * sizeof(double));
    poly_split_fft(z, z + hn, t0, logn);
    ff_sampling(sc, z, z + hn, left, logn - 1, tmp + n);
    poly_merge_fft(t0, z, z + hn, logn);
}

void small_to_fft(double* out, const Poly8& a) {
    for (std::size_t u = 0; u < N; ++u) out[u] = a[u];
    fft(out, LOGN);
}

}  // namespace

class ExpandedKey {
public:
    double b00[N], b01[N], b10[N], b11[N];  // g, -f, G, -F in FFT form
    double tree[tree_size(LOGN)];
};

void ExpandedKeyDeleter::operator()(ExpandedKey* k) const {
    if (k == nullptr) return;
    sodium_memzero(k, sizeof *k);
    delete k;
}

ExpandedKeyPtr expand_secret_key(ByteView sk) {
    Poly8 f{}, g{}, F{}, G{};  // zeroed: complete_private() runs even when decoding fails early
    ExpandedKeyPtr out;
    // Whether the key is well formed shows anyway (no signature); nothing else about it does.
    bool ok = decode_secret_key(f, g, F, sk);
    ok &= complete_private(G, f, g, F);
    if (ct::declassify_value(ok)) {
        out.reset(new ExpandedKey);
        ExpandedKey& k = *out;
        small_to_fft(k.b01, f);
        small_to_fft(k.b00, g);
        small_to_fft(k.b11, F);
        small_to_fft(k.b10, G);
        poly_neg(k.b01, LOGN);
        poly_neg(k.b11, LOGN);
        // Gram matrix: g00 = b00*adj(b00) + b01*adj(b01), g01 = b00*adj(b10) + b01*adj(b11),
        // g11 = b10*adj(b10) + b11*adj(b11).
        std::vector<double> w(7 * N);
        double* g00 = w.data();
        double* g01 = g00 + N;
        double* g11 = g01 + N;
        double* t = g11 + N;
        double* tmp = t + N;
        std::memcpy(g00, k.b00, sizeof k.b00);
        poly_mulselfadj_fft(g00, LOGN);
        std::memcpy(t, k.b01, sizeof k.b01);
        poly_mulselfadj_fft(t, LOGN);
        poly_add(g00, t, LOGN);
        std::memcpy(g01, k.b00, sizeof k.b00);
        poly_muladj_fft(g01, k.b10, LOGN);
        std::memcpy(t, k.b01, sizeof k.b01);
        poly_muladj_fft(t, k.b11, LOGN);
        poly_add(g01, t, LOGN);
        std::memcpy(g11, k.b10, sizeof k.b10);
        poly_mulselfadj_fft(g11, LOGN);
        std::memcpy(t, k.b11, sizeof k.b11);
        poly_mulselfadj_fft(t, LOGN);
        poly_add(g11, t, LOGN);
        build_tree(k.tree, g00, g01, g11, LOGN, tmp);
        sodium_memzero(w.data(), w.size() * sizeof(double));
    }
    pelun::wipe_object(f);
    pelun::wipe_object(g);
    pelun::wipe_object(F);
    pelun::wipe_object(G);
    return out;
}

Bytes sign_expanded(const ExpandedKey& k, ByteView msg, const std::uint8_t nonce[NONCE_BYTES],
                    const std::uint8_t seed[SEED_BYTES]) {
    PolyU16 c;
    hash_to_point(c, nonce, msg);
    Shake256 rng;
    rng.absorb(seed, SEED_BYTES);
    rng.finalize();

    std::vector<double> w(8 * N);
    double* t0 = w.data();
    double* t1 = t0 + N;
    double* tx = t1 + N;
    double* ty = tx + N;
    double* tmp = ty + N;  // 4*N
    Bytes sig(MAX_SIGNATURE_BYTES);
    sig[0] = 0x30 + LOGN;
    std::memcpy(sig.data() + 1, nonce, NONCE_BYTES);
    SamplerContext sc;
    sc.sigma_min = tables::SIGMA_MIN;
    Poly16 s1, s2;
    for (;;) {
        sc.p.init(rng);
        // target t = (-c*F/q, c*f/q) = c * (b11, -b01) / q
        for (std::size_t u = 0; u < N; ++u) t0[u] = c[u];
        fft(t0, LOGN);
        std::memcpy(t1, t0, N * sizeof(double));
        poly_mul_fft(t1, k.b01, LOGN);
        poly_mulconst(t1, -tables::INV_Q, LOGN);
        poly_mul_fft(t0, k.b11, LOGN);
        poly_mulconst(t0, tables::INV_Q, LOGN);

        ff_sampling(sc, t0, t1, k.tree, LOGN, tmp);

        // (s1, s2) = (c, 0) - z*B
        std::memcpy(tx, t0, N * sizeof(double));
        std::memcpy(ty, t1, N * sizeof(double));
        poly_mul_fft(tx, k.b00, LOGN);
        poly_mul_fft(ty, k.b10, LOGN);
        poly_add(tx, ty, LOGN);
        std::memcpy(ty, t0, N * sizeof(double));
        poly_mul_fft(ty, k.b01, LOGN);
        poly_mul_fft(t1, k.b11, LOGN);
        poly_add(t1, ty, LOGN);
        ifft(tx, LOGN);
        ifft(t1, LOGN);
        for (std::size_t u = 0; u < N; ++u) {
            s1[u] = static_cast<std::int16_t>(static_cast<std::int64_t>(c[u]) - fpr_rint(tx[u]));
            s2[u] = static_cast<std::int16_t>(-fpr_rint(t1[u]));
        }
        // Restarts reveal the norm check's verdict and the compressed length, nothing more; once
        // both pass, s2 is the signature and public.
        if (!ct::declassify_value(is_short(s1, s2))) continue;
        constexpr std::size_t cap = MAX_SIGNATURE_BYTES - 1 - NONCE_BYTES;
        const std::size_t size = ct::declassify_value(compressed_size(s2));
        if (size == 0 || size > cap) continue;
        ct::declassify(s2.data(), sizeof s2);
        std::size_t len = compress(sig.data() + 1 + NONCE_BYTES, cap, s2);
        sig.resize(1 + NONCE_BYTES + len);
        break;
    }
    sodium_memzero(w.data(), w.size() * sizeof(double));
    pelun::wipe_object(sc);
    pelun::wipe_object(s1);
    pelun::wipe_object(s2);
    return sig;
}

std::optional<Bytes> sign_internal(ByteView sk, ByteView msg, const std::uint8_t nonce[NONCE_BYTES],
                                   const std::uint8_t seed[SEED_BYTES]) {
    ExpandedKeyPtr k = expand_secret_key(sk);
    if (!k) return std::nullopt;
    return sign_expanded(*k, msg, nonce, seed);
}

namespace {

// One expanded key per thread: a node signs with the same key again and again.
struct KeyCache {
    pelun::SecretBytes sk;
    ExpandedKeyPtr key;
};
thread_local KeyCache key_cache;

}  // namespace

std::optional<Bytes> sign(ByteView sk, ByteView msg) {
    KeyCache& cache = key_cache;
    if (!(cache.key && cache.sk.size() == sk.size() &&
          sodium_memcmp(cache.sk.data(), sk.data(), sk.size()) == 0)) {
        cache.key.reset();
        cache.sk.wipe();
        ExpandedKeyPtr k = expand_secret_key(sk);
        if (!k) return std::nullopt;
        cache.key = std::move(k);
        cache.sk = pelun::SecretBytes(sk.data(), sk.size());
    }
    std::uint8_t nonce[NONCE_BYTES];
    std::uint8_t seed[SEED_BYTES];
    korvane_random_bytes(nonce, sizeof nonce);
    korvane_random_bytes(seed, sizeof seed);
    Bytes sig = sign_expanded(*cache.key, msg, nonce, seed);
    pelun::wipe_object(seed);
    return sig;
}

}  // namespace pelun_crypto::falcon1024
