// The metrics endpoint: HTTP GET of the metrics page ("/", "/metrics") and the health verdict
// ("/health"); one accept thread and at most 16 connection threads, one request per connection.
// The handling of a head is a pure function over bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "pelun-pos-node/src/rpc/http_io.hpp"

namespace pelun_pos::metrics {

inline constexpr std::uint64_t MAX_CONNECTIONS = 16;
inline constexpr std::size_t READ_BYTES = 1024;
inline constexpr std::size_t MAX_HEAD_BYTES = 8192;

inline constexpr std::string_view TEXT_PLAIN = "text/plain";
inline constexpr std::string_view PAGE_TYPE = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view JSON_TYPE = "application/json";

// One answer of the endpoint.
struct Response {
    std::uint16_t status = 0;
    std::string_view content_type;
    std::string body;
    bool operator==(const Response&) const = default;
};

// Where the head stands in the bytes received so far: complete at the first "\r\n\r\n", too large
// once more than 8,192 bytes hold none.
struct HeadScan {
    enum Kind { NeedMore, TooLarge, Complete } kind = NeedMore;
    std::size_t head_len = 0;
};
HeadScan scan_head(pelun::ByteView received);

// The text of the bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(pelun::ByteView bytes);

// The answer to a complete head: 405 "GET only" unless the method is three bytes equal to "get"
// ignoring case; then by the path (the target up to "?"): the page, the health verdict at `now`,
// or 404 "try /health or /metrics".
Response route(pelun::ByteView head, const NodeMetrics& table, std::uint64_t now);

// The answer to a head without a blank line in its first 8,192 bytes.
Response too_large();

// Writes the header block in one piece, then the body (not when the header block failed).
pelun::Result<pelun::Unit, pelun::IoError> respond(int fd, std::uint16_t status, std::string_view content_type,
                                                   std::string_view body);

// Binds (host, port) and starts the detached accept thread over NODE; the bound address, or
// "cannot bind the metrics server to {host}:{port}: {system error}" of the system error's kind.
pelun::Result<http_io::SocketAddr, pelun::IoError> serve(const std::string& host, std::uint16_t port);

}  // namespace pelun_pos::metrics
