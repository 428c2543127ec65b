// The seed of a test that draws random inputs: PELUN_TEST_SEED (decimal) replays a failed run,
// otherwise a fresh one. The test names it in a SCOPED_TRACE so that every failure prints it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace pelun::testing {

inline std::uint64_t test_seed() {
    if (const char* s = std::getenv("PELUN_TEST_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

inline std::string seed_note(std::uint64_t seed) {
    return "random inputs from seed " + std::to_string(seed) + " (replay with PELUN_TEST_SEED=" + std::to_string(seed) + ")";
}

}  // namespace pelun::testing
