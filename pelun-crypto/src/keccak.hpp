// Keccak-f[1600] and the FIPS 202 functions SHA3-256, SHAKE128 and SHAKE256.
// Sponges absorb incrementally and squeeze incrementally: any split of the input into absorb calls,
// and any split of the output into squeeze calls, gives the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/src/bytes.hpp"

namespace pelun_crypto {

using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;

// The iota round constants of the 24 rounds.
inline constexpr std::uint64_t KECCAK_ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// The permutation over 25 little-endian lanes.
void keccak_f1600(std::uint64_t st[25]);

// A Keccak sponge of the given rate (bytes) and domain-separation suffix byte.
class KeccakSponge {
public:
    KeccakSponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}
    void absorb(ByteView in);
    void absorb(const void* p, std::size_t n) { absorb(ByteView(static_cast<const std::uint8_t*>(p), n)); }
    // Pads and switches to squeezing; absorbing afterwards is a programming error.
    void finalize();
    void squeeze(std::uint8_t* out, std::size_t n);
    // Squeezes whole blocks of rate() bytes straight into out (n_blocks * rate bytes); only at a block boundary.
    void squeeze_blocks(std::uint8_t* out, std::size_t n_blocks);
    std::size_t rate() const { return rate_; }
    void reset();
    // Direct access to the state for callers that absorb fields in place.
    std::uint64_t* lanes() { return st_; }

    ~KeccakSponge();

private:
    void xor_bytes(const std::uint8_t* in, std::size_t off, std::size_t n);
    std::uint64_t st_[25] = {};
    std::size_t rate_;
    std::uint8_t suffix_;
    std::size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
    bool squeezing_ = false;
};

class Sha3_256 {
public:
    Sha3_256() : s_(136, 0x06) {}
    Sha3_256& update(ByteView in) { s_.absorb(in); return *this; }
    Sha3_256& update(const void* p, std::size_t n) { s_.absorb(p, n); return *this; }
    Hash32 finish();
    void reset() { s_.reset(); }

private:
    KeccakSponge s_;
};

class Shake128 : public KeccakSponge {
public:
    static constexpr std::size_t RATE = 168;
    Shake128() : KeccakSponge(RATE, 0x1f) {}
};

class Shake256 : public KeccakSponge {
public:
    static constexpr std::size_t RATE = 136;
    Shake256() : KeccakSponge(RATE, 0x1f) {}
};

Hash32 sha3_256(ByteView in);
Bytes shake128(ByteView in, std::size_t out_len);
Bytes shake256(ByteView in, std::size_t out_len);

}  // namespace pelun_crypto
