// Events the swarm reports to its owner, one queue for the transport, identify and request-response.
#pragma once
#include <any>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/src/asio.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/peer_id.hpp"

namespace libp2p {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;
using RequestId = std::uint64_t;

// How a connection came about: dialled by us (address = the dialled address) or accepted on a
// listener (address = our local address, send_back = the remote's address).
struct ConnectedPoint {
    bool dialer = false;
    Multiaddr address;
    Multiaddr send_back;
};

struct NewListenAddr {
    ListenerId listener;
    Multiaddr address;
};
// An address of an unspecified-address listener that went away with its interface.
struct ExpiredListenAddr {
    ListenerId listener;
    Multiaddr address;
};
struct ConnectionEstablished {
    PeerId peer;
    ConnectionId id;
    ConnectedPoint endpoint;
    std::size_t num_established;  // connections to the peer now open, this one included
};
struct ConnectionClosed {
    PeerId peer;
    ConnectionId id;
    ConnectedPoint endpoint;
    std::size_t num_established;        // connections to the peer still open
    std::optional<std::string> cause;   // none when closed cleanly
};
struct IncomingConnectionError {
    Multiaddr local_addr;
    Multiaddr send_back_addr;
    std::string error;
};
struct OutgoingConnectionError {
    std::optional<PeerId> peer;
    Multiaddr address;
    std::string error;
};

struct IdentifyInfo {
    PublicKey public_key;
    std::string protocol_version;
    std::string agent_version;
    std::vector<Multiaddr> listen_addrs;  // unparsable entries are skipped
    std::vector<std::string> protocols;
    std::optional<Multiaddr> observed_addr;
};
struct IdentifyReceived {
    PeerId peer;
    ConnectionId connection;
    IdentifyInfo info;
};
struct IdentifyError {
    PeerId peer;
    ConnectionId connection;
    std::string error;
};

// Request-response. A response channel names an inbound request that awaits its response; it is
// a plain value and may travel to other threads and back.
struct ResponseChannel {
    std::string protocol;
    RequestId id = 0;
};
struct InboundRequest {
    std::string protocol;
    PeerId peer;
    ConnectionId connection;
    RequestId id;
    pelun::Bytes request;
    ResponseChannel channel;
};
struct ResponseReceived {
    std::string protocol;
    PeerId peer;
    RequestId id;
    pelun::Bytes response;
};
enum class OutboundFailureKind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
struct OutboundFailure {
    std::string protocol;
    PeerId peer;
    RequestId id;
    OutboundFailureKind kind;
    std::string message;
};
enum class InboundFailureKind { Timeout, ConnectionClosed, ResponseOmission, Io };
struct InboundFailure {
    std::string protocol;
    PeerId peer;
    RequestId id;
    InboundFailureKind kind;
    std::string message;
};
struct ResponseSent {
    std::string protocol;
    PeerId peer;
    RequestId id;
};
std::string describe(const OutboundFailure& f);
std::string describe(const InboundFailure& f);

// Events of protocol handlers registered from outside (e.g. gossipsub), passed through as is.
struct HandlerEvent {
    std::string source;
    std::any payload;
};

// Order. Events are queued as things happen. Work that ran on a connection finishes on its own
// coroutine, so a ConnectionClosed can be followed by the last events of that work: a response read
// in full just before the close (ResponseReceived), an OutboundFailure, an identify result. An inbound
// request read in full after the peer's last close is reported as an InboundFailure, never as an
// InboundRequest. Whoever keeps per-peer records from these events creates one only while
// Swarm::is_connected(peer) holds when the event is handled: the ConnectionClosed of that peer's
// last connection is then still to come.
using SwarmEvent = std::variant<NewListenAddr, ExpiredListenAddr, ConnectionEstablished, ConnectionClosed, IncomingConnectionError,
                                OutgoingConnectionError, IdentifyReceived, IdentifyError, InboundRequest,
                                ResponseReceived, OutboundFailure, InboundFailure, ResponseSent, HandlerEvent>;

// An unbounded queue consumed on the swarm's thread.
template <class T>
class EventQueue {
public:
    explicit EventQueue(const asio::any_io_executor& ex) : sig_(ex) {}
    void push(T v) {
        q_.push_back(std::move(v));
        sig_.notify();
    }
    std::optional<T> try_pop() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    Task<T> pop() {
        while (q_.empty()) co_await sig_.wait();
        T v = std::move(q_.front());
        q_.pop_front();
        co_return v;
    }
    bool empty() const { return q_.empty(); }
    std::size_t size() const { return q_.size(); }

private:
    std::deque<T> q_;
    Signal sig_;
};

}  // namespace libp2p
