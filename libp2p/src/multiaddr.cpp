/*
 * Converts multiaddrs between slash-separated text and their binary form, both driven by one table
 * that maps each known protocol code to its name and value kind. Parsing in either direction
 * yields a list of components, each holding the code and the binary value. Text is rebuilt from
 * those values, so an address parsed from text prints back in one form (for example "ipfs" comes
 * back as "p2p"). Helpers add, find or strip /p2p components and pick out the host and port a TCP
 * dial needs.
 */
#include "libp2p/src/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "libp2p/src/peer_id.hpp"
#include "libp2p/src/varint.hpp"

namespace libp2p {

using pelun::Bytes;
using pelun::Err;

namespace {

// The kind decides both how a value is written as text and how long it is in binary. None, Ip4,
// Ip6, Port and Byte have fixed sizes; the others are length-prefixed.
enum class Kind { None, Ip4, Ip6, Port, Text, Path, PeerIdValue, Byte, Ip6Zone };

struct Proto {
    std::uint32_t code;
    const char* name;
    Kind kind;
};

constexpr Proto kTable[] = {
    {proto::IP4, "ip4", Kind::Ip4},
    {proto::TCP, "tcp", Kind::Port},
    {proto::DCCP, "dccp", Kind::Port},
    {proto::IP6, "ip6", Kind::Ip6},
    {proto::IP6ZONE, "ip6zone", Kind::Ip6Zone},
    {proto::IPCIDR, "ipcidr", Kind::Byte},
    {proto::DNS, "dns", Kind::Text},
    {proto::DNS4, "dns4", Kind::Text},
    {proto::DNS6, "dns6", Kind::Text},
    {proto::DNSADDR, "dnsaddr", Kind::Text},
    {proto::SCTP, "sctp", Kind::Port},
    {proto::UDP, "udp", Kind::Port},
    {proto::P2P_WEBRTC_DIRECT, "p2p-webrtc-direct", Kind::None},
    {proto::WEBRTC_DIRECT, "webrtc-direct", Kind::None},
    {proto::WEBRTC, "webrtc", Kind::None},
    {proto::P2P_CIRCUIT, "p2p-circuit", Kind::None},
    {proto::UDT, "udt", Kind::None},
    {proto::UTP, "utp", Kind::None},
    {proto::UNIX, "unix", Kind::Text},
    {proto::P2P, "p2p", Kind::PeerIdValue},
    {proto::TLS, "tls", Kind::None},
    {proto::SNI, "sni", Kind::Text},
    {proto::NOISE, "noise", Kind::None},
    {proto::QUIC, "quic", Kind::None},
    {proto::QUIC_V1, "quic-v1", Kind::None},
    {proto::WEBTRANSPORT, "webtransport", Kind::None},
    {proto::WS, "ws", Kind::None},
    {proto::WSS, "wss", Kind::None},
    {proto::P2P_WEBSOCKET_STAR, "p2p-websocket-star", Kind::None},
    {proto::HTTP, "http", Kind::None},
};

// Linear search of the table by name; "ipfs" resolves to the /p2p entry, so it is stored and
// printed as /p2p.
const Proto* by_name(std::string_view n) {
    if (n == "ipfs") n = "p2p";  // older name of /p2p
    for (const auto& p : kTable)
        if (n == p.name) return &p;
    return nullptr;
}
const Proto* by_code(std::uint64_t c) {
    for (const auto& p : kTable)
        if (c == p.code) return &p;
    return nullptr;
}

constexpr std::size_t kMaxValue = 1024;  // longest variable value accepted

// Returns the binary value for one text value, or an error that quotes that text.
pelun::Result<Bytes, std::string> value_from_text(const Proto& p, std::string_view v) {
    auto bad = [&](const char* what) { return Err{std::string("invalid ") + what + " `" + std::string(v) + "`"}; };
    switch (p.kind) {
        case Kind::None: return Bytes{};
        case Kind::Ip4: {
            // Four decimal octets without leading zeros.
            Bytes out;
            std::size_t i = 0;
            for (int part = 0; part < 4; ++part) {
                // From the second octet on, a dot must come first; "1.2.3" fails here when the
                // fourth octet finds the end of the text.
                if (part && (i >= v.size() || v[i++] != '.')) return bad("IPv4 address");
                std::size_t s = i;
                while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
                // Each octet has one to three digits and no leading zero: "01" and "1234" fail and
                // "0" passes, which also keeps the int below from overflowing.
                if (i == s || i - s > 3 || (i - s > 1 && v[s] == '0')) return bad("IPv4 address");
                int x = 0;
                std::from_chars(v.data() + s, v.data() + i, x);
                if (x > 255) return bad("IPv4 address");
                out.push_back(static_cast<std::uint8_t>(x));
            }
            if (i != v.size()) return bad("IPv4 address");
            return out;
        }
        case Kind::Ip6: {
            std::string s(v);
            Bytes out(16);
            if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return bad("IPv6 address");
            return out;
        }
        case Kind::Port: {
            unsigned x = 0;
            auto [e, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
            // Ports run from 0 to 65535 with no leading zero; 16400 is stored big-endian as 0x40
            // 0x10.
            if (v.empty() || ec != std::errc() || e != v.data() + v.size() || x > 65535 || (v.size() > 1 && v[0] == '0'))
                return bad("port");
            return Bytes{static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)};
        }
        case Kind::Byte: {
            unsigned x = 0;
            auto [e, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
            // A single byte value from 0 to 255.
            if (v.empty() || ec != std::errc() || e != v.data() + v.size() || x > 255) return bad("number");
            return Bytes{static_cast<std::uint8_t>(x)};
        }
        case Kind::Text:
        case Kind::Ip6Zone:
        case Kind::Path:
            // Text values take 1 to kMaxValue bytes, the same bound from_bytes applies to length
            // prefixes.
            if (v.empty() || v.size() > kMaxValue) return bad(p.name);
            return pelun::to_bytes(v);
        case Kind::PeerIdValue: {
            // The /p2p value is the peer id in base58, stored as the id's bytes.
            auto id = PeerId::from_base58(v);
            if (!id) return bad("peer id");
            return id->bytes();
        }
    }
    return bad("value");
}

// Inverse of value_from_text for values already validated; ports are read big-endian from two
// bytes.
std::string value_to_text(const Proto& p, const Bytes& v) {
    switch (p.kind) {
        case Kind::None: return "";
        case Kind::Ip4: {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, v.data(), buf, sizeof buf);
            return buf;
        }
        case Kind::Ip6: {
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
            return buf;
        }
        case Kind::Port: return std::to_string((unsigned(v[0]) << 8) | v[1]);
        case Kind::Byte: return std::to_string(v[0]);
        case Kind::Text:
        case Kind::Ip6Zone:
        case Kind::Path: return std::string(v.begin(), v.end());
        case Kind::PeerIdValue: {
            auto id = PeerId::from_bytes(v);
            // A value that is not a peer id prints as "?".
            return id ? id->to_base58() : std::string("?");
        }
    }
    return "";
}

// SIZE_MAX marks kinds whose binary value is preceded by a varint length.
std::size_t fixed_size(Kind k) {
    switch (k) {
        case Kind::None: return 0;
        case Kind::Ip4: return 4;
        case Kind::Ip6: return 16;
        case Kind::Port: return 2;
        case Kind::Byte: return 1;
        default: return SIZE_MAX;  // length-prefixed
    }
}

}  // namespace

pelun::Result<Multiaddr, std::string> Multiaddr::parse(std::string_view text) {
    if (text.empty()) return Err{std::string("empty multiaddr")};
    if (text[0] != '/') return Err{std::string("a multiaddr must begin with `/`")};
    Multiaddr a;
    std::size_t i = 1;
    while (i <= text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view name = text.substr(i, j - i);
        // An empty name is allowed only at the very end and only after at least one component. So
        // "/" and "//ip4" are refused, and so is a second trailing slash.
        if (name.empty()) {
            if (j == text.size() && !a.c_.empty()) break;  // one trailing slash
            return Err{std::string("empty protocol name")};
        }
        const Proto* p = by_name(name);
        if (!p) return Err{"unknown protocol `" + std::string(name) + "`"};
        i = j + 1;
        std::string_view value;
        if (p->kind == Kind::Path) {
            // unix paths take the rest of the address
            if (i > text.size()) return Err{"missing value for `" + std::string(name) + "`"};
            value = text.substr(i - 1);
            i = text.size() + 1;
        } else if (p->kind != Kind::None) {
            // A name that needs a value but ends the text, such as "/tcp", leaves i past the end;
            // "/tcp/" instead reaches value_from_text with an empty value and fails there.
            if (i > text.size()) return Err{"missing value for `" + std::string(name) + "`"};
            std::size_t k = text.find('/', i);
            if (k == std::string_view::npos) k = text.size();
            value = text.substr(i, k - i);
            i = k + 1;
        }
        auto v = value_from_text(*p, value);
        if (!v) return Err{v.error()};
        a.c_.push_back({p->code, std::move(*v)});
    }
    return a;
}

pelun::Result<Multiaddr, std::string> Multiaddr::from_bytes(pelun::ByteView b) {
    Multiaddr a;
    std::size_t i = 0;
    if (b.empty()) return Err{std::string("empty multiaddr")};
    while (i < b.size()) {
        auto code = read_uvarint(b.subspan(i));
        if (!code) return Err{std::string("multiaddr code: ") + libp2p::to_string(code.error())};
        i += code->size;
        const Proto* p = by_code(code->value);
        if (!p) return Err{"unknown protocol code " + std::to_string(code->value)};
        std::size_t n = fixed_size(p->kind);
        if (n == SIZE_MAX) {
            auto len = read_uvarint(b.subspan(i));
            if (!len) return Err{std::string("multiaddr length: ") + libp2p::to_string(len.error())};
            i += len->size;
            // Zero-length and over-long variable values are refused, matching the text parser's
            // bounds.
            if (len->value > kMaxValue || len->value == 0) return Err{std::string("multiaddr value length out of range")};
            n = static_cast<std::size_t>(len->value);
        }
        if (b.size() - i < n) return Err{std::string("multiaddr truncated")};
        Bytes v(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        // /p2p bytes are checked as a peer id here, as the text path does through base58.
        if (p->kind == Kind::PeerIdValue && !PeerId::from_bytes(v)) return Err{std::string("invalid peer id in multiaddr")};
        a.c_.push_back({p->code, std::move(v)});
    }
    return a;
}

// Components with codes outside the table, which only push can add, print as their decimal code
// with no value.
std::string Multiaddr::to_string() const {
    std::string s;
    for (const auto& c : c_) {
        const Proto* p = by_code(c.code);
        s += '/';
        s += p ? p->name : std::to_string(c.code);
        if (p && p->kind != Kind::None) {
            std::string v = value_to_text(*p, c.value);
            if (p->kind != Kind::Path) s += '/';
            s += v;
        }
    }
    return s;
}

// Only variable-length kinds get a length prefix; unknown codes are written as the code and the
// raw value.
Bytes Multiaddr::to_bytes() const {
    Bytes out;
    for (const auto& c : c_) {
        put_uvarint(out, c.code);
        const Proto* p = by_code(c.code);
        if (p && fixed_size(p->kind) == SIZE_MAX) put_uvarint(out, c.value.size());
        pelun::put_raw(out, c.value);
    }
    return out;
}

Multiaddr& Multiaddr::push(std::uint32_t code, Bytes value) {
    c_.push_back({code, std::move(value)});
    return *this;
}

Multiaddr Multiaddr::with_p2p(const PeerId& id) const {
    Multiaddr a = *this;
    a.push(proto::P2P, id.bytes());
    return a;
}

// Only the first /p2p component counts: if its bytes are not a peer id, the result is empty even
// when a later /p2p component is valid.
std::optional<PeerId> Multiaddr::p2p_peer() const {
    for (const auto& c : c_)
        if (c.code == proto::P2P) {
            auto id = PeerId::from_bytes(c.value);
            if (id) return *id;
            return std::nullopt;
        }
    return std::nullopt;
}

Multiaddr Multiaddr::without_p2p() const {
    Multiaddr a;
    for (const auto& c : c_)
        if (c.code != proto::P2P) a.c_.push_back(c);
    return a;
}

// The text is tried as IPv6 only when it contains a colon; everything else goes to the IPv4
// branch.
Multiaddr Multiaddr::from_ip_port(const std::string& ip, std::uint16_t port) {
    Multiaddr a;
    Bytes v6(16);
    if (ip.find(':') != std::string::npos && inet_pton(AF_INET6, ip.c_str(), v6.data()) == 1) {
        a.push(proto::IP6, v6);
    } else {
        Bytes v4(4);
        inet_pton(AF_INET, ip.c_str(), v4.data());
        a.push(proto::IP4, v4);
    }
    a.push(proto::TCP, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
    return a;
}

std::optional<TcpTarget> tcp_target(const Multiaddr& a) {
    const auto& c = a.components();
    // The host must be at index 0 and tcp at index 1, with only /p2p components after them.
    if (c.size() < 2 || c[1].code != proto::TCP) return std::nullopt;
    for (std::size_t i = 2; i < c.size(); ++i)
        if (c[i].code != proto::P2P) return std::nullopt;
    const Proto* p = by_code(c[0].code);
    switch (c[0].code) {
        case proto::IP4:
        case proto::IP6:
        case proto::DNS:
        case proto::DNS4:
        case proto::DNS6: break;
        default: return std::nullopt;
    }
    // p is non-null because every accepted host code is in the table; the port is rebuilt from its
    // two big-endian bytes.
    return TcpTarget{c[0].code, value_to_text(*p, c[0].value), static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1])};
}

std::string unsupported_multiaddr(const Multiaddr& a) { return "Multiaddr is not supported: " + a.to_string(); }

}  // namespace libp2p
