/*
 * Wraps POSIX sockets for the mesh: name resolution, listening and dialling TCP, descriptor
 * duplication, socket time-outs and complete sends. resolve turns a host and port into addresses,
 * trying an IP literal before getaddrinfo. listen_tcp and connect_tcp pass those addresses in
 * order through first_socket, which keeps the first socket its callback accepts. Failures become
 * IoError values that carry the system's message and the IoKind from io_kind_of.
 */
#include "pelun-pos-node/src/net/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <unistd.h>

namespace pelun_pos::net {

using pelun::Err;
using pelun::IoKind;

namespace {

IoError os_error(int err) { return IoError{pelun::io_kind_of(err), std::strerror(err)}; }

IoError no_address() { return IoError{IoKind::Other, "could not resolve to any addresses"}; }

std::optional<SockAddr> ip_literal(std::string host, std::uint16_t port) {
    // Brackets around an IPv6 literal are stripped, so "[::1]" parses like "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    SockAddr a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.len = sizeof(sockaddr_in);
        return a;
    }
    // Zeroed again so the IPv6 record starts clean, with flow info and scope id left at 0.
    a = SockAddr{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.len = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

}  // namespace

// The descriptor held before is closed; passing -1 just leaves the Fd empty.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<std::vector<SockAddr>, IoError> resolve(const std::string& host, std::uint16_t port) {
    if (auto lit = ip_literal(host, port)) return std::vector<SockAddr>{*lit};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means the reason is in errno; the other codes carry their own message.
        if (rc == EAI_SYSTEM) return Err(os_error(errno));
        return Err(IoError{IoKind::Other, ::gai_strerror(rc)});
    }
    std::vector<SockAddr> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        // An entry too long for sockaddr_storage is skipped rather than copied past its end.
        if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SockAddr a;
        std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
        a.len = p->ai_addrlen;
        out.push_back(a);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return Err(no_address());
    return out;
}

Result<std::vector<SockAddr>, IoError> resolve_host_port(const std::string& text) {
    // The last colon separates host from port, so "[::1]:8080" gives host "[::1]" and port 8080.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return Err(IoError{IoKind::InvalidInput, "invalid socket address"});
    const std::string port_text = text.substr(colon + 1);
    // Allowing at most five digits keeps the sum below 100000, so it cannot overflow before the
    // range check; "99999" is then refused there.
    if (port_text.empty() || port_text.size() > 5) return Err(IoError{IoKind::InvalidInput, "invalid port value"});
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return Err(IoError{IoKind::InvalidInput, "invalid port value"});
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) return Err(IoError{IoKind::InvalidInput, "invalid port value"});
    return resolve(text.substr(0, colon), static_cast<std::uint16_t>(port));
}

namespace {

// A fresh socket for each address in turn, handed to `use`; the first it keeps, else the last error
// (`use` answers false right after the call that failed, with errno still telling why).
template <class F>
Result<Fd, IoError> first_socket(const std::vector<SockAddr>& addrs, F use) {
    // An empty address list returns this error.
    IoError last = no_address();
    for (const SockAddr& a : addrs) {
        Fd s(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (s.valid() && use(s.get(), a)) return s;
        // errno is read before s leaves scope and closes its socket, so it still tells why
        // socket() or use failed.
        last = os_error(errno);
    }
    return Err(last);
}

}  // namespace

Result<Fd, IoError> listen_tcp(const std::string& host, std::uint16_t port) {
    auto addrs = resolve(host, port);
    if (!addrs) return Err(addrs.error());
    return first_socket(*addrs, [](int s, const SockAddr& a) {
        int one = 1;
        // SO_REUSEADDR lets the port be bound again while old connections linger in TIME_WAIT. The
        // listen backlog is 128.
        return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
               ::bind(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 && ::listen(s, 128) == 0;
    });
}

// 0 means getsockname failed or the family is neither IPv4 nor IPv6. After listening on port 0,
// this returns the port the system chose.
std::uint16_t local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

Result<Fd, IoError> connect_tcp(const std::string& host_port) {
    auto addrs = resolve_host_port(host_port);
    if (!addrs) return Err(addrs.error());
    return first_socket(*addrs, [](int s, const SockAddr& a) {
        int rc;
        do {
            rc = ::connect(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
        } while (rc != 0 && errno == EINTR);
        // EISCONN is taken as success, because the socket is already connected.
        return rc == 0 || errno == EISCONN;
    });
}

Result<Fd, IoError> dup_cloexec(int fd) {
    // F_DUPFD_CLOEXEC marks the copy close-on-exec at once, leaving no window before a separate
    // fcntl.
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return Err(os_error(errno));
    return Fd(d);
}

namespace {

Result<Unit, IoError> set_timeout(int fd, int opt, std::chrono::microseconds t) {
    timeval tv{};
    // Splits microseconds into timeval parts: 1,500,000 µs gives 1 s and 500000 µs. A zero value
    // disables the time-out for these options.
    tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return Err(os_error(errno));
    return Unit{};
}

}  // namespace

Result<Unit, IoError> set_recv_timeout(int fd, std::chrono::microseconds t) { return set_timeout(fd, SO_RCVTIMEO, t); }
Result<Unit, IoError> set_send_timeout(int fd, std::chrono::microseconds t) { return set_timeout(fd, SO_SNDTIMEO, t); }

Result<Unit, IoError> send_all(int fd, ByteView b) {
    std::size_t done = 0;
    while (done < b.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
        // Partial sends loop until every byte is out.
        ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return Unit{};
}

}  // namespace pelun_pos::net
