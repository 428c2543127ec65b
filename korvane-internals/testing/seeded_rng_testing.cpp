#include "korvane-internals/testing/seeded_rng_testing.hpp"

#include <vector>

#include "korvane-internals/src/lib/seeded_rng.hpp"

namespace korvane_internals {
// Defined next to the hook; deliberately declared in no header of the library.
std::vector<SeededRng>& seeded_rng_stack_of_this_thread();
}  // namespace korvane_internals

namespace korvane_internals::testing {

void push_seeded_rng(const std::uint8_t seed[32]) { seeded_rng_stack_of_this_thread().emplace_back(seed); }

bool pop_seeded_rng() {
    auto& s = seeded_rng_stack_of_this_thread();
    if (s.empty()) return false;
    s.pop_back();
    return true;
}

std::size_t seeded_rng_depth() { return seeded_rng_stack_of_this_thread().size(); }

}  // namespace korvane_internals::testing
