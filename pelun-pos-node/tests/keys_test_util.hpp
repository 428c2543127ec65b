// Shared helpers of the keystore tests: temporary directories, environment guards, and an
// independent sealer/opener for "PNSKKEY2" written from the file layout with libargon2 and
// libsodium called directly.
#pragma once
#include <argon2.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/src/bytes.hpp"

namespace keys_test {

using Bytes = std::vector<std::uint8_t>;

// mkdtemp replaces the XXXXXX in t in place, so t holds the created path afterwards. Failure
// aborts, since no test can go on without the directory.
inline std::string make_temp_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "pelun-keys-XXXXXX").string();
    char* d = ::mkdtemp(t.data());
    if (d == nullptr) std::abort();
    return t;
}

// The directory is made when the object is built and removed with all its contents when it is
// destroyed.
struct TempDir {
    std::string path = make_temp_dir();
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Any old file is removed first so that O_EXCL can create a new one. It is created at 0600 and
// only then chmod-ed, so the final mode is exactly mode whatever the umask is.
inline void write_file(const std::string& path, const Bytes& data, mode_t mode) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) std::abort();
    if (!data.empty() && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
    ::chmod(path.c_str(), mode);
}
inline void write_file(const std::string& path, const std::string& text, mode_t mode) {
    write_file(path, Bytes(text.begin(), text.end()), mode);
}

// Sets (or unsets, with nullopt) an environment variable for the guard's lifetime.
class EnvGuard {
public:
    // Records the previous value, or its absence, so the destructor can put the environment back
    // exactly as it was.
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used in
    // the tests do.
    const char* name_;
    std::optional<std::string> old_;
};

// Appends v little-endian; for example, 3749 becomes A5 0E 00 00.
inline void le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads four little-endian bytes starting at at; the caller must ensure at+3 is in range.
inline std::uint32_t rd32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}

// The sealed layout, field by field.
struct SealedFields {
    // The defaults are KDF id 1, the smallest costs, a zero salt and nonce, and index 0.
    std::uint8_t kdf = 1;
    std::uint32_t m = 8, t = 1, p = 1;
    std::array<std::uint8_t, 32> salt{};
    std::array<std::uint8_t, 24> nonce{};
    std::uint32_t index = 0;
    Bytes pubkey;
};

// argon2id_hash_raw takes time, memory and lanes in that order; the salt is always 32 bytes and
// the key 32 bytes.
inline std::array<std::uint8_t, 32> argon2_key(const std::string& pass, std::uint32_t m, std::uint32_t t,
                                               std::uint32_t p, const std::uint8_t* salt) {
    std::array<std::uint8_t, 32> key{};
    if (argon2id_hash_raw(t, m, p, pass.data(), pass.size(), salt, 32, key.data(), key.size()) != ARGON2_OK) {
        std::abort();
    }
    return key;
}

// Builds a sealed file over an arbitrary body (normally S, secret key, seed).
inline Bytes independent_seal(const SealedFields& f, const Bytes& body, const std::string& pass) {
    // sodium_init must succeed before any libsodium call; calling it again on each use is allowed.
    if (sodium_init() < 0) std::abort();
    Bytes out = {'P', 'N', 'S', 'K', 'K', 'E', 'Y', '2', f.kdf};
    le32(out, f.m);
    le32(out, f.t);
    le32(out, f.p);
    out.insert(out.end(), f.salt.begin(), f.salt.end());
    out.insert(out.end(), f.nonce.begin(), f.nonce.end());
    le32(out, f.index);
    le32(out, static_cast<std::uint32_t>(f.pubkey.size()));
    out.insert(out.end(), f.pubkey.begin(), f.pubkey.end());
    // At this point out holds the whole header through the public key, which becomes the
    // associated data, so every header byte is authenticated.
    auto key = argon2_key(pass, f.m, f.t, f.p, f.salt.data());
    // The buffer holds the body plus the 16-byte tag; n receives the length actually written,
    // which goes into the length field.
    Bytes ct(body.size() + 16);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &n, body.data(), body.size(), out.data(), out.size(),
                                               nullptr, f.nonce.data(), key.data());
    le32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), ct.begin(), ct.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

struct Opened {
    std::uint32_t index = 0;
    Bytes pubkey;
    Bytes body;
};

// Opens a sealed file from the layout: none when anything fails.
inline std::optional<Opened> independent_open(const Bytes& file, const std::string& pass) {
    if (sodium_init() < 0) std::abort();
    // 85 bytes cover everything up to and including the public-key length. Only KDF id 1 is
    // opened.
    if (file.size() < 85 || std::memcmp(file.data(), "PNSKKEY2", 8) != 0 || file[8] != 1) return std::nullopt;
    const std::uint32_t m = rd32(file, 9), t = rd32(file, 13), p = rd32(file, 17);
    const std::uint8_t* salt = file.data() + 21;
    const std::uint8_t* nonce = file.data() + 53;
    Opened o;
    o.index = rd32(file, 77);
    const std::uint32_t P = rd32(file, 81);
    // 89+P adds the public key and the four-byte ciphertext length field.
    if (file.size() < 89 + std::size_t(P)) return std::nullopt;
    o.pubkey.assign(file.begin() + 85, file.begin() + 85 + P);
    const std::uint32_t C = rd32(file, 85 + P);
    // The file must end exactly at the ciphertext, and the ciphertext must hold at least the
    // 16-byte tag.
    if (file.size() != 89 + std::size_t(P) + C || C < 16) return std::nullopt;
    auto key = argon2_key(pass, m, t, p, salt);
    o.body.resize(C - 16);
    unsigned long long n = 0;
    // The associated data is bytes 0..85+P, matching what independent_seal authenticated.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(o.body.data(), &n, nullptr, file.data() + 89 + P, C,
                                                   file.data(), 85 + P, nonce, key.data()) != 0) {
        return std::nullopt;
    }
    return o;
}

}  // namespace keys_test
