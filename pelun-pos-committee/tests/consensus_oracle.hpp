// Test helpers for the consensus tests: an independent SHA3-256 (OpenSSL) and hand layout of
// little-endian fields, so expected digests never come from the code under test.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace consensus_oracle {

using Buf = std::vector<std::uint8_t>;
using H32 = std::array<std::uint8_t, 32>;

inline H32 sha3(const Buf& in) {
    H32 out{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    if (!ctx || !md || EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, in.data(), in.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != 32) {
        throw std::runtime_error("OpenSSL SHA3-256 failed");
    }
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
    return out;
}

// A preimage built field by field.
struct Pre {
    Buf b;

    // n little-endian bytes of v (n up to 16).
    Pre& le(unsigned __int128 v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Pre& u8(unsigned v) { return le(v, 1); }
    Pre& u32(std::uint32_t v) { return le(v, 4); }
    Pre& u64(std::uint64_t v) { return le(v, 8); }
    Pre& u128(unsigned __int128 v) { return le(v, 16); }
    Pre& raw(const Buf& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    Pre& raw(const H32& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    Pre& text(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // ASCII text zero-padded to `width` bytes.
    Pre& padded(std::string_view s, std::size_t width) {
        text(s);
        b.insert(b.end(), width - s.size(), 0);
        return *this;
    }
    Pre& tag(std::string_view s) { return padded(s, 16); }
    Pre& var(const Buf& x) { return u32(static_cast<std::uint32_t>(x.size())).raw(x); }
    H32 hash() const { return sha3(b); }
};

// 32 bytes counting up from `start`.
inline H32 h32(std::uint8_t start) {
    H32 h{};
    for (int i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(start + i);
    return h;
}

// n bytes of a simple pattern seeded by `seed`.
inline Buf pattern(std::size_t n, std::uint8_t seed) {
    Buf b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

}  // namespace consensus_oracle
