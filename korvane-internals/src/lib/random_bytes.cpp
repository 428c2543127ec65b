#include "korvane-internals/src/lib/random_bytes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

// Operating-system path only; the seeded per-thread generators come with the full hook.
extern "C" int korvane_random_bytes(std::uint8_t* buf, std::size_t len) {
    if (len == 0) return 0;
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fputs("FATAL: korvane-internals: the OS RNG failed to fill the buffer\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
