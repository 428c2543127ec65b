/*
 * Checks an HTTP/1.x request head for the JSON-RPC endpoint and writes its fixed-form responses.
 * scan_head looks for the blank line that ends a head within MAX_HEAD_BYTES. check_head parses the
 * head, admits only POST with an allowed Host, no Origin, a JSON Content-Type and a bounded
 * Content-Length, and returns that length. The HostPolicy it consults holds the loopback names,
 * the bind host and the PELUN_RPC_HOST_ALLOWLIST entries, all lower-cased. Every refusal is an
 * HttpFailure, which failure_body wraps in a JSON-RPC -32600 error and respond sends with
 * Connection: close.
 */
#include "pelun-pos-node/src/rpc/http.hpp"

#include <cstdlib>
#include <string>

#include "common/src/utf8.hpp"
#include "pelun-pos-node/src/rpc/http_io.hpp"
#include "pelun-pos-node/src/rpc/jsonrpc.hpp"

namespace pelun_pos::rpc {

namespace {

using http_io::ascii_iequals;
using http_io::ascii_lower;

// Unicode White_Space.
bool is_white_space(std::uint32_t c) {
    // These are code points, not bytes: callers decode first, so a lone 0xA0 byte never counts as
    // white space.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of the valid UTF-8 character of len bytes at p.
std::uint32_t code_point(const std::uint8_t* p, std::size_t len) {
    if (len == 1) return p[0];
    // The lead byte keeps 7 − len bits; for "é", C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29
    // = 0xE9.
    std::uint32_t c = p[0] & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t len = pelun::utf8_char_len(p + begin, s.size() - begin);
        if (len == 0 || !is_white_space(code_point(p + begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (p[start] & 0xC0) == 0x80) --start;
        const std::size_t len = pelun::utf8_char_len(p + start, end - start);
        if (len != end - start || !is_white_space(code_point(p + start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Only space and tab, as around an HTTP header value; Unicode white space stays.
std::string_view trim_blanks_and_tabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Digits only: no sign or spaces; leading zeros pass ("0012" is 12); empty text or a value past
// 2^64 − 1 is none.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
            __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
            return std::nullopt;
        }
    }
    return n;
}

// Splits at every occurrence of the separator (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    // split("a,,b", ",") gives "a", "", "b", and empty text gives one empty piece, so lines[0]
    // always exists in check_head.
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(from));
            return out;
        }
        out.push_back(s.substr(from, at - from));
        from = at + sep.size();
    }
}

}  // namespace

// The loopback names are always allowed; a bind host other than a wildcard or loopback name is
// added lower-cased.
HostPolicy HostPolicy::build(std::string_view bind_host, std::optional<std::string_view> allowlist) {
    HostPolicy p;
    p.entries = {"127.0.0.1", "localhost", "::1"};
    if (bind_host != "::" && bind_host != "::1" && bind_host != "0.0.0.0" && bind_host != "127.0.0.1" &&
        bind_host != "localhost") {
        p.entries.push_back(ascii_lower(bind_host));
    }
    // An allowlist that is not valid UTF-8 is ignored whole; "a, ,B" adds "a" and "b".
    if (allowlist && pelun::is_valid_utf8(*allowlist)) {
        for (std::string_view piece : split(*allowlist, ",")) {
            piece = trim_white_space(piece);
            if (!piece.empty()) p.entries.push_back(ascii_lower(piece));
        }
    }
    return p;
}

HostPolicy HostPolicy::from_env(std::string_view bind_host) {
    const char* v = std::getenv("PELUN_RPC_HOST_ALLOWLIST");
    return build(bind_host, v ? std::optional<std::string_view>(v) : std::nullopt);
}

// An absent Host is refused. "[::1]:8545" yields "::1"; "LocalHost:8545" yields "localhost".
bool HostPolicy::allows(const std::optional<std::string>& host) const {
    if (!host) return false;
    std::string_view v = trim_white_space(*host);
    std::string_view part;
    if (!v.empty() && v.front() == '[') {
        v.remove_prefix(1);
        part = v.substr(0, v.find(']'));
    } else {
        part = v.substr(0, v.find(':'));
    }
    const std::string lower = ascii_lower(part);
    for (const std::string& e : entries) {
        if (e == lower) return true;
    }
    return false;
}

// Parameters after ';' are dropped, so "Application/JSON; charset=utf-8" passes.
bool content_type_allowed(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view v = *value;
    v = trim_white_space(v.substr(0, v.find(';')));
    return ascii_iequals(v, "application/json");
}

// A blank line wins even once the received bytes reach the cap; without one, reaching
// MAX_HEAD_BYTES is TooLarge.
HeadScan scan_head(pelun::ByteView received) {
    if (auto at = http_io::find_blank_line(received)) return HeadScan{HeadScan::Complete, *at};
    if (received.size() >= MAX_HEAD_BYTES) return HeadScan{HeadScan::TooLarge, 0};
    return HeadScan{HeadScan::NeedMore, 0};
}

pelun::Result<std::uint64_t, HttpFailure> check_head(pelun::ByteView head_bytes, const HostPolicy& policy) {
    namespace f = http_failure;
    const std::string_view head(reinterpret_cast<const char*>(head_bytes.data()), head_bytes.size());
    if (!pelun::is_valid_utf8(head)) return pelun::Err(f::HEAD_NOT_UTF8);

    const std::vector<std::string_view> lines = split(head, "\r\n");
    // Exactly three pieces split on single spaces: "POST  HTTP/1.1" splits into three with an
    // empty target, which the next check refuses.
    const std::vector<std::string_view> parts = split(lines[0], " ");
    if (parts.size() != 3) return pelun::Err(f::MALFORMED_REQUEST_LINE);
    const std::string_view method = parts[0], target = parts[1], version = parts[2];
    if (target.empty()) return pelun::Err(f::MALFORMED_REQUEST_LINE);
    for (unsigned char c : target) {
        if (c < 0x21 || c > 0x7E) return pelun::Err(f::MALFORMED_REQUEST_LINE);
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return pelun::Err(f::MALFORMED_REQUEST_LINE);
    // The method is checked only after the request line's form, so a malformed GET line reports a
    // malformed request line.
    if (method != "POST") return pelun::Err(f::NOT_POST);

    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_type, host, origin;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return pelun::Err(f::MALFORMED_HEADER);
        const std::string_view name = line.substr(0, colon);
        for (unsigned char c : name) {
            if (!is_token_char(c)) return pelun::Err(f::MALFORMED_HEADER);
        }
        std::string_view value = line.substr(colon + 1);
        for (unsigned char c : value) {
            // Tab passes, other control bytes and DEL fail, so a bare LF left inside a header line
            // is refused here.
            if (c == 0x7F || (c < 0x20 && c != '\t')) return pelun::Err(f::MALFORMED_HEADER);
        }
        value = trim_blanks_and_tabs(value);
        // Names match regardless of case; a second Content-Length, Content-Type or Host fails, any
        // Transfer-Encoding fails, and unlisted headers are ignored.
        if (ascii_iequals(name, "content-length")) {
            if (content_length) return pelun::Err(f::DUPLICATE_CONTENT_LENGTH);
            content_length = parse_content_length(value);
            if (!content_length) return pelun::Err(f::INVALID_CONTENT_LENGTH);
        } else if (ascii_iequals(name, "transfer-encoding")) {
            return pelun::Err(f::TRANSFER_ENCODING);
        } else if (ascii_iequals(name, "content-type")) {
            if (content_type) return pelun::Err(f::DUPLICATE_CONTENT_TYPE);
            content_type = std::string(value);
        } else if (ascii_iequals(name, "origin")) {
            origin = std::string(value);
        } else if (ascii_iequals(name, "host")) {
            if (host) return pelun::Err(f::DUPLICATE_HOST);
            host = std::string(value);
        }
    }
    // The first of these to fail is reported; an Origin header refuses even when empty, and a
    // length equal to MAX_BODY_BYTES passes.
    if (!policy.allows(host)) return pelun::Err(f::HOST_REFUSED);
    if (origin) return pelun::Err(f::ORIGIN_REFUSED);
    if (!content_type_allowed(content_type)) return pelun::Err(f::CONTENT_TYPE);
    if (!content_length) return pelun::Err(f::LENGTH_REQUIRED);
    if (*content_length > MAX_BODY_BYTES) return pelun::Err(f::BODY_TOO_LARGE);
    return *content_length;
}

std::string failure_body(const HttpFailure& failure) {
    // A null id, since no request id has been read.
    return envelope(Json::null(), pelun::Err(RpcError{-32600, "invalid request: " + std::string(failure.text), std::nullopt}));
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        // Unlisted statuses get "Error".
        default: return "Error";
    }
}

void respond(int fd, std::uint16_t status, std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    // The body is sent only after the whole head is; a failed body send is ignored.
    if (!http_io::send_all(fd, pelun::view(head), !body.empty()).ok()) return;
    (void)http_io::send_all(fd, pelun::view(body));
}

}  // namespace pelun_pos::rpc
