// The HTTP half of the JSON-RPC server as pure functions over bytes: the Host allowlist, the
// Content-Type rule, the checks of a request head in their fixed order, the failure table, and the
// response writer.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"

namespace pelun_pos::rpc {

inline constexpr std::size_t MAX_HEAD_BYTES = 16384;
inline constexpr std::size_t HEAD_READ_BYTES = 4096;
inline constexpr std::uint64_t MAX_BODY_BYTES = 1048576;

// The Host allowlist: lower-case host names without port or brackets, in order.
struct HostPolicy {
    std::vector<std::string> entries;

    // "127.0.0.1", "localhost", "::1"; then the bind host, ASCII-lower-cased, unless it is exactly
    // "::", "::1", "0.0.0.0", "127.0.0.1" or "localhost"; then the allowlist value cut at commas,
    // each piece trimmed of white space, empty pieces dropped, ASCII-lower-cased. An allowlist that
    // is absent or not UTF-8 adds nothing.
    static HostPolicy build(std::string_view bind_host, std::optional<std::string_view> allowlist);
    // build with PELUN_RPC_HOST_ALLOWLIST from the process environment.
    static HostPolicy from_env(std::string_view bind_host);

    // True when the host part of the Host value (trimmed; inside "[...]", or before the first ":")
    // lower-cased equals an entry. No value is refused.
    bool allows(const std::optional<std::string>& host) const;
};

// True when the text before the first ";", trimmed of white space, is "application/json" ignoring
// ASCII case. No value is refused.
bool content_type_allowed(const std::optional<std::string>& value);

// An HTTP-level failure: its status and text.
struct HttpFailure {
    std::uint16_t status = 0;
    std::string_view text;
    bool operator==(const HttpFailure&) const = default;
};

// The failures in the order in which the checks run.
namespace http_failure {
inline constexpr HttpFailure DEADLINE_OUT_OF_RANGE{408, "request deadline out of range"};
inline constexpr HttpFailure HEAD_TIMEOUT{408, "timed out reading the request head"};
inline constexpr HttpFailure HEAD_CLOSED{400, "connection closed before the request head ended"};
inline constexpr HttpFailure HEAD_TOO_LARGE{431, "request header too large"};
inline constexpr HttpFailure HEAD_NOT_UTF8{400, "request head is not UTF-8"};
inline constexpr HttpFailure MALFORMED_REQUEST_LINE{400, "malformed request line"};
inline constexpr HttpFailure NOT_POST{405, "this endpoint accepts POST only"};
inline constexpr HttpFailure MALFORMED_HEADER{400, "malformed header field"};
inline constexpr HttpFailure DUPLICATE_CONTENT_LENGTH{400, "duplicate Content-Length"};
inline constexpr HttpFailure INVALID_CONTENT_LENGTH{400, "invalid Content-Length"};
inline constexpr HttpFailure TRANSFER_ENCODING{411, "chunked transfer-encoding is not supported; send Content-Length"};
inline constexpr HttpFailure DUPLICATE_CONTENT_TYPE{400, "duplicate Content-Type"};
inline constexpr HttpFailure DUPLICATE_HOST{400, "duplicate Host"};
inline constexpr HttpFailure HOST_REFUSED{
    403,
    "Host does not match this server's bound address (or its configured allowlist); set PELUN_RPC_HOST_ALLOWLIST if "
    "this Host is expected"};
inline constexpr HttpFailure ORIGIN_REFUSED{
    403, "requests carrying an Origin header are refused; this endpoint has no browser-request use case to preserve"};
inline constexpr HttpFailure CONTENT_TYPE{415, "Content-Type must be application/json"};
inline constexpr HttpFailure LENGTH_REQUIRED{411, "Content-Length is required"};
inline constexpr HttpFailure BODY_TOO_LARGE{413, "request body too large"};
inline constexpr HttpFailure BODY_TIMEOUT{408, "timed out reading the request body"};
inline constexpr HttpFailure BODY_CLOSED{400, "connection closed before the body was complete"};

inline constexpr std::array<HttpFailure, 20> ALL = {
    DEADLINE_OUT_OF_RANGE, HEAD_TIMEOUT,       HEAD_CLOSED,    HEAD_TOO_LARGE,           HEAD_NOT_UTF8,
    MALFORMED_REQUEST_LINE, NOT_POST,          MALFORMED_HEADER, DUPLICATE_CONTENT_LENGTH, INVALID_CONTENT_LENGTH,
    TRANSFER_ENCODING,     DUPLICATE_CONTENT_TYPE, DUPLICATE_HOST, HOST_REFUSED,           ORIGIN_REFUSED,
    CONTENT_TYPE,          LENGTH_REQUIRED,    BODY_TOO_LARGE, BODY_TIMEOUT,             BODY_CLOSED};
}  // namespace http_failure

// Where the head stands in the bytes received so far.
struct HeadScan {
    enum Kind { NeedMore, TooLarge, Complete } kind = NeedMore;
    std::size_t head_len = 0;  // Complete: the head is the bytes before the blank line
};
// NeedMore until a blank line arrives; TooLarge once MAX_HEAD_BYTES arrived without one.
HeadScan scan_head(pelun::ByteView received);

// The checks of a complete head (the bytes before the blank line), in order, from the UTF-8 check
// to the body-size limit: the Content-Length to read, or the first failure.
pelun::Result<std::uint64_t, HttpFailure> check_head(pelun::ByteView head, const HostPolicy& policy);

// The body of a failure response: the JSON-RPC error envelope with id null, code -32600 and
// "invalid request: " followed by the failure's text.
std::string failure_body(const HttpFailure& failure);

// "OK", "Bad Request", ...; "Error" for a code the server does not use.
std::string_view reason_phrase(std::uint16_t status);

// Writes the status line, Content-Type: application/json, Content-Length, Connection: close, the
// blank line and the body; a failed head write skips the body. Write errors are dropped.
void respond(int fd, std::uint16_t status, std::string_view body);

}  // namespace pelun_pos::rpc
