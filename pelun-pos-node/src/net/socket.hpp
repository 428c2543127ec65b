// Blocking TCP sockets for the development mesh (and the node's other plain TCP clients): address
// resolution of host texts, the listener, connects, descriptor duplicates, time-outs and sends that
// fail instead of raising SIGPIPE.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"

namespace pelun_pos::net {

using pelun::ByteView;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;

// Owns one descriptor; closes it when destroyed.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// One resolved socket address.
struct SockAddr {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// The addresses of (host, port): an IPv4 or IPv6 literal directly (an IPv6 literal may stand in
// brackets), anything else through the system resolver, in its order. A resolver failure is its
// error text; no address at all is "could not resolve to any addresses".
Result<std::vector<SockAddr>, IoError> resolve(const std::string& host, std::uint16_t port);
// The same for a "host:port" text (split at the last colon; "[v6]:port" for IPv6 literals).
Result<std::vector<SockAddr>, IoError> resolve_host_port(const std::string& text);

// A listening TCP socket bound to the first of the addresses that binds, with address reuse and a
// backlog of 128; else the last bind error.
Result<Fd, IoError> listen_tcp(const std::string& host, std::uint16_t port);
// The port a bound socket has.
std::uint16_t local_port(int fd);

// A blocking connect to each address of the "host:port" text in turn; interrupted connects are
// retried and "already connected" counts as connected. The last error when none connects.
Result<Fd, IoError> connect_tcp(const std::string& host_port);

// A duplicate with close-on-exec set.
Result<Fd, IoError> dup_cloexec(int fd);
// Sets the receive and send time-outs (SO_RCVTIMEO, SO_SNDTIMEO).
Result<Unit, IoError> set_recv_timeout(int fd, std::chrono::microseconds t);
Result<Unit, IoError> set_send_timeout(int fd, std::chrono::microseconds t);
// Sends all of b (MSG_NOSIGNAL: a gone peer is an error, never a signal); retries on EINTR.
Result<Unit, IoError> send_all(int fd, ByteView b);

}  // namespace pelun_pos::net
