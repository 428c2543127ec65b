// The random-bytes hook through which ML-DSA-65 and Falcon-1024 draw every random byte.
//
// The hook fills the buffer from the calling thread's seeded generator when one is installed
// (tests only; see korvane-internals/testing/) and from the operating system otherwise. It never
// reports a failure: the signature code ignores its result, so every failure aborts the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" {
// Fills buf[0..len) and returns 0. len == 0 returns at once whatever buf is; a null buf with a
// non-zero length, or an operating-system failure, aborts.
int korvane_random_bytes(std::uint8_t* buf, std::size_t len);
}

namespace korvane_internals {

// Writes "FATAL: korvane-internals: <text>. Aborting: ..." to standard error and aborts.
[[noreturn]] void abort_rng_failure(std::string_view text);

}  // namespace korvane_internals
