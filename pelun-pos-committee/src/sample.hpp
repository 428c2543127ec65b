// Sortition: the byte stream drawn from a seed, the uniform draw with its rejection zone, and the
// stake-weighted pick of one validator.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"

namespace pelun_pos_committee::sample {

using pelun::Hash32;
using pelun::u128;

// The last byte of the stream's input: which draw the stream serves.
inline constexpr std::uint8_t STREAM_SAMPLE = 0x01;
inline constexpr std::uint8_t STREAM_COMMITTEES = 0x03;

// SHAKE256(DS_SORTITION ‖ seed ‖ value u64 LE ‖ kind), read as consecutive 16-byte little-endian
// numbers that run on across the sponge's output blocks. Nothing is hashed until the first read.
class SortitionStream {
public:
    SortitionStream(const Hash32& seed, std::uint64_t value, std::uint8_t kind);
    u128 next();

private:
    // Two output blocks of 136 bytes hold exactly 17 numbers.
    static constexpr std::size_t BLOCKS_PER_FILL = 2;
    static constexpr std::size_t FILL_BYTES = BLOCKS_PER_FILL * pelun_crypto::Shake256::RATE;
    static_assert(FILL_BYTES % 16 == 0);

    pelun_crypto::Shake256 xof_;
    std::uint8_t buf_[FILL_BYTES];
    std::size_t pos_ = FILL_BYTES;
    bool started_ = false;
};

// A uniform number below `bound` (> 0): numbers x are read until one is below
// zone = ⌊(2^128 − 1) ÷ bound⌋ × bound (rejected numbers are consumed), and x mod bound returned.
template <class Stream>
u128 uniform_below(u128 bound, Stream& stream) {
    const u128 zone = (std::numeric_limits<u128>::max() / bound) * bound;
    for (;;) {
        const u128 x = stream.next();
        if (x < zone) return x % bound;
    }
}

// The stake-weighted pick from a roster with the numbers of `stream`: no entry of nonzero weight
// gives an empty list, exactly one is returned without reading the stream; otherwise validator i
// in ascending index order is chosen with probability weight ÷ total.
template <class Stream>
std::vector<std::uint32_t> pick(const interfaces::Roster& roster, Stream& stream) {
    const auto by_validator = [](const interfaces::RosterEntry& x, const interfaces::RosterEntry& y) {
        return x.validator < y.validator;
    };
    // Entries in ascending validator index (step 2's order): the roster's own order when it already
    // is, else a sorted copy. Zero weights may stay in the walk: they never add to a cumulative sum.
    const interfaces::Roster* ordered = &roster;
    interfaces::Roster sorted;
    if (!std::is_sorted(roster.begin(), roster.end(), by_validator)) {
        sorted = roster;
        std::stable_sort(sorted.begin(), sorted.end(), by_validator);
        ordered = &sorted;
    }
    // 1. The entries that carry weight: none gives no pick, exactly one is the pick (the stream
    //    is not read). 2. Their total.
    std::size_t weighted = 0;
    std::uint32_t only = 0;
    u128 total = 0;
    for (const auto& e : *ordered) {
        if (e.weight == 0) continue;
        ++weighted;
        only = e.validator;
        total += e.weight;  // at most 2^32 weights below 2^64 each
    }
    if (weighted == 0) return {};
    if (weighted == 1) return {only};
    // 3–4. A uniform number below the total.
    const u128 r = uniform_below(total, stream);
    // 5. The first entry whose cumulative weight exceeds it.
    u128 cum = 0;
    for (const auto& e : *ordered) {
        cum += e.weight;
        if (e.weight != 0 && cum > r) return {e.validator};
    }
    return {};  // unreachable: the last weighted entry's cumulative weight is the total, above r
}

// The stake-weighted pick for `value` (the slot, for proposers): at most one validator index.
std::vector<std::uint32_t> sample(const Hash32& seed, std::uint64_t value, const interfaces::Roster& roster);

}  // namespace pelun_pos_committee::sample
