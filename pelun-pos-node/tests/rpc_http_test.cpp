// The RPC server's HTTP pieces without the server: the Host allowlist, the Content-Type rule, head
// scanning and checking, the failure table and its envelopes, the response bytes, and the socket
// address forms of the start lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "pelun-pos-node/src/rpc/http.hpp"
#include "pelun-pos-node/src/rpc/http_io.hpp"

namespace {

namespace rpc = pelun_pos::rpc;
using rpc::HostPolicy;

// Entries always start with the three loopback names. A wildcard or loopback bind adds nothing
// more, while any other bind name is lowercased and appended, so Node-B.LAN becomes node-b.lan.
TEST(RpcHostPolicy, Entries) {
    using V = std::vector<std::string>;
    const V base = {"127.0.0.1", "localhost", "::1"};
    EXPECT_EQ(HostPolicy::build("127.0.0.1", std::nullopt).entries, base);
    for (const char* bind : {"::", "::1", "0.0.0.0", "localhost"}) {
        EXPECT_EQ(HostPolicy::build(bind, std::nullopt).entries, base) << bind;
    }
    V lan = base;
    lan.push_back("node-b.lan");
    EXPECT_EQ(HostPolicy::build("Node-B.LAN", std::nullopt).entries, lan);
    V listed = base;
    listed.insert(listed.end(), {"node-a", "10.0.0.5"});
    // The allowlist is split on commas, and each piece is trimmed and lowercased. Empty pieces are
    // dropped, so this list of six pieces adds only node-a and 10.0.0.5.
    EXPECT_EQ(HostPolicy::build("0.0.0.0", " , Node-A, ,,10.0.0.5").entries, listed);
    // The multi-byte characters around x are trimmed along with the tab and newline, so only x is
    // added.
    EXPECT_EQ(HostPolicy::build("0.0.0.0", "\t\xC2\xA0x\xE2\x80\x83\n").entries, (V{"127.0.0.1", "localhost", "::1", "x"}));
    // A single invalid sequence discards the whole list, including the valid node-a before it.
    EXPECT_EQ(HostPolicy::build("0.0.0.0", "node-a,\xFF").entries, base);  // not UTF-8: nothing added
    EXPECT_EQ(HostPolicy::build("0.0.0.0", "").entries, base);
}

// Host values are trimmed and matched case-insensitively. A trailing :port is removed and brackets
// are stripped from a leading [ form. Anything after the closing bracket, as in [node-a]x, is
// ignored, and an unclosed [::1 still matches.
TEST(RpcHostPolicy, Allows) {
    const HostPolicy p = HostPolicy::build("127.0.0.1", " , Node-A, ,,10.0.0.5");
    struct Case {
        std::optional<std::string> host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"LOCALHOST:16310", true}, {"[::1]:16310", true}, {"127.0.0.1", true}, {"localhost", true},
        {"  localhost:1  ", true}, {"[::1", true},        {"node-a:16310", true}, {"NODE-A", true},
        {"10.0.0.5:80", true},     {"127.0.0.2", false},  {std::nullopt, false}, {"", false},
        {"::1", false},            {"[127.0.0.1]", true}, {"localhost.", false}, {"node-a.example", false},
        {"[node-a]x", true},       {"local host", false},
    };
    // A bare ::1 is refused although [::1] is allowed. A trailing dot or an inner space also fails
    // the match, and a missing or empty Host is refused.
    for (const Case& c : cases) EXPECT_EQ(p.allows(c.host), c.allowed) << (c.host ? *c.host : "(none)");
    // The server's LAN address is refused until it is listed.
    EXPECT_FALSE(HostPolicy::build("0.0.0.0", std::nullopt).allows(std::string("192.168.1.20:16310")));
    EXPECT_TRUE(HostPolicy::build("0.0.0.0", "192.168.1.20").allows(std::string("192.168.1.20:16310")));
}

// The part before any ; is trimmed and compared case-insensitively with application/json as a
// whole. Parameters are therefore ignored, but application/json-seq fails, and so does an empty or
// missing header.
TEST(RpcContentType, Rule) {
    EXPECT_TRUE(rpc::content_type_allowed(std::string("application/json")));
    EXPECT_TRUE(rpc::content_type_allowed(std::string("Application/JSON; charset=utf-8")));
    EXPECT_TRUE(rpc::content_type_allowed(std::string(" application/json ;x")));
    EXPECT_FALSE(rpc::content_type_allowed(std::nullopt));
    EXPECT_FALSE(rpc::content_type_allowed(std::string("text/plain")));
    EXPECT_FALSE(rpc::content_type_allowed(std::string("application/json-seq")));
    EXPECT_FALSE(rpc::content_type_allowed(std::string("")));
}

// The head limit is 16384 bytes. 16383 bytes with no terminator still need more, and the 16384th
// makes the head too large. Yet 16380 bytes plus the four-byte CRLF CRLF terminator complete
// exactly at the limit, and head_len excludes the terminator.
TEST(RpcHead, ScanLimits) {
    std::string s(16383, 'a');
    EXPECT_EQ(rpc::scan_head(pelun::view(s)).kind, rpc::HeadScan::NeedMore);
    s += 'a';
    EXPECT_EQ(rpc::scan_head(pelun::view(s)).kind, rpc::HeadScan::TooLarge);
    std::string ok = std::string(16380, 'a') + "\r\n\r\n";
    auto scan = rpc::scan_head(pelun::view(ok));
    EXPECT_EQ(scan.kind, rpc::HeadScan::Complete);
    EXPECT_EQ(scan.head_len, 16380u);
    EXPECT_EQ(rpc::scan_head(pelun::view("\r\n\r")).kind, rpc::HeadScan::NeedMore);
    // The first blank line ends the head, so head_len is 1 and the later CRLF pairs are not
    // counted in it.
    EXPECT_EQ(rpc::scan_head(pelun::view("x\r\n\r\n\r\n\r\n")).head_len, 1u);
}

// check_head walks the lines in order and reports the failure of the first offending one, so
// swapping two lines can change the answer. On success it returns the Content-Length, which is 5
// in every passing case here.
TEST(RpcHead, FirstOffendingLineDecides) {
    namespace f = rpc::http_failure;
    const HostPolicy p = HostPolicy::build("127.0.0.1", std::nullopt);
    const std::string start = "POST / HTTP/1.1\r\n";
    const std::string good = "Host: localhost\r\nContent-Type: application/json\r\nContent-Length: 5";
    struct Case {
        std::string head;
        std::optional<rpc::HttpFailure> failure;
    };
    // With Origin: a before Host: a, the Host: localhost in good is a second Host, and that is
    // reported instead of an Origin refusal. An empty Origin with a foreign Host is refused for
    // the Host. Content-Length 18446744073709551615, the largest 64-bit value, parses and is too
    // large, while one more overflows and is invalid.
    const std::vector<Case> cases = {
        {start + good, std::nullopt},
        {start + "Transfer-Encoding: chunked\r\nbad line\r\n" + good, f::TRANSFER_ENCODING},
        {start + "bad line\r\nTransfer-Encoding: chunked\r\n" + good, f::MALFORMED_HEADER},
        {start + "Content-Length: x\r\nContent-Length: 5\r\n" + good, f::INVALID_CONTENT_LENGTH},
        {start + "Content-Length: 5\r\nContent-Length: x\r\n" + good, f::DUPLICATE_CONTENT_LENGTH},
        {start + "Origin: a\r\nHost: a\r\n" + good, f::DUPLICATE_HOST},
        {start + "Origin:\r\nHost: 127.0.0.2\r\nContent-Type: application/json", f::HOST_REFUSED},
        {start + "X-Any: \xC3\xA9\t\r\n" + good, std::nullopt},
        {start + good + "\r\nX:\x01", f::MALFORMED_HEADER},
        {start + good + "\r\nX: a\x7F", f::MALFORMED_HEADER},
        {start + good + "\r\nX\r: a", f::MALFORMED_HEADER},
        {start + good + "\r\nX\ta: a", f::MALFORMED_HEADER},
        {start + good + "\r\n: a", f::MALFORMED_HEADER},
        {start + good + "\r\n!#$%&'*+-.^_`|~09Az: a", std::nullopt},
        {"POST / HTTP/1.1 \r\n" + good, f::MALFORMED_REQUEST_LINE},
        {"GET / HTTP/2\r\n" + good, f::MALFORMED_REQUEST_LINE},
        {"GET /\x7F HTTP/1.1\r\n" + good, f::MALFORMED_REQUEST_LINE},
        {"GET /\xC3\xA9 HTTP/1.1\r\n" + good, f::MALFORMED_REQUEST_LINE},
        {" / HTTP/1.1\r\n" + good, f::NOT_POST},
        {"\xFF", f::HEAD_NOT_UTF8},
        {"", f::MALFORMED_REQUEST_LINE},
        {start + "Host: localhost\r\nContent-Type: application/json\r\nContent-Length: 18446744073709551615", f::BODY_TOO_LARGE},
        {start + "Host: localhost\r\nContent-Type: application/json\r\nContent-Length: 18446744073709551616", f::INVALID_CONTENT_LENGTH},
    };
    // Field values may carry non-ASCII bytes and a trailing tab. A control byte or DEL in a value
    // is malformed, and so is a CR, a tab or an empty name in a field name. Every token character
    // in a name is accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        // Request lines with a trailing space, HTTP/2, or a DEL or non-ASCII byte in the target
        // are malformed. An empty method is reported as NOT_POST, and an empty head as a malformed
        // request line.
        auto r = rpc::check_head(pelun::view(c.head), p);
        if (c.failure) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.failure);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(*r, 5u);
        }
    }
}

// ALL must list exactly these twenty failures, in this order, with these statuses and texts.
// failure_body wraps each text in a JSON-RPC error with id null and code -32600, whatever the HTTP
// status.
TEST(RpcHttpFailures, TableAndEnvelopes) {
    // The table typed in, in check order.
    const std::vector<std::pair<std::uint16_t, std::string>> table = {
        {408, "request deadline out of range"},
        {408, "timed out reading the request head"},
        {400, "connection closed before the request head ended"},
        {431, "request header too large"},
        {400, "request head is not UTF-8"},
        {400, "malformed request line"},
        {405, "this endpoint accepts POST only"},
        {400, "malformed header field"},
        {400, "duplicate Content-Length"},
        {400, "invalid Content-Length"},
        {411, "chunked transfer-encoding is not supported; send Content-Length"},
        {400, "duplicate Content-Type"},
        {400, "duplicate Host"},
        {403, "Host does not match this server's bound address (or its configured allowlist); set "
              "PELUN_RPC_HOST_ALLOWLIST if this Host is expected"},
        {403, "requests carrying an Origin header are refused; this endpoint has no browser-request use case to "
              "preserve"},
        {415, "Content-Type must be application/json"},
        {411, "Content-Length is required"},
        {413, "request body too large"},
        {408, "timed out reading the request body"},
        {400, "connection closed before the body was complete"},
    };
    ASSERT_EQ(rpc::http_failure::ALL.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(rpc::http_failure::ALL[i].status, table[i].first) << i;
        EXPECT_EQ(rpc::http_failure::ALL[i].text, table[i].second) << i;
        EXPECT_EQ(rpc::failure_body(rpc::http_failure::ALL[i]),
                  "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request: " +
                      table[i].second + "\"}}");
    }
}

// The reason phrase comes from a fixed set, and statuses outside it, such as 500 and 404, get
// Error. Content-Length is the body's byte count, 7 for {"a":1}, and every response says
// Connection: close.
TEST(RpcRespond, BytesOnTheWire) {
    const std::vector<std::pair<std::uint16_t, std::string>> phrases = {
        {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {405, "Method Not Allowed"},
        {408, "Request Timeout"}, {411, "Length Required"}, {413, "Payload Too Large"},
        {415, "Unsupported Media Type"}, {431, "Request Header Fields Too Large"}, {503, "Service Unavailable"},
        {500, "Error"}, {404, "Error"}};
    for (const auto& [status, phrase] : phrases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        rpc::respond(sv[0], status, "{\"a\":1}");
        ::close(sv[0]);
        std::string got;
        char buf[512];
        // Closing sv[0] before reading lets this loop stop at end-of-file, so got holds every byte
        // that respond wrote.
        for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(sv[1]);
        EXPECT_EQ(got, "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                           "\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
    }
    // A peer that has gone makes the write fail; it does not raise SIGPIPE.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    rpc::respond(sv[0], 200, "{}");
    EXPECT_FALSE(pelun_pos::http_io::send_all(sv[0], pelun::view("x")).ok());
    ::close(sv[0]);
}

TEST(RpcSocketAddr, StartLineForms) {
    namespace io = pelun_pos::http_io;
    io::SocketAddr v4;
    auto* a = reinterpret_cast<sockaddr_in*>(&v4.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(16310);
    ::inet_pton(AF_INET, "127.4.5.6", &a->sin_addr);
    EXPECT_EQ(v4.to_string(), "127.4.5.6:16310");
    EXPECT_TRUE(v4.is_loopback());
    ::inet_pton(AF_INET, "0.0.0.0", &a->sin_addr);
    EXPECT_FALSE(v4.is_loopback());

    io::SocketAddr v6;
    auto* b = reinterpret_cast<sockaddr_in6*>(&v6.storage);
    b->sin6_family = AF_INET6;
    b->sin6_port = htons(9);
    ::inet_pton(AF_INET6, "::1", &b->sin6_addr);
    EXPECT_EQ(v6.to_string(), "[::1]:9");
    EXPECT_EQ(v6.ip(), "::1");
    EXPECT_TRUE(v6.is_loopback());
    ::inet_pton(AF_INET6, "::", &b->sin6_addr);
    EXPECT_EQ(v6.to_string(), "[::]:9");
    EXPECT_FALSE(v6.is_loopback());

    // Binding port 0 lets the kernel choose a port. local.port() reports the chosen one, and the
    // bracketed string must contain it.
    auto bound = io::bind_listener("::1", 0);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    EXPECT_EQ(bound->local.to_string(), "[::1]:" + std::to_string(bound->local.port()));
    ::close(bound->fd);
}

}  // namespace
