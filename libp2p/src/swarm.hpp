// The swarm: TCP listeners and dials upgraded with multistream-select, Noise and yamux; several
// connections per peer; connection limits; identify on every connection; protocol handlers (the
// request-response behaviour among them) over the connections' streams; one event queue.
//
// Single-threaded: every call and every handler runs on the io_context given to create().
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "libp2p/src/identify.hpp"
#include "libp2p/src/noise.hpp"
#include "libp2p/src/per_connection.hpp"
#include "libp2p/src/tcp_stream.hpp"
#include "libp2p/src/protocol_handler.hpp"
#include "libp2p/src/request_response.hpp"
#include "libp2p/src/swarm_events.hpp"
#include "libp2p/src/yamux.hpp"

namespace libp2p {

struct ConnectionLimits {
    std::optional<std::uint32_t> pending_incoming, pending_outgoing, established_incoming, established_outgoing,
        established_per_peer, established_total;
};

// The limits for a node that keeps at most `max_peers` peers: pending incoming n, pending
// outgoing max(n, 1), established incoming n, established outgoing and per peer unlimited,
// established in total 2n. Refused when 2n does not fit in 32 bits.
pelun::Result<ConnectionLimits, std::string> limits_from_max_peers(std::uint64_t n);

struct SwarmConfig {
    ConnectionLimits limits;
    YamuxConfig yamux;
    std::string protocol_version = "ipfs/0.1.0";  // identify's protocolVersion
    std::string agent_version = "pelun-libp2p/0.1.0";
    std::chrono::milliseconds setup_timeout{10'000};   // TCP connect + Noise + yamux negotiation
    std::chrono::milliseconds idle_timeout{300'000};   // a connection without streams is closed after this
    std::chrono::milliseconds stream_negotiation_timeout{10'000};
    // Streams the remote opened on one connection that may be in protocol negotiation at once; a
    // stream past them is reset as it opens. A dialer's proposal comes with the stream's first
    // bytes (or after one exchange of headers), so an honest peer has in negotiation only the
    // streams it opened within a round trip or two: at a connection's start identify, gossip, a
    // sync request and what js-libp2p tries and we refuse (ping, identify push). A silent stream
    // holds its slot for stream_negotiation_timeout.
    std::size_t max_negotiating_streams = 16;
    // Name resolution: both files are read once by create(); names found in the hosts file are
    // answered from it, others go to the system resolver off the event thread.
    std::string resolv_conf = "/etc/resolv.conf";
    std::string hosts_file = "/etc/hosts";
    // A test seam: dials bind their sockets to this address (any port) before connecting, so a test
    // driver can speak from several loopback addresses (127.0.0.2, 127.0.0.3, ...). Unset, the
    // default, lets the system choose; the node never sets it. A dial to an address of the other
    // family binds nothing.
    std::optional<asio::ip::address> dial_from;
};

class Swarm : public Host, public std::enable_shared_from_this<Swarm> {
public:
    // A listener out of descriptors (EMFILE, ENFILE) or kernel memory (ENOBUFS, ENOMEM) waits this
    // long before it accepts again.
    static constexpr std::chrono::milliseconds kAcceptPause{100};

    // Errors: the resolver configuration or the hosts file cannot be read.
    static pelun::Result<std::shared_ptr<Swarm>, std::string> create(asio::io_context& io, Ed25519Keypair identity,
                                                                     SwarmConfig cfg);
    ~Swarm() override;

    // Opens a listener. Errors: "Multiaddr is not supported: {}", or the operating system's text.
    // The actual addresses come as NewListenAddr events (every interface address for 0.0.0.0 / ::).
    pelun::Result<ListenerId, std::string> listen(const Multiaddr& addr);
    // Starts a dial; the outcome is ConnectionEstablished or OutgoingConnectionError. Refused at
    // once for an unsupported address or when the pending-outgoing limit is reached. A /p2p part
    // names the peer the Noise handshake must authenticate.
    pelun::Result<pelun::Unit, std::string> dial(const Multiaddr& addr);
    // Registers a handler for its protocol ids (before or after listening).
    void add_handler(std::shared_ptr<ProtocolHandler> h);
    // Adds a request-response behaviour whose events come through this swarm's queue.
    std::shared_ptr<RequestResponse> add_request_response(RequestResponseConfig cfg,
                                                          std::shared_ptr<RequestResponseCodec> codec);
    // Lets a handler registered from outside put its own events on the queue.
    void emit(SwarmEvent ev) { events_.push(std::move(ev)); }

    Task<SwarmEvent> next_event() { return events_.pop(); }
    std::optional<SwarmEvent> try_next_event() { return events_.try_pop(); }

    // Closes listeners and connections; the swarm stays usable for nothing else.
    void shutdown();

    std::vector<Multiaddr> listen_addresses() const;
    std::size_t num_connections(const PeerId& peer) const;
    // Accept calls of the listeners that failed.
    std::uint64_t accept_failures() const { return accept_failures_; }
    std::vector<std::string> supported_protocols() const;

    // Host
    asio::any_io_executor executor() override { return ex_; }
    const PeerId& local_peer_id() const override { return local_id_; }
    const Ed25519Keypair& identity() const override { return identity_; }
    Task<StreamResult<StreamPtr>> open_stream(const PeerId& peer, std::vector<std::string> protocols) override;
    std::vector<PeerId> connected_peers() const override;
    bool is_connected(const PeerId& peer) const override { return by_peer_.count(peer) > 0; }
    void disconnect(const PeerId& peer, std::optional<std::string> cause = std::nullopt) override;

    // Opens a stream on one given connection (identify uses it).
    Task<StreamResult<StreamPtr>> open_stream_on(ConnectionId c, std::vector<std::string> protocols);

private:
    Swarm(asio::io_context& io, Ed25519Keypair identity, SwarmConfig cfg);
    struct Connection {
        PeerId peer;
        ConnectedPoint endpoint;
        std::shared_ptr<YamuxSession> session;
    };
    struct Listener {
        std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
        std::vector<Multiaddr> addrs;
        bool unspecified = false;  // follows the host's interface addresses
    };
    std::vector<Multiaddr> interface_addrs(const asio::ip::address& ip, std::uint16_t port) const;
    void refresh_interfaces();
    static Task<void> accept_loop(std::weak_ptr<Swarm> w, std::shared_ptr<asio::ip::tcp::acceptor> acc, Multiaddr local);
    Task<void> dial_task(Multiaddr addr, TcpTarget target, std::optional<PeerId> expected);
    Task<void> inbound_task(asio::ip::tcp::socket sock, Multiaddr local, Multiaddr remote);
    Task<StreamResult<SecuredConnection>> upgrade(std::shared_ptr<TcpStream> tcp, bool dialer, std::optional<PeerId> expected);
    std::optional<std::string> check_established_limits(const PeerId& peer, bool dialer) const;
    void establish(PeerId peer, ConnectedPoint ep, std::shared_ptr<ByteStream> channel);
    void on_connection_closed(ConnectionId id, std::optional<std::string> cause);
    void on_inbound_stream(std::shared_ptr<YamuxStream> s);
    Task<void> negotiate_inbound(std::shared_ptr<YamuxStream> s);
    Task<void> identify_remote(ConnectionId id, PeerId peer);
    Task<void> identify_respond(StreamPtr s);
    static Task<void> idle_loop(std::weak_ptr<Swarm> w, std::shared_ptr<asio::steady_timer> timer,
                                std::chrono::milliseconds period);
    // Runs a member coroutine with a strong reference held for its whole run.
    template <class F>
    void spawn(F f) {
        asio::co_spawn(ex_, [self = shared_from_this(), f = std::move(f)]() mutable { return f(*self); }, asio::detached);
    }
    Task<pelun::Result<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve(const TcpTarget& t);

    asio::any_io_executor ex_;
    Ed25519Keypair identity_;
    PeerId local_id_;
    SwarmConfig cfg_;
    EventQueue<SwarmEvent> events_;
    std::multimap<std::string, asio::ip::address> hosts_;
    std::map<ListenerId, Listener> listeners_;
    std::map<ConnectionId, Connection> conns_;
    std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
    std::vector<std::shared_ptr<ProtocolHandler>> handlers_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> by_protocol_;
    ListenerId next_listener_ = 1;
    ConnectionId next_conn_ = 1;
    std::uint32_t pending_in_ = 0, pending_out_ = 0;
    std::uint64_t accept_failures_ = 0;
    PerConnectionCount negotiating_;         // inbound streams in protocol negotiation
    PerConnectionCount identify_answering_;  // identify answers not yet done with (one a connection)
    bool shut_ = false;
    std::shared_ptr<asio::steady_timer> idle_timer_;
};

}  // namespace libp2p
