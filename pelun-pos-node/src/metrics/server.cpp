/*
 * Serves the Prometheus page and the health verdict over a minimal HTTP/1.1 listener. serve binds
 * the socket and starts an accept thread that hands each connection to serve_connection, with
 * refuse sending a 503 for connections beyond MAX_CONNECTIONS. serve_connection gathers bytes
 * until scan_head finds the end of the head or the head grows too large, then answers exactly once
 * through respond. route reads only the request line and chooses the page, the health JSON, a 405
 * or a 404; every answer carries Content-Length and Connection: close.
 */
#include "pelun-pos-node/src/metrics/server.hpp"

#include <chrono>
#include <vector>

#include "common/src/utf8.hpp"
#include "pelun-pos-node/src/metrics/health.hpp"

namespace pelun_pos::metrics {

namespace {

// A single budget per connection: it sets both socket timeouts and the absolute deadline of the
// read loop, so a client sending bytes slowly is cut off 10 s after serving began.
constexpr auto CONNECTION_TIME = std::chrono::seconds(10);

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// True when an answer was written (a silent close otherwise).
bool serve_connection(int fd, const NodeMetrics& table) {
    const auto deadline = std::chrono::steady_clock::now() + CONNECTION_TIME;
    http_io::set_timeouts(fd, CONNECTION_TIME, CONNECTION_TIME);
    pelun::Bytes received;
    std::uint8_t buf[READ_BYTES];
    for (;;) {
        auto n = http_io::read_before_deadline(fd, buf, READ_BYTES, deadline);
        // A failed read or end of input before a complete head returns without any answer.
        if (!n.ok() || *n == 0) return false;
        received.insert(received.end(), buf, buf + *n);
        // The whole buffer is rescanned after every read, so a blank line split across two reads
        // is still found; bytes after the head are never examined.
        const HeadScan scan = scan_head(received);
        if (scan.kind == HeadScan::TooLarge) {
            const Response r = too_large();
            (void)respond(fd, r.status, r.content_type, r.body);
            return true;
        }
        if (scan.kind == HeadScan::Complete) {
            const Response r = route(pelun::ByteView(received.data(), scan.head_len), table, now_unix());
            (void)respond(fd, r.status, r.content_type, r.body);
            return true;
        }
    }
}

}  // namespace

HeadScan scan_head(pelun::ByteView received) {
    // The blank line is searched for before the size limit is checked, so a head longer than
    // MAX_HEAD_BYTES whose end arrives in the same read is still served.
    if (auto at = http_io::find_blank_line(received)) return HeadScan{HeadScan::Complete, *at};
    if (received.size() > MAX_HEAD_BYTES) return HeadScan{HeadScan::TooLarge, 0};
    return HeadScan{HeadScan::NeedMore, 0};
}

// Lets route treat arbitrary head bytes as text; the output can be longer than the input, since
// each bad byte becomes the three bytes of U+FFFD, so the reserve is only a lower bound.
std::string lossy_utf8(pelun::ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const pelun::Utf8Start c = pelun::utf8_start(bytes.data() + i, bytes.size() - i);
        if (c.need != 0 && c.have == c.need) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), c.have);
        } else {
            out.append("\xEF\xBF\xBD");  // one U+FFFD for the longest valid start, or for one byte
        }
        i += c.have;
    }
    return out;
}

Response route(pelun::ByteView head, const NodeMetrics& table, std::uint64_t now) {
    const std::string text = lossy_utf8(head);
    // Only the request line counts: the method runs up to the first space and the target up to the
    // next. "GET /health?x=1 HTTP/1.1" gives method GET, target "/health?x=1" and path "/health";
    // a line with no space leaves the target empty, which ends in 404 for GET.
    const std::string_view line = std::string_view(text).substr(0, text.find("\r\n"));
    const std::size_t first_blank = line.find(' ');
    const std::string_view method = line.substr(0, first_blank);
    std::string_view target;
    if (first_blank != std::string_view::npos) {
        const std::string_view rest = line.substr(first_blank + 1);
        target = rest.substr(0, rest.find(' '));
    }
    // The method is matched without regard to case and before the path, so "get /metrics" is
    // served and "POST /nowhere" gets 405 rather than 404.
    if (!http_io::ascii_iequals(method, "get")) return Response{405, TEXT_PLAIN, "GET only"};
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/" || path == "/metrics" || path == "/metrics/") return Response{200, PAGE_TYPE, table.render()};
    if (path == "/health" || path == "/health/") {
        Health h = health(table, now);
        return Response{h.http_status, JSON_TYPE, std::move(h.body)};
    }
    return Response{404, TEXT_PLAIN, "try /health or /metrics"};
}

Response too_large() { return Response{431, TEXT_PLAIN, "request header too large"}; }

pelun::Result<pelun::Unit, pelun::IoError> respond(int fd, std::uint16_t status, std::string_view content_type,
                                                   std::string_view body) {
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                             "\r\nContent-Type: " + std::string(content_type) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The head and the body are sent separately; if sending the head fails, that error is returned
    // and the body is not attempted.
    auto sent = http_io::send_all(fd, pelun::view(head), !body.empty());
    if (!sent.ok()) return sent;
    return http_io::send_all(fd, pelun::view(body));
}

pelun::Result<http_io::SocketAddr, pelun::IoError> serve(const std::string& host, std::uint16_t port) {
    auto listener = http_io::bind_listener(host, port);
    if (!listener.ok()) {
        return pelun::Err(pelun::IoError{listener.error().kind, "cannot bind the metrics server to " + host + ":" +
                                                                    std::to_string(port) + ": " +
                                                                    listener.error().message});
    }
    http_io::AcceptPolicy accept;
    accept.max_live = MAX_CONNECTIONS;
    // Each accepted socket is served against the global table NODE; once MAX_CONNECTIONS are live,
    // further sockets get the 503 from refuse instead.
    accept.serve = [](int fd) { return serve_connection(fd, NODE); };
    accept.refuse = [](int fd) { (void)respond(fd, 503, TEXT_PLAIN, "too many connections"); };
    if (!http_io::start_accept_thread(listener->fd, std::make_shared<std::atomic<std::uint64_t>>(0), std::move(accept))) {
        return pelun::Err(pelun::IoError{pelun::IoKind::Other, "cannot bind the metrics server to " + host + ":" +
                                                                   std::to_string(port) +
                                                                   ": cannot start the accept thread"});
    }
    return listener->local;
}

}  // namespace pelun_pos::metrics
