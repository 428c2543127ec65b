// Socket plumbing shared by the node's two HTTP servers (JSON-RPC and metrics): binding a
// listener, the capped accept loop, receives bounded by a deadline, writes that never raise
// SIGPIPE, and the drain before a connection is closed. Parsing stays with each server.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"

namespace pelun_pos::http_io {

using pelun::ByteView;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;
using Deadline = std::chrono::steady_clock::time_point;

// A bound or peer socket address.
struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    // "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6.
    std::string to_string() const;
    // The address without the port (IPv6 without brackets).
    std::string ip() const;
    std::uint16_t port() const;
    // An IPv4 address whose first octet is 127, or the IPv6 address ::1.
    bool is_loopback() const;
};

// A listening socket and the address it is bound to.
struct Listener {
    int fd = -1;
    SocketAddr local;
};

// Binds a TCP listener on (host, port): the host is an address or a name, and each address it
// resolves to is tried in order until one binds. The error is the system's, of its kind (a
// resolution failure is of kind Other with the resolver's text).
Result<Listener, IoError> bind_listener(const std::string& host, std::uint16_t port);

// Live connections of one server, shared by its accept thread and its connection threads.
using LiveCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// What one server does with its connections.
struct AcceptPolicy {
    std::uint64_t max_live = 0;
    // Serves one accepted connection on its own detached thread; true when it wrote a response.
    // It does not close the socket.
    std::function<bool(int fd)> serve;
    // Writes the refusal when no place is free (or no thread could be started).
    std::function<void(int fd)> refuse;
};

// Starts the detached accept thread, which owns the listener from then on. For each connection:
// one is added to the live count; when the count before was max_live or more, the one is taken
// back, the refusal is written, what the client already sent is discarded and the socket closed;
// otherwise a detached thread runs serve, then finish_and_close after a response (a plain close
// otherwise), then takes its one back. A thread
// that cannot be started is refused like a full server. After an accept error from exhausted
// resources the loop sleeps 100 ms. False (listener closed) when the accept thread cannot start.
bool start_accept_thread(int listen_fd, LiveCount live, AcceptPolicy policy);

// Sets the receive and send time-outs of a socket; failures are ignored.
void set_timeouts(int fd, std::chrono::microseconds recv, std::chrono::microseconds send);

// The outcome of a failed read_before_deadline.
enum class ReadFailure {
    DeadlinePassed,  // "request deadline exceeded", or no time was left
    Error,           // the receive failed (its time-out included)
};

// Receives at most max bytes, waiting no longer than the time left before the deadline (the
// receive time-out is set to it, in whole microseconds, at least 1). 0 means end of stream. A
// receive interrupted by a signal is retried from the start.
Result<std::size_t, ReadFailure> read_before_deadline(int fd, std::uint8_t* buf, std::size_t max, Deadline deadline);

// Writes all of the bytes with MSG_NOSIGNAL (a peer that has gone only makes the write fail);
// short writes are continued, interrupted ones retried. more: more bytes follow at once (MSG_MORE).
Result<Unit, IoError> send_all(int fd, ByteView bytes, bool more = false);

// After the one response: shuts down the sending side, discards what the client still sends for
// at most 2 seconds and 1 MiB (closing a socket with unread bytes sends a reset that can destroy
// the response in flight), then closes the socket.
void finish_and_close(int fd);

// Discards what is already readable without waiting, then closes the socket (the accept thread's
// refusals, which must never stall accepting).
void discard_ready_and_close(int fd);

// ASCII lower case of the text (other bytes unchanged), and comparison ignoring ASCII case.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The first "\r\n\r\n" of the bytes (searched from the start), or none.
std::optional<std::size_t> find_blank_line(ByteView bytes);

}  // namespace pelun_pos::http_io
