// Gossipsub over the swarm's streams: the router driven by real connections. Each peer gets one
// long-lived outbound stream that carries our varint length-prefixed RPCs; RPCs arrive on the
// stream the peer opens to us. A peer takes part once a stream under one of our protocol ids
// (v1.1 preferred, then v1.0) is negotiated; a peer that speaks neither never does.
//
// What a peer can make us hold is bounded:
// - one inbound stream per peer: a newer stream replaces (resets) the one before, as a peer opens
//   a new stream only once it has given up its old one. So a peer holds at most one unfinished RPC
//   of at most the transmit size, however many streams it opens, and the connection limits bound
//   the peers;
// - an RPC that has started arriving and then gets no more bytes for kMessageTimeout has its
//   stream reset (the peer may open another). A slow link keeps its RPC as long as bytes come;
// - our RPCs to a peer wait while the peer takes our bytes: one that takes none of them for
//   kWriteDeadline is disconnected (the connection's close names the cause) and what was queued
//   for it is freed. The queue itself is capped (kMaxQueuedRpcs, kMaxQueuedBytes).
// Both time limits run on the injected clock and are checked at every heartbeat.
//
// Everything runs on the swarm's thread: call the public operations there only.
#pragma once
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "libp2p/src/gossipsub/router.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/protocol_handler.hpp"

namespace libp2p::gossipsub {

struct GossipsubHandlers {
    // A received message waits for report_validation.
    std::function<void(const Delivery&)> on_message;
    // Peer exchange offered a peer worth dialling (with its signed record when one came along).
    std::function<void(const PeerId&, const pelun::Bytes&)> on_px_peer;
};

class Gossipsub : public ProtocolHandler, public RouterSink, public std::enable_shared_from_this<Gossipsub> {
public:
    // A peer's send queue is full at 1,024 RPCs or 64 MiB waiting, whichever comes first.
    static constexpr std::size_t kMaxQueuedRpcs = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
    // Outbound streams reopened after a failure while the peer stays connected, and the pause
    // before each. A stream that failed after carrying our RPCs for kMessageTimeout or longer is
    // reopened without counting: the peer's reset may be its message time-out, which cannot cut a
    // younger stream (a slow link must not use up the reopens). Only younger failures count.
    static constexpr int kMaxReopens = 5;
    static constexpr std::chrono::milliseconds kReopenDelay{1000};
    // See the top of the file.
    static constexpr Millis kMessageTimeout{30'000};
    static constexpr Millis kWriteDeadline{30'000};

    // The key signs every message we publish; it is the swarm's identity key. The text names the
    // first setting that the router refuses.
    // `clock` (monotonic milliseconds) drives the router and the time limits; the default is the
    // steady clock.
    static pelun::Result<std::shared_ptr<Gossipsub>, std::string> create(GossipsubConfig config, Ed25519Keypair key,
                                                                         GossipsubHandlers handlers,
                                                                         Router::Clock clock = nullptr);
    Gossipsub(GossipsubConfig config, Ed25519Keypair key, GossipsubHandlers handlers, Router::Clock clock = nullptr);
    ~Gossipsub() override;

    // See Router::install_scoring.
    std::optional<std::string> install_scoring(PeerScoreParams params, PeerScoreThresholds thresholds) {
        return router_.install_scoring(std::move(params), std::move(thresholds));
    }
    void subscribe(const std::string& topic) { router_.subscribe(topic); }
    void unsubscribe(const std::string& topic) { router_.unsubscribe(topic); }
    PublishOutcome publish(const std::string& topic, pelun::Bytes data, MessageId* id = nullptr) {
        return router_.publish(topic, std::move(data), id);
    }
    bool report_validation(const MessageId& id, const PeerId& source, ValidationResult r) {
        return router_.report_validation(id, source, r);
    }
    // How a connection to the peer came about (dialled by us or not) and its remote address:
    // outbound peers count toward the mesh's outbound quota, and the address feeds IP colocation.
    // Ignored for a peer whose connections have all closed in the meantime.
    void note_endpoint(const PeerId& peer, bool dialer, const Multiaddr& remote);

    // Applies kMessageTimeout and kWriteDeadline at the injected clock's time. Every heartbeat
    // calls it; tests call it after moving their clock.
    void enforce_time_limits();

    // Inspection.
    bool has_peer(const PeerId& peer) const { return peers_.count(peer) != 0; }
    // True while an RPC from the peer has started arriving and is not complete.
    bool receiving(const PeerId& peer) const { return last_arrival(peer).has_value(); }
    // Meanwhile, when its latest bytes came.
    std::optional<Millis> last_arrival(const PeerId& peer) const;
    // Bytes of the RPCs queued for the peer, the one being written included.
    std::size_t queued_bytes(const PeerId& peer) const;

    const Router& router() const { return router_; }
    Router& router() { return router_; }

    // ProtocolHandler
    std::vector<std::string> protocols() const override;
    void attach(Host& host) override;
    void on_inbound_stream(StreamPtr stream) override;
    void on_connection_established(const PeerId& peer, ConnectionId id, std::size_t established) override;
    void on_connection_closed(const PeerId& peer, ConnectionId id, std::size_t remaining) override;

    // RouterSink
    bool send(const PeerId& peer, pb::RPC rpc) override;
    void deliver(const Delivery& d) override;
    void connect(const PeerId& peer, const pelun::Bytes& signed_record) override;

private:
    struct Outbound {
        // Whole frames, the varint length first; queued_bytes counts the RPCs without it.
        struct Frame {
            pelun::Bytes bytes;
            std::size_t rpc_size;
            Millis queued_at;
        };
        std::deque<Frame> queue;
        std::size_t queued_bytes = 0;
        // The frame being written: its RPC size and when it was queued.
        std::size_t writing_size = 0;
        std::optional<Millis> writing_since;
        std::shared_ptr<Signal> wake;
        StreamPtr stream;
        std::optional<Millis> opened_at;    // when `stream` was ready
        std::optional<Millis> progress_at;  // when the stream last took bytes of ours
        bool closed = false;
        // How long RPCs have waited without the peer taking any of our bytes: since the later of
        // the oldest RPC not yet written being queued and the last progress; none with nothing
        // waiting.
        std::optional<Millis> stalled_since() const {
            std::optional<Millis> oldest = writing_since;
            if (!oldest && !queue.empty()) oldest = queue.front().queued_at;
            if (oldest && progress_at) return std::max(*oldest, *progress_at);
            return oldest;
        }
    };
    struct PeerInfo {
        bool dialer = false;
        std::optional<std::string> ip;
        std::optional<Protocol> protocol;  // set once a stream under our ids is negotiated
        std::shared_ptr<Outbound> out;
        StreamPtr inbound;
        // An RPC on `inbound` has started arriving and is not complete: when its latest bytes came.
        std::optional<Millis> arrived_at;
    };
    Protocol protocol_of(const std::string& id) const;
    void join_router(const PeerId& peer, Protocol p);
    void ensure_outbound(const PeerId& peer);
    Task<void> open_outbound(PeerId peer, std::shared_ptr<Outbound> out, bool reopen);
    Task<void> read_inbound(PeerId peer, StreamPtr stream);
    Task<void> heartbeat_loop();
    void drop_peer(const PeerId& peer);

    GossipsubConfig cfg_;
    GossipsubHandlers handlers_;
    Router::Clock clock_;
    Router router_;
    Host* host_ = nullptr;
    std::map<PeerId, PeerInfo> peers_;  // connected peers
    std::map<PeerId, int> reopens_;     // per connected peer, until its last connection closes
    std::shared_ptr<asio::steady_timer> heartbeat_;
};

}  // namespace libp2p::gossipsub
