/*
 * Answers one HTTP request per connection. read_request reads the head in chunks until scan_head
 * finds its end, checks the head against the HostPolicy, then reads exactly the body length that
 * check_head returned, all under one 30-second deadline. serve_connection sends a failure with
 * that failure's own status and body, and otherwise sends handle_body's envelope with 200. serve
 * binds the listener, builds the policy once and starts the accept thread, which runs
 * serve_connection for accepted connections and uses the refuse callback's 503 beyond max_live.
 */
#include "pelun-pos-node/src/rpc/server.hpp"

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include "pelun-pos-node/src/rpc/jsonrpc.hpp"

namespace pelun_pos::rpc {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto REQUEST_TIME = std::chrono::seconds(30);

// The body of a request whose head passed its checks, or the failure that ended the request.
pelun::Result<pelun::Bytes, HttpFailure> read_request(int fd, const HostPolicy& policy) {
    namespace f = http_failure;
    const auto now = Clock::now();
    // Adding 30 seconds to a clock value near its maximum would overflow, so that case fails
    // before the deadline is computed.
    if (now > Clock::time_point::max() - REQUEST_TIME) return pelun::Err(f::DEADLINE_OUT_OF_RANGE);
    // One deadline covers the head and the body together, so a slow client cannot stretch the
    // request past 30 seconds.
    const http_io::Deadline deadline = now + REQUEST_TIME;

    pelun::Bytes received;
    received.reserve(1024);
    std::uint8_t buf[HEAD_READ_BYTES];
    HeadScan scan;
    for (;;) {
        // Each read is capped by the room left under MAX_HEAD_BYTES, so received never grows past
        // that limit.
        const std::size_t want = std::min(HEAD_READ_BYTES, MAX_HEAD_BYTES - received.size());
        auto n = http_io::read_before_deadline(fd, buf, want, deadline);
        if (!n.ok()) return pelun::Err(f::HEAD_TIMEOUT);
        if (*n == 0) return pelun::Err(f::HEAD_CLOSED);
        received.insert(received.end(), buf, buf + *n);
        scan = scan_head(received);
        if (scan.kind == HeadScan::Complete) break;
        if (scan.kind == HeadScan::TooLarge) return pelun::Err(f::HEAD_TOO_LARGE);
    }
    auto length = check_head(pelun::ByteView(received.data(), scan.head_len), policy);
    if (!length.ok()) return pelun::Err(length.error());

    const std::size_t want_body = static_cast<std::size_t>(*length);
    const std::size_t body_start = scan.head_len + 4;
    // Bytes already read past the head start the body, cut at the declared length. With head_len
    // 100, 150 bytes received and a length of 30, the body is bytes 104 to 133 and the rest is
    // dropped.
    pelun::Bytes body(received.begin() + static_cast<std::ptrdiff_t>(body_start),
                      received.begin() + static_cast<std::ptrdiff_t>(std::min(received.size(), body_start + want_body)));
    while (body.size() < want_body) {
        auto n = http_io::read_before_deadline(fd, buf, std::min(HEAD_READ_BYTES, want_body - body.size()), deadline);
        if (!n.ok()) return pelun::Err(f::BODY_TIMEOUT);
        if (*n == 0) return pelun::Err(f::BODY_CLOSED);
        body.insert(body.end(), buf, buf + *n);
    }
    return body;
}

}  // namespace

void serve_connection(int fd, RpcBackend& backend, const HostPolicy& policy) {
    // The socket timeouts match the request deadline.
    http_io::set_timeouts(fd, REQUEST_TIME, REQUEST_TIME);
    auto body = read_request(fd, policy);
    if (!body.ok()) {
        respond(fd, body.error().status, failure_body(body.error()));
        return;
    }
    respond(fd, 200, handle_body(*body, backend));
}

pelun::Result<http_io::SocketAddr, pelun::IoError> serve(const std::string& bind_host, std::uint16_t port,
                                                         std::shared_ptr<RpcBackend> backend) {
    auto listener = http_io::bind_listener(bind_host, port);
    if (!listener.ok()) return pelun::Err(std::move(listener).error());
    auto policy = std::make_shared<const HostPolicy>(HostPolicy::from_env(bind_host));
    http_io::AcceptPolicy accept;
    accept.max_live = MAX_RPC_CONNECTIONS;
    accept.serve = [backend, policy](int fd) {
        serve_connection(fd, *backend, *policy);
        return true;
    };
    accept.refuse = [](int fd) { respond(fd, 503, TOO_MANY_CONNECTIONS_BODY); };
    if (!http_io::start_accept_thread(listener->fd, std::make_shared<std::atomic<std::uint64_t>>(0), std::move(accept))) {
        return pelun::Err(pelun::IoError{pelun::IoKind::Other, "cannot start the RPC accept thread"});
    }
    return listener->local;
}

}  // namespace pelun_pos::rpc
