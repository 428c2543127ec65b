/*
 * Hashes peer ids, multiaddrs and 32-byte hashes by running FNV-1a over their bytes, starting from
 * an offset mixed with a random per-process seed.
 */
#include "pelun-pos-node/src/p2p/seeded_hash.hpp"

#include <cstdint>
#include <random>

namespace pelun_pos::p2p {

namespace {

std::uint64_t process_seed() {
    // Drawn once, on first use, and then kept for the whole process; two random draws fill the 64
    // bits.
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

std::size_t seeded(pelun::ByteView b) {
    // Mixing the seed into the FNV offset basis makes the same key hash differently in each
    // process.
    std::uint64_t h = 0xcbf29ce484222325ull ^ process_seed();
    for (std::uint8_t x : b) {
        h ^= x;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 31;  // the low bits pick the bucket
    return static_cast<std::size_t>(h * 0x9e3779b97f4a7c15ull);
}

}  // namespace

std::size_t SeededHash::operator()(const libp2p::PeerId& p) const noexcept { return seeded(p.bytes()); }
std::size_t SeededHash::operator()(const libp2p::Multiaddr& a) const noexcept { return seeded(a.to_bytes()); }
std::size_t SeededHash::operator()(const pelun::Hash32& h) const noexcept { return seeded(h); }

}  // namespace pelun_pos::p2p
