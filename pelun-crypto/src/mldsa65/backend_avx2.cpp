// The AVX2 backend: NTT, pointwise products, the samplers on four-way Keccak, and (from
// poly_avx2.cpp and packing_avx2.cpp) the per-coefficient steps and the encodings.
#include <cstring>

#include "common/src/secret.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-crypto/src/mldsa65/avx2_arith.hpp"
#include "pelun-crypto/src/mldsa65/avx2_kernels.hpp"
#include "pelun-crypto/src/ct.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/keccak4x_avx2.hpp"
#include "pelun-crypto/src/mldsa65/sampling.hpp"

namespace pelun_crypto::mldsa65::avx2 {

void ntt(Poly& a);
void invntt_tomont(Poly& a);

namespace {

void pointwise(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; i += 8) store(r.c + i, montmul(load(a.c + i), load(b.c + i)));
}

void matrix_mul(PolyVecK& t, const PolyMatrix& a, const PolyVecL& v) {
    for (int i = 0; i < K; ++i) {
        for (int n = 0; n < N; n += 8) {
            __m256i acc = montmul(load(a[i][0].c + n), load(v[0].c + n));
            for (int j = 1; j < L; ++j) acc = _mm256_add_epi32(acc, montmul(load(a[i][j].c + n), load(v[j].c + n)));
            store(t[i].c + n, reduce32(acc));
        }
    }
}

// For each 8-bit acceptance mask, the indices of its set bits in order (the rest zero).
struct CompressTable {
    alignas(8) std::uint8_t idx[256][8];
    CompressTable() {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int b = 0; b < 8; ++b) idx[m][b] = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) idx[m][k++] = static_cast<std::uint8_t>(b);
        }
    }
};
const CompressTable COMPRESS;

// rej_uniform, eight candidates at a time: bit for bit the same coefficients in the same order.
// The data is public (A comes from rho), so the data-dependent loop is fine.
unsigned rej_uniform_x8(std::int32_t* out, unsigned ctr, const std::uint8_t* buf, std::size_t len) {
    const __m256i bytes = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF);
    const __m256i q = _mm256_set1_epi32(Q);
    std::size_t pos = 0;
    while (ctr <= N - 8 && pos + 32 <= len) {
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
        d = _mm256_permute4x64_epi64(d, 0x94);  // low lane bytes 0..15, high lane bytes 8..23
        d = _mm256_and_si256(_mm256_shuffle_epi8(d, bytes), mask23);
        const unsigned good = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, d))));
        const __m256i perm = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.idx[good])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(d, perm));
        ctr += static_cast<unsigned>(__builtin_popcount(good));
        pos += 24;
    }
    return rej_uniform(out, ctr, buf + pos, len - pos);
}

// rej_eta, sixteen candidates (eight bytes, low nibble first) at a time: the same coefficients
// in the same order. As in rej_eta, only the acceptance pattern is declassified; the values are
// moved by permutations chosen by that pattern.
unsigned rej_eta_x16(std::int32_t* out, unsigned ctr, const std::uint8_t* buf, std::size_t len) {
    const __m128i low4 = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9);
    const __m256i eta = _mm256_set1_epi32(ETA);
    std::size_t pos = 0;
    while (ctr <= N - 16 && pos + 8 <= len) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + pos));
        const __m128i nib = _mm_unpacklo_epi8(_mm_and_si128(b, low4), _mm_and_si128(_mm_srli_epi16(b, 4), low4));
        const auto good = ct::declassify_value(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(nine, nib))));
        const unsigned g0 = good & 0xFF, g1 = good >> 8;
        const __m256i v0 = _mm256_sub_epi32(eta, _mm256_cvtepu8_epi32(nib));
        const __m256i v1 = _mm256_sub_epi32(eta, _mm256_cvtepu8_epi32(_mm_srli_si128(nib, 8)));
        const __m256i p0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.idx[g0])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v0, p0));
        ctr += static_cast<unsigned>(__builtin_popcount(g0));
        const __m256i p1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS.idx[g1])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(v1, p1));
        ctr += static_cast<unsigned>(__builtin_popcount(g1));
        pos += 8;
    }
    return rej_eta(out, ctr, buf + pos, len - pos);
}

// The polynomials of A from row-major index `from` on, four at a time.
void expand_a_from(PolyMatrix& a, const std::uint8_t rho[32], int from) {
    constexpr int TOTAL = K * L;
    alignas(32) std::uint8_t seeds[4][34];
    alignas(32) std::uint8_t buf[4][EXPAND_A_BLOCKS * Shake128::RATE];
    for (int first = from; first < TOTAL; first += 4) {
        Poly* polys[4];
        Poly dummy;
        for (int i = 0; i < 4; ++i) {
            int idx = first + i;
            if (idx < TOTAL) {
                polys[i] = &a[idx / L][idx % L];
                expand_a_seed(seeds[i], rho, idx / L, idx % L);
            } else {
                polys[i] = &dummy;
                expand_a_seed(seeds[i], rho, 0, 0);
            }
        }
        Shake4x h(Shake128::RATE, seeds[0], seeds[1], seeds[2], seeds[3], 34);
        for (std::size_t b = 0; b < EXPAND_A_BLOCKS; ++b)
            h.squeeze_block(buf[0] + b * Shake128::RATE, buf[1] + b * Shake128::RATE, buf[2] + b * Shake128::RATE,
                            buf[3] + b * Shake128::RATE);
        unsigned ctr[4];
        bool done = true;
        for (int i = 0; i < 4; ++i) {
            ctr[i] = rej_uniform_x8(polys[i]->c, 0, buf[i], sizeof buf[i]);
            done = done && ctr[i] == N;
        }
        while (!done) {
            h.squeeze_block(buf[0], buf[1], buf[2], buf[3]);
            done = true;
            for (int i = 0; i < 4; ++i) {
                ctr[i] = rej_uniform_x8(polys[i]->c, ctr[i], buf[i], Shake128::RATE);
                done = done && ctr[i] == N;
            }
        }
    }
}

void expand_a(PolyMatrix& a, const std::uint8_t rho[32]) { expand_a_from(a, rho, 0); }

// Single lanes of a four-way state: byte b of lane i's state is byte b % 8 of word b / 8 of that
// lane, stored at s[b / 8] element i.
void lane_xor(__m256i s[25], int i, std::size_t off, const std::uint8_t* in, std::size_t n) {
    auto* bytes = reinterpret_cast<unsigned char*>(s);
    for (std::size_t k = 0; k < n; ++k, ++off) bytes[32 * (off / 8) + 8 * i + off % 8] ^= in[k];
}
void lane_read(const __m256i s[25], int i, std::uint8_t* out, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(s);
    for (std::size_t w = 0; w < n / 8; ++w) std::memcpy(out + 8 * w, bytes + 32 * w + 8 * i, 8);
}
void lane_clear(__m256i s[25], int i) {
    auto* bytes = reinterpret_cast<unsigned char*>(s);
    for (int w = 0; w < 25; ++w) std::memset(bytes + 32 * w + 8 * i, 0, 8);
}

// A, and tr = H(pk, 64) in the fourth lane of the permutations that draw the first nine
// polynomials of A (three at a time, five blocks each): the 15 blocks of the hash then cost no
// permutations of their own. The remaining polynomials follow four at a time.
void expand_a_tr(PolyMatrix& a, const std::uint8_t rho[32], const std::uint8_t pk[PK_BYTES],
                 std::uint8_t tr[TR_BYTES]) {
    constexpr std::size_t R128 = Shake128::RATE, R256 = Shake256::RATE;
    constexpr std::size_t PK_BLOCKS = PK_BYTES / R256, PK_TAIL = PK_BYTES % R256;  // 14 and 48
    static_assert(PK_BLOCKS + 1 == 3 * EXPAND_A_BLOCKS, "the hash fills three groups of blocks");
    alignas(32) __m256i s[25];
    std::memset(s, 0, sizeof s);
    alignas(32) std::uint8_t buf[3][EXPAND_A_BLOCKS * R128];
    std::uint8_t seeds[3][34];
    const std::uint8_t pad128[2] = {0x1F, 0x80}, pad256[2] = {0x1F, 0x80};
    std::size_t pk_block = 0;
    for (int group = 0; group < 3; ++group) {
        for (int i = 0; i < 3; ++i) {
            const int idx = 3 * group + i;
            expand_a_seed(seeds[i], rho, idx / L, idx % L);
            lane_clear(s, i);
            lane_xor(s, i, 0, seeds[i], 34);
            lane_xor(s, i, 34, pad128, 1);
            lane_xor(s, i, R128 - 1, pad128 + 1, 1);
        }
        for (std::size_t b = 0; b < EXPAND_A_BLOCKS; ++b, ++pk_block) {
            if (pk_block < PK_BLOCKS) {
                lane_xor(s, 3, 0, pk + pk_block * R256, R256);
            } else {
                lane_xor(s, 3, 0, pk + PK_BLOCKS * R256, PK_TAIL);
                lane_xor(s, 3, PK_TAIL, pad256, 1);
                lane_xor(s, 3, R256 - 1, pad256 + 1, 1);
            }
            keccak_f1600_x4(s);
            for (int i = 0; i < 3; ++i) lane_read(s, i, buf[i] + b * R128, R128);
        }
        for (int i = 0; i < 3; ++i) {
            const int idx = 3 * group + i;
            Poly& p = a[idx / L][idx % L];
            unsigned ctr = rej_uniform_x8(p.c, 0, buf[i], sizeof buf[i]);
            if (ctr < N) {  // more than five blocks: continue this one stream alone
                Shake128 h;
                h.absorb(seeds[i], 34);
                h.finalize();
                h.squeeze_blocks(buf[i], EXPAND_A_BLOCKS);
                while (ctr < N) {
                    h.squeeze_blocks(buf[i], 1);
                    ctr = rej_uniform(p.c, ctr, buf[i], R128);
                }
            }
        }
    }
    lane_read(s, 3, tr, TR_BYTES);
    expand_a_from(a, rho, 9);
}

void expand_s(PolyVecL& s1, PolyVecK& s2, const std::uint8_t rhoprime[64]) {
    constexpr int TOTAL = L + K;
    alignas(32) std::uint8_t seeds[4][66];
    alignas(32) std::uint8_t buf[4][EXPAND_S_BLOCKS * Shake256::RATE];
    for (int first = 0; first < TOTAL; first += 4) {
        Poly* polys[4];
        Poly dummy;
        for (int i = 0; i < 4; ++i) {
            int idx = first + i;
            polys[i] = idx < L ? &s1[idx] : idx < TOTAL ? &s2[idx - L] : &dummy;
            seed_with_nonce(seeds[i], rhoprime, static_cast<std::uint16_t>(idx < TOTAL ? idx : 0));
        }
        Shake4x h(Shake256::RATE, seeds[0], seeds[1], seeds[2], seeds[3], 66);
        for (std::size_t b = 0; b < EXPAND_S_BLOCKS; ++b)
            h.squeeze_block(buf[0] + b * Shake256::RATE, buf[1] + b * Shake256::RATE, buf[2] + b * Shake256::RATE,
                            buf[3] + b * Shake256::RATE);
        unsigned ctr[4];
        bool done = true;
        for (int i = 0; i < 4; ++i) {
            ctr[i] = rej_eta_x16(polys[i]->c, 0, buf[i], sizeof buf[i]);
            done = done && ctr[i] == N;
        }
        while (!done) {
            h.squeeze_block(buf[0], buf[1], buf[2], buf[3]);
            done = true;
            for (int i = 0; i < 4; ++i) {
                ctr[i] = rej_eta_x16(polys[i]->c, ctr[i], buf[i], Shake256::RATE);
                done = done && ctr[i] == N;
            }
        }
        pelun::wipe_object(dummy);
    }
    pelun::wipe_object(seeds);
    pelun::wipe_object(buf);
}

// ExpandMask four nonces at a time, in groups starting at multiples of four: with kappa a
// multiple of L = 5, every attempt takes what the previous one left in `spare` and draws the
// groups it still needs, keeping their later nonces (at most three) for the next attempt. The
// polynomials are those of the per-nonce definition; only when they are computed changes.
void expand_mask(PolyVecL& y, const std::uint8_t rhopp[64], std::uint16_t kappa, MaskSpare& spare) {
    alignas(32) std::uint8_t seeds[4][66];
    alignas(32) std::uint8_t buf[4][EXPAND_MASK_BLOCKS * Shake256::RATE];
    MaskSpare next;
    next.first = 0;
    next.count = 0;
    for (int r = 0; r < L;) {
        const auto nonce = static_cast<std::uint16_t>(kappa + r);
        const auto in_spare = static_cast<std::uint16_t>(nonce - spare.first);
        if (in_spare < spare.count) {
            y[r++] = spare.poly[in_spare];
            continue;
        }
        const auto base = static_cast<std::uint16_t>(nonce & ~3u);
        for (int i = 0; i < 4; ++i) seed_with_nonce(seeds[i], rhopp, static_cast<std::uint16_t>(base + i));
        Shake4x h(Shake256::RATE, seeds[0], seeds[1], seeds[2], seeds[3], 66);
        for (std::size_t b = 0; b < EXPAND_MASK_BLOCKS; ++b)
            h.squeeze_block(buf[0] + b * Shake256::RATE, buf[1] + b * Shake256::RATE, buf[2] + b * Shake256::RATE,
                            buf[3] + b * Shake256::RATE);
        for (int i = 0; i < 4; ++i) {
            const auto idx = static_cast<std::uint16_t>(base + i - kappa);
            if (idx < L) {
                avx2::unpack_z(y[idx], buf[i]);
            } else if (static_cast<std::uint16_t>(base + i - nonce) < 4) {  // past this attempt
                if (next.count == 0) next.first = static_cast<std::uint16_t>(base + i);
                avx2::unpack_z(next.poly[next.count++], buf[i]);
            }
        }
        r = static_cast<int>(static_cast<std::uint16_t>(base + 4 - kappa));
    }
    spare = next;
    pelun::wipe_object(next);
    pelun::wipe_object(seeds);
    pelun::wipe_object(buf);
}

}  // namespace

const Backend BACKEND = {
    .impl = Implementation::Avx2,
    .ntt = ntt,
    .invntt_tomont = invntt_tomont,
    .pointwise = pointwise,
    .matrix_mul = matrix_mul,
    .expand_a = expand_a,
    .expand_a_tr = expand_a_tr,
    .expand_s = expand_s,
    .expand_mask = expand_mask,
    .power2round = power2round,
    .highbits = highbits,
    .add_check_norm = add_check_norm,
    .sub_check_lowbits = sub_check_lowbits,
    .make_hint = make_hint,
    .check_norm = check_norm,
    .sub_reduce = sub_reduce,
    .shift_d = shift_d,
    .use_hint = use_hint,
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

}  // namespace pelun_crypto::mldsa65::avx2
