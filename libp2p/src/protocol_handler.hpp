// The interface between the swarm and the protocols that run over its connections (identify,
// request-response, gossipsub, ...). A handler is registered with the swarm for a list of protocol
// ids; the swarm negotiates those ids on inbound streams and hands the streams over, tells the
// handler about connections coming and going, and lets it open streams to connected peers.
//
// Everything runs on the swarm's single-threaded io_context: handlers are called on that thread
// and must not block; long work goes through co_spawn on host.executor().
#pragma once
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/src/byte_stream.hpp"
#include "libp2p/src/keys.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/peer_id.hpp"

namespace libp2p {

using ConnectionId = std::uint64_t;

// One multiplexed stream on a connection, after protocol negotiation. Reads and writes come from
// ByteStream: read_length_prefixed / write_length_prefixed give varint-framed messages.
class Stream : public ByteStream {
public:
    virtual const PeerId& peer() const = 0;
    virtual ConnectionId connection() const = 0;
    // The negotiated protocol id (for an outbound stream opened lazily with one protocol, the one
    // asked for; a refusal then shows as an Unsupported error on the first read).
    const std::string& protocol() const { return protocol_; }
    void set_protocol(std::string p) { protocol_ = std::move(p); }
    // How many bytes a write could queue now before its writer would wait (for the stream's window
    // or for room in its connection's queue); the largest size_t when the stream cannot tell.
    virtual std::size_t write_room() const { return std::numeric_limits<std::size_t>::max(); }

private:
    std::string protocol_;
};
using StreamPtr = std::shared_ptr<Stream>;

// What a handler may ask of the swarm.
class Host {
public:
    virtual ~Host() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual const PeerId& local_peer_id() const = 0;
    // The identity key pair (e.g. for signing messages).
    virtual const Ed25519Keypair& identity() const = 0;
    // Opens a stream on an established connection to `peer`, negotiating the first protocol of
    // `protocols` that the remote accepts (in order). With exactly one protocol the negotiation is
    // lazy: the stream is returned at once and data may be written before the remote confirms.
    // Errors: ConnectionClosed when no connection to the peer exists, Unsupported when the remote
    // accepts none of the protocols, Timeout, Io.
    virtual Task<StreamResult<StreamPtr>> open_stream(const PeerId& peer, std::vector<std::string> protocols) = 0;
    virtual std::vector<PeerId> connected_peers() const = 0;
    virtual bool is_connected(const PeerId& peer) const = 0;
    // Closes every connection to the peer; each ConnectionClosed carries `cause` (none: closed
    // cleanly). The handlers hear of the closes before this returns.
    virtual void disconnect(const PeerId& peer, std::optional<std::string> cause = std::nullopt) = 0;
};

class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    // Protocol ids accepted on inbound streams (also announced by identify).
    virtual std::vector<std::string> protocols() const = 0;
    // Called once when the handler is added to a swarm.
    virtual void attach(Host& host) { (void)host; }
    // A remote opened a stream for one of our protocols (stream->protocol() names which).
    virtual void on_inbound_stream(StreamPtr stream) = 0;
    // `established` counts the connections to `peer` now open, this one included.
    virtual void on_connection_established(const PeerId& peer, ConnectionId id, std::size_t established) {
        (void)peer, (void)id, (void)established;
    }
    // `remaining` counts the connections to `peer` still open after this one closed.
    virtual void on_connection_closed(const PeerId& peer, ConnectionId id, std::size_t remaining) {
        (void)peer, (void)id, (void)remaining;
    }
};

// Timers: a handler creates asio::steady_timer on host.executor() (e.g. a gossip heartbeat) and
// waits on it inside a coroutine started with asio::co_spawn(host.executor(), ..., asio::detached).

}  // namespace libp2p
