/*
 * Socket plumbing for the HTTP servers: resolving and binding a listener, an accept loop that
 * admits connections against a shared live counter and hands each to a detached thread,
 * deadline-bounded receives, complete sends, the drain before close, and small ASCII and
 * byte-search helpers. The accept thread and every connection thread hold the AcceptPolicy and the
 * LiveCount through shared_ptr copies, so both stay alive as long as any of those threads runs.
 * Every accepted socket adds one to the counter first, and each path takes that one back exactly
 * once. Served connections close through finish_and_close, which waits on read_before_deadline;
 * refusals close through discard_ready_and_close, which never waits.
 */
#include "pelun-pos-node/src/rpc/http_io.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace pelun_pos::http_io {

namespace {

// Passed to listen as the pending-connection queue length; the kernel may lower it.
constexpr int LISTEN_BACKLOG = 1024;
// Bounds the drain of finish_and_close, in time; DRAIN_BYTES bounds both drains in bytes.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t DRAIN_BYTES = 1024 * 1024;

// Accept errors after which the loop pauses instead of spinning; any other error is retried at
// once.
bool resources_exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Pairs the error kind of the errno with its strerror text, copied into the IoError.
IoError sys_error(int err) { return IoError{pelun::io_kind_of(err), std::strerror(err)}; }

}  // namespace

// inet_ntop writes into the zeroed buffer; an IPv6 scope id is appended after "%", e.g.
// "fe80::1%2"; any other family gives "?".
std::string SocketAddr::ip() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return text;
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        std::string out = text;
        if (a->sin6_scope_id != 0) out += "%" + std::to_string(a->sin6_scope_id);
        return out;
    }
    return "?";
}

// Converted from network byte order; 0 for a family other than IPv4 and IPv6.
std::uint16_t SocketAddr::port() const {
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// IPv6 is bracketed so the port's colon stays distinct, e.g. "[::1]:8545".
std::string SocketAddr::to_string() const {
    if (storage.ss_family == AF_INET6) return "[" + ip() + "]:" + std::to_string(port());
    return ip() + ":" + std::to_string(port());
}

// Uses the top octet of the host-order IPv4 address; for IPv6 only ::1 matches, so an IPv4-mapped
// 127 address does not count.
bool SocketAddr::is_loopback() const {
    if (storage.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (storage.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    }
    return false;
}

Result<Listener, IoError> bind_listener(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // AF_UNSPEC lets the resolver return both IPv4 and IPv6 candidates; the port is passed as a
    // numeric service string.
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno rather than in the resolver's code.
        if (rc == EAI_SYSTEM) return pelun::Err(sys_error(errno));
        return pelun::Err(IoError{pelun::IoKind::Other, std::string("failed to look up address information: ") +
                                                            ::gai_strerror(rc)});
    }
    // Frees the resolver list on every return, the successful one included.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
    // Overwritten by each failed candidate, so the error returned is that of the last address
    // tried.
    IoError last{pelun::IoKind::InvalidInput, "could not resolve to any addresses"};
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the socket from leaking into child processes.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = sys_error(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // errno is read before close, which could overwrite it.
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
            last = sys_error(errno);
            ::close(fd);
            continue;
        }
        Listener l;
        l.fd = fd;
        // len goes in as the capacity and comes back as the real size; the address shows the
        // kernel's choice when port 0 was asked for.
        l.local.len = sizeof l.local.storage;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&l.local.storage), &l.local.len) != 0) {
            const int err = errno;
            ::close(fd);
            return pelun::Err(sys_error(err));
        }
        return l;
    }
    return pelun::Err(std::move(last));
}

namespace {

// A throwing refusal is swallowed so it cannot end the accept thread, and the socket is closed
// either way.
void refuse_and_close(const AcceptPolicy& policy, int fd) {
    try {
        policy.refuse(fd);
    } catch (...) {
    }
    discard_ready_and_close(fd);
}

void accept_forever(int listen_fd, const LiveCount& live, const std::shared_ptr<const AcceptPolicy>& policy) {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Sleeping 100 ms gives exhausted descriptors or memory time to free up; other errors,
            // such as an interrupted accept, loop at once.
            if (resources_exhausted(errno)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // fetch_add returns the count before this connection: with max_live 4 and 4 live, before
        // is 4 and the socket is refused; max_live 0 refuses every connection.
        const std::uint64_t before = live->fetch_add(1);
        if (before >= policy->max_live) {
            live->fetch_sub(1);
            refuse_and_close(*policy, fd);
            continue;
        }
        try {
            std::thread([fd, live, policy] {
                // Starts true so a serve that throws still gets the graceful drain rather than a
                // bare close.
                bool responded = true;
                try {
                    responded = policy->serve(fd);
                } catch (...) {
                }
                if (responded) {
                    finish_and_close(fd);
                } else {
                    ::close(fd);
                }
                // Taken back only after the socket is closed, so the count covers the drain time.
                live->fetch_sub(1);
            }).detach();
        } catch (...) {
            // std::thread throws when no thread can be started; the added one is undone before
            // refusing.
            live->fetch_sub(1);
            refuse_and_close(*policy, fd);
        }
    }
}

}  // namespace

// The policy moves into a shared const copy. On success the loop never returns; on failure the
// listener is already closed, so the caller must not close it again.
bool start_accept_thread(int listen_fd, LiveCount live, AcceptPolicy policy) {
    auto shared = std::make_shared<const AcceptPolicy>(std::move(policy));
    try {
        std::thread([listen_fd, live, shared] { accept_forever(listen_fd, live, shared); }).detach();
        return true;
    } catch (...) {
        ::close(listen_fd);
        return false;
    }
}

void set_timeouts(int fd, std::chrono::microseconds recv, std::chrono::microseconds send) {
    // Splits microseconds into seconds and remainder, e.g. 2'500'000 us gives 2 s and 500000 us.
    const auto tv = [](std::chrono::microseconds us) {
        timeval t{};
        t.tv_sec = static_cast<time_t>(us.count() / 1'000'000);
        t.tv_usec = static_cast<suseconds_t>(us.count() % 1'000'000);
        return t;
    };
    const timeval r = tv(recv), s = tv(send);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

Result<std::size_t, ReadFailure> read_before_deadline(int fd, std::uint8_t* buf, std::size_t max, Deadline deadline) {
    for (;;) {
        // The time left is recomputed each pass, so a retry after a signal never stretches past
        // the deadline.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return pelun::Err(ReadFailure::DeadlinePassed);
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // A zero SO_RCVTIMEO means waiting forever, so less than 1 us left is rounded up to 1 us.
        if (left.count() < 1) left = std::chrono::microseconds(1);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return pelun::Err(ReadFailure::Error);
        const ssize_t n = ::recv(fd, buf, max, 0);
        // 0 (end of stream) is a success; the caller tells it apart.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // A receive time-out arrives here as EAGAIN/EWOULDBLOCK.
        return pelun::Err(ReadFailure::Error);
    }
}

Result<Unit, IoError> send_all(int fd, ByteView bytes, bool more) {
    std::size_t done = 0;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return pelun::Err(sys_error(errno));
        }
        // Stops the loop from spinning on a send that reports no progress.
        if (n == 0) return pelun::Err(IoError{pelun::IoKind::Other, "send wrote nothing"});
        done += static_cast<std::size_t>(n);
    }
    return Unit{};
}

void finish_and_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    const Deadline deadline = std::chrono::steady_clock::now() + DRAIN_TIME;
    std::uint8_t buf[16384];
    std::size_t drained = 0;
    while (drained < DRAIN_BYTES) {
        // Each read is capped at what remains of DRAIN_BYTES, so the total never exceeds it.
        auto r = read_before_deadline(fd, buf, std::min(sizeof buf, DRAIN_BYTES - drained), deadline);
        // An error, the time-out, the deadline or end of stream ends the drain.
        if (!r.ok() || *r == 0) break;
        drained += *r;
    }
    ::close(fd);
}

void discard_ready_and_close(int fd) {
    std::uint8_t buf[16384];
    std::size_t drained = 0;
    while (drained < DRAIN_BYTES) {
        // MSG_DONTWAIT makes an empty queue fail at once, which ends the loop.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Only 'A'-'Z' change; bytes of 0x80 and above, such as UTF-8 sequences, pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::size_t> find_blank_line(ByteView bytes) {
    static constexpr std::uint8_t BLANK[4] = {'\r', '\n', '\r', '\n'};
    if (bytes.size() < 4) return std::nullopt;
    // Returns the offset of the first "\r"; that is the head length, and the body begins 4 bytes
    // later.
    const auto it = std::search(bytes.begin(), bytes.end(), std::begin(BLANK), std::end(BLANK));
    if (it == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin());
}

}  // namespace pelun_pos::http_io
