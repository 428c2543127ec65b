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
    // Seven bytes hold four coefficients exactly; 1792 bytes hold all 1024, no bit left over.
    // Each group is read as the 8 big-endian bytes ending with it (the first starts at the header).
    const std::uint8_t* in = pk.data();
    std::uint32_t too_big = 0;
    for (std::size_t u = 0; u < N; u += 4, in += 7) {
        const std::uint64_t w = __builtin_bswap64(pelun::le64(in));
        for (int j = 0; j < 4; ++j) {
            const auto c = static_cast<std::uint32_t>(w >> (42 - 14 * j)) & 0x3FFF;
            too_big |= (Q - 1 - c) >> 31;
            h[u + j] = static_cast<std::uint16_t>(c);
        }
    }
    return too_big == 0;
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
    // Each coefficient: a sign bit, the low 7 bits of |s|, then |s| >> 7 zeros and a one. The
    // reader looks at 64 bits from the current bit position (zeros past the end of the input),
    // so the zeros are counted at once.
    const std::size_t total = 8 * len;
    std::size_t pos = 0;
    auto peek = [&](std::size_t bit) {
        const std::size_t byte = bit / 8;
        std::uint64_t w = 0;
        if (byte + 8 <= len) {
            w = __builtin_bswap64(pelun::le64(in + byte));
        } else {
            for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < len ? in[byte + i] : 0);
        }
        return w << (bit % 8);
    };
    for (std::size_t u = 0; u < N; ++u) {
        if (pos + 8 > total) return 0;
        const std::uint64_t w = peek(pos);
        const std::uint64_t rest = w << 8;  // at least 56 bits after the first byte
        // More than 15 zeros would make |s| exceed 2047 (and 56 zeros include the end of input).
        if ((rest >> 48) == 0) return 0;
        const unsigned zeros = static_cast<unsigned>(__builtin_clzll(rest));
        const std::size_t bits = 8 + zeros + 1;
        if (pos + bits > total) return 0;
        const int m = static_cast<int>((w >> 56) & 0x7F) + 128 * static_cast<int>(zeros);
        const bool neg = (w >> 63) != 0;
        if (neg && m == 0) return 0;  // "-0" is not canonical
        s[u] = static_cast<std::int16_t>(neg ? -m : m);
        pos += bits;
    }
    const std::size_t used = (pos + 7) / 8;
    if (pos % 8 != 0 && (in[used - 1] & ((1u << (8 - pos % 8)) - 1)) != 0) return 0;  // unused bits must be zero
    return used;
}

}  // namespace pelun_crypto::falcon1024
