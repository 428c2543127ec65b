// The random-bytes hook through which ML-DSA-65 and Falcon-1024 draw every random byte.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// Fills buf[0..len) and returns 0; every failure aborts the process.
int korvane_random_bytes(std::uint8_t* buf, std::size_t len);
}
