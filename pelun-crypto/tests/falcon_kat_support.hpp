// Test support: the NIST AES-256-CTR DRBG (as the known-answer generators use it) and the reader
// of the Falcon-1024 .rsp file.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"

namespace falcon_test {

// Follows the AES-256 counter-mode DRBG with key and V starting at zero and the 48-byte seed mixed
// in by update(). bytes() encrypts successive values of V and then calls update(nullptr), which
// replaces both key and V. So two calls for 16 bytes each give a different stream from one call
// for 32 bytes.
class NistDrbg {
public:
    explicit NistDrbg(const std::uint8_t seed[48]) {
        std::memset(key_, 0, sizeof key_);
        std::memset(v_, 0, sizeof v_);
        update(seed);
    }
    void bytes(std::uint8_t* out, std::size_t len) {
        std::uint8_t block[16];
        while (len > 0) {
            increment();
            aes(v_, block);
            std::size_t n = len < 16 ? len : 16;
            std::memcpy(out, block, n);
            out += n;
            len -= n;
        }
        update(nullptr);
    }

private:
    // Treats V as a 128-bit big-endian counter: the last byte is incremented and the carry moves
    // left only while a byte wraps to zero. For example, a V ending in 00 ff becomes one ending in
    // 01 00.
    void increment() {
        for (int j = 15; j >= 0; --j) {
            if (++v_[j] != 0) break;
        }
    }
    // Encrypts the single 16-byte block under the current key, in ECB mode with padding off, using
    // a new OpenSSL context on each call.
    void aes(const std::uint8_t in[16], std::uint8_t out[16]) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_EncryptUpdate(ctx, out, &len, in, 16) != 1)
            throw std::runtime_error("AES failed");
        EVP_CIPHER_CTX_free(ctx);
    }
    // Three successive counter blocks make 48 bytes, and the seed, when given, is XORed into them.
    // The first 32 bytes become the new key and the last 16 the new V.
    void update(const std::uint8_t* provided) {
        std::uint8_t temp[48];
        for (int i = 0; i < 3; ++i) {
            increment();
            aes(v_, temp + 16 * i);
        }
        if (provided)
            for (int i = 0; i < 48; ++i) temp[i] ^= provided[i];
        std::memcpy(key_, temp, 32);
        std::memcpy(v_, temp + 32, 16);
    }
    std::uint8_t key_[32];
    std::uint8_t v_[16];
};

// One record of the .rsp file. Fields absent from a record stay empty.
struct KatVector {
    int count = 0;
    pelun::Bytes seed, msg, pk, sk, sm;
};

// A "count" line closes the record being built and starts a new one. Lines without " = " and
// unknown keys are skipped. Keys seen before the first "count" go into a record that is reset, so
// they are dropped.
inline std::vector<KatVector> load_kat(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<KatVector> out;
    std::string line;
    KatVector cur;
    bool have = false;
    auto hex = [](const std::string& s) {
        auto b = pelun::from_hex(s);
        if (!b) throw std::runtime_error("bad hex in KAT file");
        return *b;
    };
    while (std::getline(in, line)) {
        // Strips a trailing carriage return so files with CRLF line endings give the same keys and
        // hex values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 3);
        if (k == "count") {
            if (have) out.push_back(cur);
            cur = KatVector{};
            cur.count = std::stoi(v);
            have = true;
        } else if (k == "seed") {
            cur.seed = hex(v);
        } else if (k == "msg") {
            cur.msg = hex(v);
        } else if (k == "pk") {
            cur.pk = hex(v);
        } else if (k == "sk") {
            cur.sk = hex(v);
        } else if (k == "sm") {
            cur.sm = hex(v);
        }
    }
    if (have) out.push_back(cur);
    return out;
}

// The detached signature inside a KAT "sm": 2-byte big-endian length ‖ nonce ‖ message ‖ body,
// where the body starts with 0x2A; the detached form is 0x3A ‖ nonce ‖ rest of the body.
inline pelun::Bytes detached_from_sm(const KatVector& v) {
    // sig_len counts the body including its 0x2A header byte, and only body + 1 up to body +
    // sig_len is copied. With a 33-byte message and sig_len 1000, sm must be 1075 bytes and the
    // output is 1 + 40 + 999 = 1040 bytes.
    std::size_t sig_len = (std::size_t(v.sm[0]) << 8) | v.sm[1];
    const std::uint8_t* nonce = v.sm.data() + 2;
    const std::uint8_t* body = v.sm.data() + 2 + 40 + v.msg.size();
    // The length is compared before body[0] is read, so an sm that is too short throws instead of
    // being read past its end.
    if (sig_len + 2 + 40 + v.msg.size() != v.sm.size() || body[0] != 0x2A)
        throw std::runtime_error("unexpected sm layout");
    pelun::Bytes out;
    out.push_back(0x3A);
    out.insert(out.end(), nonce, nonce + 40);
    out.insert(out.end(), body + 1, body + sig_len);
    return out;
}

// Sanitizer builds run a sample of the vectors.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int KAT_STRIDE = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The stride is 10 when AddressSanitizer is detected, through GCC's macro or Clang's
// __has_feature, and 1 in every other build.
inline constexpr int KAT_STRIDE = 10;
#else
inline constexpr int KAT_STRIDE = 1;
#endif
#else
inline constexpr int KAT_STRIDE = 1;
#endif

}  // namespace falcon_test
