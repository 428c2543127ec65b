// Test oracle for the state tree: SHA3-256 from OpenSSL and a deliberately naive hasher of the full
// depth-256 tree, written straight from the tree's definition (no compression, no memo).
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"

namespace smt_model {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;

inline Hash32 openssl_sha3(ByteView data) {
    Hash32 out{};
    unsigned len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("openssl sha3 failed");
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// The 16-byte state tag laid out by hand: "PLUN4:STATE" and five zero bytes.
inline Bytes state_tag() {
    Bytes t = {'P', 'L', 'U', 'N', '4', ':', 'S', 'T', 'A', 'T', 'E'};
    t.resize(16, 0);
    return t;
}

// SHA3-256(state tag || parts...).
inline Hash32 h(std::initializer_list<ByteView> parts) {
    Bytes pre = state_tag();
    for (ByteView p : parts) pre.insert(pre.end(), p.begin(), p.end());
    return openssl_sha3(pre);
}

inline Bytes one(std::uint8_t b) { return Bytes{b}; }

inline const std::array<Hash32, 257>& defaults() {
    static const std::array<Hash32, 257> t = [] {
        std::array<Hash32, 257> d{};
        d[256] = h({one(0x02)});
        for (int i = 255; i >= 0; --i) d[i] = h({one(0x01), d[i + 1], d[i + 1]});
        return d;
    }();
    return t;
}

inline unsigned bit(const Hash32& k, unsigned d) { return (k[d / 8] >> (7 - d % 8)) & 1u; }

// Full-tree hash at depth d of the keys in [first, last), all sharing their first d bits.
template <class It>
Hash32 naive_at(It first, It last, unsigned d) {
    if (first == last) return defaults()[d];
    if (d == 256) return h({one(0x00), first->first, first->second});
    It mid = first;
    while (mid != last && bit(mid->first, d) == 0) ++mid;
    Hash32 l = naive_at(first, mid, d + 1);
    Hash32 r = naive_at(mid, last, d + 1);
    return h({one(0x01), l, r});
}

// Root of the full tree holding the given key -> value_hash leaves.
inline Hash32 naive_root(const std::map<Hash32, Hash32>& leaves) {
    return naive_at(leaves.begin(), leaves.end(), 0);
}

inline Hash32 hex32(const std::string& s) {
    auto b = pelun::from_hex(s);
    if (!b || b->size() != 32) throw std::runtime_error("bad hex32 fixture");
    Hash32 out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

}  // namespace smt_model
