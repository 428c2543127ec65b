// A stand-in for the sortition stream (hands out the given numbers in order and counts the draws)
// and the two seeds the sortition fixtures were computed from.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/src/bytes.hpp"

namespace consensus_sortition {

using U128 = unsigned __int128;

constexpr U128 u128_of(std::uint64_t hi, std::uint64_t lo) { return (U128(hi) << 64) | lo; }
constexpr U128 kMax128 = ~U128{0};
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

// The fixture seeds: bytes 0, 1, …, 31 and 32 bytes of 0xa5.
inline pelun::Hash32 seed_a() {
    pelun::Hash32 h;
    for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i);
    return h;
}
inline pelun::Hash32 seed_b() {
    pelun::Hash32 h;
    h.fill(0xa5);
    return h;
}

struct StubStream {
    std::vector<U128> numbers;
    std::size_t draws = 0;

    U128 next() {
        if (draws >= numbers.size()) {
            ADD_FAILURE() << "stub stream read past its " << numbers.size() << " numbers";
            return 0;
        }
        return numbers[draws++];
    }
};

}  // namespace consensus_sortition
