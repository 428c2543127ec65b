// Encodings of keys and of the compressed signature vector.
#include "pelun-crypto/src/falcon1024/internal.hpp"

namespace pelun_crypto::falcon1024 {

void encode_public_key(std::uint8_t out[1793], const PolyU16& h) {
    out[0] = 0x00 + LOGN;
    std::size_t pos = 1;
    std::uint32_t acc = 0;
    unsigned acc_len = 0;
    for (std::size_t u = 0; u < N; ++u) {
        acc = (acc << 14) | h[u];
        acc_len += 14;
        while (acc_len >= 8) {
            acc_len -= 8;
            out[pos++] = static_cast<std::uint8_t>(acc >> acc_len);
        }
    }
}

bool decode_public_key(PolyU16& h, pelun::ByteView pk) {
    if (pk.size() != 1793 || pk[0] != 0x00 + LOGN) return false;
    std::uint32_t acc = 0;
    unsigned acc_len = 0;
    std::size_t u = 0;
    for (std::size_t i = 1; i < pk.size(); ++i) {
        acc = (acc << 8) | pk[i];
        acc_len += 8;
        if (acc_len >= 14) {
            acc_len -= 14;
            std::uint32_t w = (acc >> acc_len) & 0x3FFF;
            if (w >= Q) return false;
            h[u++] = static_cast<std::uint16_t>(w);
        }
    }
    return u == N;  // 1792 bytes hold exactly 1024 coefficients, no bit left over
}

namespace {

void encode_signed(std::uint8_t*& out, const Poly8& x, unsigned bits) {
    std::uint32_t acc = 0;
    unsigned acc_len = 0;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::size_t u = 0; u < N; ++u) {
        acc = (acc << bits) | (static_cast<std::uint32_t>(x[u]) & mask);
        acc_len += bits;
        while (acc_len >= 8) {
            acc_len -= 8;
            *out++ = static_cast<std::uint8_t>(acc >> acc_len);
        }
    }
}

// Reads n*bits/8 bytes; refuses -2^(bits-1). Returns false on a refused value.
bool decode_signed(Poly8& x, const std::uint8_t*& in, unsigned bits) {
    std::uint32_t acc = 0;
    unsigned acc_len = 0;
    const std::uint32_t mask1 = (1u << bits) - 1;
    const std::uint32_t mask2 = 1u << (bits - 1);
    std::uint32_t bad = 0;
    std::size_t u = 0;
    while (u < N) {
        acc = (acc << 8) | *in++;
        acc_len += 8;
        while (acc_len >= bits && u < N) {
            acc_len -= bits;
            std::uint32_t w = (acc >> acc_len) & mask1;
            bad |= static_cast<std::uint32_t>(w == mask2);
            std::int32_t v = static_cast<std::int32_t>(w) - static_cast<std::int32_t>((w & mask2) << 1);
            x[u++] = static_cast<std::int8_t>(v);
        }
    }
    return bad == 0;
}

}  // namespace

void encode_secret_key(std::uint8_t out[2305], const Poly8& f, const Poly8& g, const Poly8& F) {
    out[0] = 0x50 + LOGN;
    std::uint8_t* p = out + 1;
    encode_signed(p, f, FG_BITS);
    encode_signed(p, g, FG_BITS);
    encode_signed(p, F, BIG_FG_BITS);
}

bool decode_secret_key(Poly8& f, Poly8& g, Poly8& F, pelun::ByteView sk) {
    if (sk.size() != 2305 || sk[0] != 0x50 + LOGN) return false;
    const std::uint8_t* p = sk.data() + 1;
    bool ok = decode_signed(f, p, FG_BITS);
    ok &= decode_signed(g, p, FG_BITS);
    ok &= decode_signed(F, p, BIG_FG_BITS);
    return ok;
}

std::size_t compressed_size(const Poly16& s) {
    // Each coefficient takes 8 bits (sign and low 7 bits of |t|), |t| >> 7 zeros and a one.
    std::uint32_t bits = 0;
    std::uint32_t bad = 0;
    for (std::size_t u = 0; u < N; ++u) {
        std::int32_t t = s[u];
        std::int32_t m = t >> 31;
        std::uint32_t w = static_cast<std::uint32_t>((t ^ m) - m);
        bad |= (2047u - w) >> 31;
        bits += 9 + (w >> 7);
    }
    std::uint32_t bytes = (bits + 7) >> 3;
    return bytes & (bad - 1);
}

std::size_t compress(std::uint8_t* out, std::size_t cap, const Poly16& s) {
    for (std::size_t u = 0; u < N; ++u)
        if (s[u] < -2047 || s[u] > 2047) return 0;
    std::size_t pos = 0;
    std::uint32_t acc = 0;
    unsigned acc_len = 0;
    for (std::size_t u = 0; u < N; ++u) {
        int t = s[u];
        std::uint32_t w = t < 0 ? static_cast<std::uint32_t>(-t) : static_cast<std::uint32_t>(t);
        // sign bit and the low 7 bits of |t|
        acc = (acc << 8) | (t < 0 ? 0x80u : 0u) | (w & 0x7F);
        acc_len += 8;
        // |t| >> 7 zeros, then a one
        unsigned hi = w >> 7;
        acc <<= hi + 1;
        acc |= 1;
        acc_len += hi + 1;
        while (acc_len >= 8) {
            acc_len -= 8;
            if (pos >= cap) return 0;
            out[pos++] = static_cast<std::uint8_t>(acc >> acc_len);
        }
    }
    if (acc_len > 0) {
        if (pos >= cap) return 0;
        out[pos++] = static_cast<std::uint8_t>(acc << (8 - acc_len));
    }
    return pos;
}

std::size_t decompress(Poly16& s, const std::uint8_t* in, std::size_t len) {
    std::size_t v = 0;
    std::uint32_t acc = 0;
    unsigned acc_len = 0;
    for (std::size_t u = 0; u < N; ++u) {
        if (v >= len) return 0;
        acc = (acc << 8) | in[v++];
        std::uint32_t b = acc >> acc_len;
        std::uint32_t neg = (b >> 7) & 1;
        std::uint32_t m = b & 0x7F;
        for (;;) {
            if (acc_len == 0) {
                if (v >= len) return 0;
                acc = (acc << 8) | in[v++];
                acc_len = 8;
            }
            --acc_len;
            if (((acc >> acc_len) & 1) != 0) break;
            m += 128;
            if (m > 2047) return 0;
        }
        if (neg && m == 0) return 0;  // "-0" is not canonical
        s[u] = static_cast<std::int16_t>(neg ? -static_cast<int>(m) : static_cast<int>(m));
        acc &= (1u << acc_len) - 1;
    }
    if ((acc & ((1u << acc_len) - 1)) != 0) return 0;  // unused bits must be zero
    return v;
}

}  // namespace pelun_crypto::falcon1024
