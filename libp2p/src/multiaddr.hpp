// Multiaddrs in text ("/ip4/127.0.0.1/tcp/16400") and binary form (varint code, then the value).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"

namespace libp2p {

class PeerId;

// Protocol codes of the table this implementation knows.
namespace proto {
inline constexpr std::uint32_t IP4 = 4, TCP = 6, DCCP = 33, IP6 = 41, IP6ZONE = 42, IPCIDR = 43, DNS = 53,
                               DNS4 = 54, DNS6 = 55, DNSADDR = 56, SCTP = 132, UDP = 273, P2P_WEBRTC_DIRECT = 276,
                               WEBRTC_DIRECT = 280, WEBRTC = 281, P2P_CIRCUIT = 290, UDT = 301, UTP = 302,
                               UNIX = 400, P2P = 421, TLS = 448, SNI = 449, NOISE = 454, QUIC = 460, QUIC_V1 = 461,
                               WEBTRANSPORT = 465, WS = 477, WSS = 478, P2P_WEBSOCKET_STAR = 479, HTTP = 480;
}

struct MultiaddrComponent {
    std::uint32_t code;
    pelun::Bytes value;  // binary value (empty for protocols without one)
    bool operator==(const MultiaddrComponent&) const = default;
    auto operator<=>(const MultiaddrComponent&) const = default;
};

class Multiaddr {
public:
    Multiaddr() = default;
    // Parse errors are texts such as "unknown protocol `foo`" or "invalid IPv4 address `1.2.3`".
    static pelun::Result<Multiaddr, std::string> parse(std::string_view text);
    static pelun::Result<Multiaddr, std::string> from_bytes(pelun::ByteView b);

    std::string to_string() const;
    pelun::Bytes to_bytes() const;

    const std::vector<MultiaddrComponent>& components() const { return c_; }
    bool empty() const { return c_.empty(); }
    Multiaddr& push(std::uint32_t code, pelun::Bytes value = {});
    Multiaddr with_p2p(const PeerId& id) const;
    // The peer id of the first /p2p component, if any.
    std::optional<PeerId> p2p_peer() const;
    // The address without its /p2p components.
    Multiaddr without_p2p() const;

    static Multiaddr from_ip_port(const std::string& ip, std::uint16_t port);  // ip4 or ip6 + tcp

    bool operator==(const Multiaddr&) const = default;
    auto operator<=>(const Multiaddr&) const = default;

private:
    std::vector<MultiaddrComponent> c_;
};

// What the TCP transport accepts: (ip4|ip6|dns|dns4|dns6)/tcp/port, optionally /p2p/<id>.
struct TcpTarget {
    std::uint32_t host_code;  // IP4, IP6, DNS, DNS4, DNS6
    std::string host;         // address text or DNS name
    std::uint16_t port;
};
std::optional<TcpTarget> tcp_target(const Multiaddr& a);
// "Multiaddr is not supported: <address>"
std::string unsupported_multiaddr(const Multiaddr& a);

}  // namespace libp2p

template <>
struct std::hash<libp2p::Multiaddr> {
    std::size_t operator()(const libp2p::Multiaddr& a) const noexcept {
        return pelun::fnv1a(a.to_bytes());
    }
};
