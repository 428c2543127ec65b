// Shared helpers of the genesis tests: manifest bytes written field by field, and temporary files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/src/bytes.hpp"

namespace genesis_test {

using Bytes = std::vector<std::uint8_t>;
using pelun::u128;

struct W {
    Bytes b;
    W& raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    W& raw(const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    W& u8(std::uint8_t v) { b.push_back(v); return *this; }
    W& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i))); return *this; }
    W& u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i))); return *this; }
    W& u128v(u128 v) { for (int i = 0; i < 16; ++i) b.push_back(std::uint8_t(v >> (8 * i))); return *this; }
    W& fill(std::size_t n, std::uint8_t v) { b.insert(b.end(), n, v); return *this; }
    W& bytes(const Bytes& s) { u32(static_cast<std::uint32_t>(s.size())); return raw(s); }
};

// An enveloped suite-1 key of the given total length, its body filled from seed.
inline Bytes hybrid_pubkey(std::uint8_t seed, std::size_t total = 3749) {
    Bytes k = {0x7E, 0x3A, 0x01, 0x00};
    for (std::size_t i = 4; i < total; ++i) k.push_back(static_cast<std::uint8_t>(seed + i * 31));
    return k;
}

// One validator record: index, stake, commitment (filled with seed), key, credentials, commission.
inline void validator(W& w, std::uint32_t index, u128 stake, std::uint8_t seed, const Bytes& pubkey,
                      const Bytes& creds = Bytes{1, 2, 3}, u128 commission = 500) {
    w.u32(index).u128v(stake).fill(32, seed).bytes(pubkey).bytes(creds).u128v(commission);
}

inline void allocation(W& w, std::uint8_t kind, std::uint8_t script_seed, u128 amount, std::uint64_t nonce) {
    w.u8(kind).fill(32, script_seed).u128v(amount).u64(nonce);
}

inline std::string temp_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "pelun-genesis-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
}

struct TempDir {
    std::string path = temp_dir();
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline void write(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline void write(const std::string& path, const Bytes& data) {
    write(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

inline pelun::Hash32 unhex32(std::string_view s) {
    pelun::Hash32 h{};
    auto b = pelun::from_hex(s);
    if (!b || b->size() != 32) std::abort();
    std::copy(b->begin(), b->end(), h.begin());
    return h;
}

}  // namespace genesis_test
