// Test-only control of the calling thread's seeded generator stack. Linked only into tests
// (target korvane_internals_testing): the node and its tools cannot push a generator.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvane_internals::testing {

// Installs a ChaCha20 generator keyed by seed on top of this thread's stack.
void push_seeded_rng(const std::uint8_t seed[32]);
// Removes the top generator; false when the stack is empty.
bool pop_seeded_rng();
std::size_t seeded_rng_depth();

// Pushes on construction, pops on destruction.
class ScopedSeededRng {
public:
    explicit ScopedSeededRng(const std::uint8_t seed[32]) { push_seeded_rng(seed); }
    ~ScopedSeededRng() { pop_seeded_rng(); }
    ScopedSeededRng(const ScopedSeededRng&) = delete;
    ScopedSeededRng& operator=(const ScopedSeededRng&) = delete;
};

}  // namespace korvane_internals::testing
