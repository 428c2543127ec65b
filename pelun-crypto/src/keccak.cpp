#include "pelun-crypto/src/keccak.hpp"

#include <cstring>
#include <sodium.h>

namespace pelun_crypto {

namespace {

inline std::uint64_t rol(std::uint64_t x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

}  // namespace

// Two rounds per iteration with the lanes held in locals; rho and pi are folded into the
// chi step, which reads its five inputs straight from the rotated lanes.
void keccak_f1600(std::uint64_t s[25]) {
    std::uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
    std::uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
    std::uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
    std::uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
    std::uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];

    for (int r = 0; r < 24; ++r) {
        // theta
        std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
        std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
        std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
        std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
        std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
        std::uint64_t d0 = c4 ^ rol(c1, 1);
        std::uint64_t d1 = c0 ^ rol(c2, 1);
        std::uint64_t d2 = c1 ^ rol(c3, 1);
        std::uint64_t d3 = c2 ^ rol(c4, 1);
        std::uint64_t d4 = c3 ^ rol(c0, 1);

        // rho + pi: b[y][2x+3y] = rol(a[x][y] ^ d[x], r[x][y]); lanes indexed x + 5y.
        std::uint64_t b00 = a00 ^ d0;
        std::uint64_t b01 = rol(a06 ^ d1, 44);
        std::uint64_t b02 = rol(a12 ^ d2, 43);
        std::uint64_t b03 = rol(a18 ^ d3, 21);
        std::uint64_t b04 = rol(a24 ^ d4, 14);
        std::uint64_t b05 = rol(a03 ^ d3, 28);
        std::uint64_t b06 = rol(a09 ^ d4, 20);
        std::uint64_t b07 = rol(a10 ^ d0, 3);
        std::uint64_t b08 = rol(a16 ^ d1, 45);
        std::uint64_t b09 = rol(a22 ^ d2, 61);
        std::uint64_t b10 = rol(a01 ^ d1, 1);
        std::uint64_t b11 = rol(a07 ^ d2, 6);
        std::uint64_t b12 = rol(a13 ^ d3, 25);
        std::uint64_t b13 = rol(a19 ^ d4, 8);
        std::uint64_t b14 = rol(a20 ^ d0, 18);
        std::uint64_t b15 = rol(a04 ^ d4, 27);
        std::uint64_t b16 = rol(a05 ^ d0, 36);
        std::uint64_t b17 = rol(a11 ^ d1, 10);
        std::uint64_t b18 = rol(a17 ^ d2, 15);
        std::uint64_t b19 = rol(a23 ^ d3, 56);
        std::uint64_t b20 = rol(a02 ^ d2, 62);
        std::uint64_t b21 = rol(a08 ^ d3, 55);
        std::uint64_t b22 = rol(a14 ^ d4, 39);
        std::uint64_t b23 = rol(a15 ^ d0, 41);
        std::uint64_t b24 = rol(a21 ^ d1, 2);

        // chi + iota
        a00 = b00 ^ (~b01 & b02) ^ KECCAK_ROUND_CONSTANTS[r];
        a01 = b01 ^ (~b02 & b03);
        a02 = b02 ^ (~b03 & b04);
        a03 = b03 ^ (~b04 & b00);
        a04 = b04 ^ (~b00 & b01);
        a05 = b05 ^ (~b06 & b07);
        a06 = b06 ^ (~b07 & b08);
        a07 = b07 ^ (~b08 & b09);
        a08 = b08 ^ (~b09 & b05);
        a09 = b09 ^ (~b05 & b06);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
    }

    s[0] = a00; s[1] = a01; s[2] = a02; s[3] = a03; s[4] = a04;
    s[5] = a05; s[6] = a06; s[7] = a07; s[8] = a08; s[9] = a09;
    s[10] = a10; s[11] = a11; s[12] = a12; s[13] = a13; s[14] = a14;
    s[15] = a15; s[16] = a16; s[17] = a17; s[18] = a18; s[19] = a19;
    s[20] = a20; s[21] = a21; s[22] = a22; s[23] = a23; s[24] = a24;
}

KeccakSponge::~KeccakSponge() { sodium_memzero(st_, sizeof st_); }

void KeccakSponge::reset() {
    std::memset(st_, 0, sizeof st_);
    pos_ = 0;
    squeezing_ = false;
}

void KeccakSponge::xor_bytes(const std::uint8_t* in, std::size_t off, std::size_t n) {
    // Little-endian host: lane bytes are the state's bytes in order.
    auto* st = reinterpret_cast<std::uint8_t*>(st_);
    if (off % 8 == 0 && n % 8 == 0) {
        for (std::size_t i = 0; i < n / 8; ++i) {
            std::uint64_t w;
            std::memcpy(&w, in + 8 * i, 8);
            st_[off / 8 + i] ^= w;
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) st[off + i] ^= in[i];
}

void KeccakSponge::absorb(ByteView in) {
    const std::uint8_t* p = in.data();
    std::size_t n = in.size();
    while (n > 0) {
        std::size_t take = std::min(n, rate_ - pos_);
        xor_bytes(p, pos_, take);
        pos_ += take;
        p += take;
        n -= take;
        if (pos_ == rate_) {
            keccak_f1600(st_);
            pos_ = 0;
        }
    }
}

void KeccakSponge::finalize() {
    auto* st = reinterpret_cast<std::uint8_t*>(st_);
    st[pos_] ^= suffix_;
    st[rate_ - 1] ^= 0x80;
    keccak_f1600(st_);
    pos_ = 0;
    squeezing_ = true;
}

void KeccakSponge::squeeze(std::uint8_t* out, std::size_t n) {
    auto* st = reinterpret_cast<const std::uint8_t*>(st_);
    while (n > 0) {
        if (pos_ == rate_) {
            keccak_f1600(st_);
            pos_ = 0;
        }
        std::size_t take = std::min(n, rate_ - pos_);
        std::memcpy(out, st + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
}

void KeccakSponge::squeeze_blocks(std::uint8_t* out, std::size_t n_blocks) {
    squeeze(out, n_blocks * rate_);
}

Hash32 Sha3_256::finish() {
    s_.finalize();
    Hash32 h;
    s_.squeeze(h.data(), h.size());
    return h;
}

Hash32 sha3_256(ByteView in) {
    Sha3_256 h;
    h.update(in);
    return h.finish();
}

Bytes shake128(ByteView in, std::size_t out_len) {
    Shake128 s;
    s.absorb(in);
    s.finalize();
    Bytes out(out_len);
    s.squeeze(out.data(), out_len);
    return out;
}

Bytes shake256(ByteView in, std::size_t out_len) {
    Shake256 s;
    s.absorb(in);
    s.finalize();
    Bytes out(out_len);
    s.squeeze(out.data(), out_len);
    return out;
}

}  // namespace pelun_crypto
