#include "korvane-internals/src/lib/random_bytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "korvane-internals/src/lib/seeded_rng.hpp"

namespace korvane_internals {

using SeededRngStack = std::vector<SeededRng>;

namespace {

// Per-thread life cycle of the stack, held in a trivially destructible variable so it can still
// be read while the thread's other thread-local objects are being destroyed.
enum class StackState : std::uint8_t { Unborn, Live, Destroyed };
thread_local StackState stack_state = StackState::Unborn;
thread_local bool stack_in_use = false;

struct StackHolder {
    SeededRngStack stack;
    ~StackHolder() { stack_state = StackState::Destroyed; }
};

}  // namespace

// SEEDED_RNG_STACK: the calling thread's stack, created on first use with a destructor that
// runs at thread exit. Only the top (last) generator is consulted. Nothing in the node or its
// tools pushes a generator; tests do, through korvane-internals/testing/.
SeededRngStack& seeded_rng_stack_of_this_thread() {
    if (stack_state == StackState::Destroyed)
        abort_rng_failure("the random-bytes hook was called after this thread's generator stack was destroyed");
    thread_local StackHolder SEEDED_RNG_STACK;
    stack_state = StackState::Live;
    return SEEDED_RNG_STACK.stack;
}

namespace {

// Exclusive use of the thread's stack for one call; re-entry on the same thread is fatal.
class StackLease {
public:
    StackLease() {
        if (stack_in_use) abort_rng_failure("the random-bytes hook was re-entered on the same thread");
        stack_ = &seeded_rng_stack_of_this_thread();
        stack_in_use = true;
    }
    ~StackLease() { stack_in_use = false; }
    StackLease(const StackLease&) = delete;
    StackLease& operator=(const StackLease&) = delete;
    SeededRngStack& stack() { return *stack_; }

private:
    SeededRngStack* stack_;
};

constexpr const char* OS_RNG_FAILED = "the OS RNG failed to fill the buffer";

// Whether the getrandom system call exists here; checked once, on first use.
std::atomic<int> getrandom_state{0};  // 0 unknown, 1 available, 2 missing

bool fill_from_urandom(std::uint8_t* buf, std::size_t len) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < len) {
        ssize_t n = ::read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || static_cast<std::size_t>(n) > len - done) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

void fill_from_os(std::uint8_t* buf, std::size_t len) {
    if (getrandom_state.load(std::memory_order_relaxed) != 2) {
        std::size_t done = 0;
        while (done < len) {
            long n = ::syscall(SYS_getrandom, buf + done, len - done, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ENOSYS && done == 0) {
                getrandom_state.store(2, std::memory_order_relaxed);
                break;
            }
            if (n <= 0 || static_cast<std::size_t>(n) > len - done) abort_rng_failure(OS_RNG_FAILED);
            done += static_cast<std::size_t>(n);
        }
        if (done == len) {
            getrandom_state.store(1, std::memory_order_relaxed);
            return;
        }
    }
    if (!fill_from_urandom(buf, len)) abort_rng_failure(OS_RNG_FAILED);
}

}  // namespace

void abort_rng_failure(std::string_view text) {
    static constexpr std::string_view HEAD = "FATAL: korvane-internals: ";
    static constexpr std::string_view TAIL =
        ". Aborting: the post-quantum signature code discards the hook's result, so continuing "
        "would derive keys or signature nonces from an unrandomized buffer\n";
    // The line is assembled without allocating and written in one call. flockfile is
    // recursive: a thread already holding the stderr lock can still report.
    char line[512];
    std::size_t n = 0;
    auto put = [&](std::string_view s) {
        std::size_t k = std::min(s.size(), sizeof line - n);
        std::memcpy(line + n, s.data(), k);
        n += k;
    };
    put(HEAD);
    put(text.substr(0, sizeof line - HEAD.size() - TAIL.size()));
    put(TAIL);
    flockfile(stderr);
    (void)std::fwrite(line, 1, n, stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace korvane_internals

extern "C" int korvane_random_bytes(std::uint8_t* buf, std::size_t len) {
    using namespace korvane_internals;
    if (len == 0) return 0;
    if (buf == nullptr) abort_rng_failure("the random-bytes hook was called with a null buffer");
    {
        StackLease lease;
        if (!lease.stack().empty()) {
            lease.stack().back().fill(buf, len);
            return 0;
        }
    }
    fill_from_os(buf, len);
    return 0;
}
