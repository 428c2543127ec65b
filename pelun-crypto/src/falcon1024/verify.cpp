// Hash-to-point and signature verification.
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/falcon1024/internal.hpp"

namespace pelun_crypto::falcon1024 {

// Each candidate is a big-endian 16-bit value from SHAKE256(nonce || msg). Values of 5*Q or more
// are dropped, so each residue mod Q comes from exactly five accepted values.
void hash_to_point(PolyU16& c, const std::uint8_t nonce[40], pelun::ByteView msg) {
    Shake256 sh;
    sh.absorb(nonce, 40);
    sh.absorb(msg);
    sh.finalize();
    // The message is public: the variable number of draws leaks nothing secret.
    std::uint8_t buf[Shake256::RATE];
    // Starting at the buffer size forces a squeeze on the first pass. RATE is even, so a byte pair
    // never straddles two squeezes.
    std::size_t pos = sizeof buf;
    std::size_t u = 0;
    while (u < N) {
        if (pos == sizeof buf) {
            sh.squeeze(buf, sizeof buf);
            pos = 0;
        }
        std::uint32_t w = (std::uint32_t(buf[pos]) << 8) | buf[pos + 1];
        pos += 2;
        if (w < 5 * Q) c[u++] = static_cast<std::uint16_t>(w % Q);
    }
}

// Each squared coefficient is below 2^30, so the 64-bit sum over both polynomials cannot overflow.
bool is_short(const Poly16& s1, const Poly16& s2) {
    std::uint64_t s = 0;
    for (std::size_t u = 0; u < N; ++u) {
        s += static_cast<std::uint64_t>(std::int64_t(s1[u]) * s1[u]);
        s += static_cast<std::uint64_t>(std::int64_t(s2[u]) * s2[u]);
    }
    return s <= L2_BOUND;
}

bool verify(ByteView pk, ByteView msg, ByteView sig) {
    // The signature must hold the header byte, the nonce and at least one body byte.
    if (sig.size() < 1 + NONCE_BYTES + 1 || sig[0] != 0x30 + LOGN) return false;
    PolyU16 h;
    if (!decode_public_key(h, pk)) return false;
    Poly16 s2;
    const std::uint8_t* body = sig.data() + 1 + NONCE_BYTES;
    const std::size_t body_len = sig.size() - 1 - NONCE_BYTES;
    std::size_t used = decompress(s2, body, body_len);
    // decompress reports the bytes it consumed, with 0 meaning it failed.
    if (used == 0) return false;
    if (used != body_len) {
        // Only the fixed-length form may carry bytes after s2, and those must all be zero.
        if (sig.size() != PADDED_SIGNATURE_BYTES) return false;
        for (std::size_t i = used; i < body_len; ++i)
            if (body[i] != 0) return false;
    }
    PolyU16 c;
    hash_to_point(c, sig.data() + 1, msg);

    // s1 = c - s2*h mod q, centred
    PolyU16 t;
    mul_mod_q(t, s2, h);
    Poly16 s1;
    for (std::size_t u = 0; u < N; ++u) {
        // The difference lies in (-Q, Q). It is moved to [0, Q) and then to (-Q/2, Q/2]. For
        // example, c = 5 and t = 10 give -5, then Q - 5, then -5.
        int w = static_cast<int>(c[u]) - static_cast<int>(t[u]);
        if (w < 0) w += Q;
        if (w > static_cast<int>(Q / 2)) w -= Q;
        s1[u] = static_cast<std::int16_t>(w);
    }
    return is_short(s1, s2);
}

}  // namespace pelun_crypto::falcon1024
