// A stand-in for the sortition stream: hands out the given numbers in order and counts the draws.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace consensus_sortition {

using U128 = unsigned __int128;

constexpr U128 u128_of(std::uint64_t hi, std::uint64_t lo) { return (U128(hi) << 64) | lo; }
constexpr U128 kMax128 = ~U128{0};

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
