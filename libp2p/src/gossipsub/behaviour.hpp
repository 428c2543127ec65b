// Gossipsub over the swarm's streams: the router driven by real connections. Each peer gets one
// long-lived outbound stream that carries our varint length-prefixed RPCs; RPCs arrive on the
// stream the peer opens to us. A peer takes part once a stream under one of our protocol ids
// (v1.1 preferred, then v1.0) is negotiated; a peer that speaks neither never does.
//
// What peers can make us hold is bounded, for each peer and for all of them together.
//
// Arriving RPCs:
// - one inbound stream per peer: a newer stream replaces (resets) the one before, as a peer opens
//   a new stream only once it has given up its old one. So a peer holds at most one unfinished RPC
//   of at most the transmit size, however many streams it opens, and the connection limits bound
//   the peers;
// - an unfinished RPC has its stream reset when no byte of it has come for kMessageTimeout, and
//   when it is not whole kMessageTimeout plus the time its announced size takes at kMinRate after
//   its first byte (4 MiB: 30 + 256 s). A link that carries 16 KiB/s (about 130 kbit/s) gets the
//   largest RPC through; a peer that trickles a byte now and then holds its RPC for minutes, not
//   for ever;
// - the bytes of all unfinished RPCs together are held within kPartialBudget: when an arrival
//   passes it, the RPCs whose latest kStep bytes came longest ago give up what they hold, the
//   stalest first, and the rest of each is read and thrown away (its stream goes on; the RPCs
//   after it are taken). An RPC that keeps coming holds its bytes only briefly, and one that
//   stalls is the first to lose them, so the budget goes to RPCs that are moving.
// Written RPCs:
// - the RPC being written may take as long as each kStep of it is taken within kWriteDeadline; a
//   peer that takes none for that long is disconnected (the close names the cause) and what was
//   queued for it is freed;
// - the RPCs queued behind it are "kept back". While an RPC larger than kStep is written, the
//   peer is excused for as long as it would take at kMinRate: a slow link may carry one large RPC
//   for minutes, and a peer that takes it at that pace or faster is not late for that time. A
//   kept-back message (one we publish or forward) or reply (below) is dropped once it has waited
//   kKeptBackAge, not counting excused time; a kept-back subscription or control RPC of ours is
//   never dropped: a peer that has not taken one in that time is disconnected. A peer that has had
//   messages or replies dropped is behind until it has taken everything kept back (the last of it
//   has come to be written); one that is still behind kKeptBackAge later, not counting excused
//   time, is disconnected. Both counts are in drops();
// - a message is held once however many peers it is queued for (the same encoded bytes for each,
//   only the framing is each RPC's own; messages of up to kInlineMessage are copied instead), and
//   counted once in the total;
// - the queue of each peer is capped (kMaxQueuedRpcs, kMaxQueuedBytes) and the queues of all peers
//   together (kMaxQueuedBytesTotal), for every kind of RPC;
// - what a peer's own control asks of us (send_reply: our IWANT for its IHAVE, the messages it
//   asks for by IWANT, a PRUNE for its GRAFT) is charged to that peer alone. A reply is queued only
//   where there is room as things stand, within its peer's caps and the total; nothing of anyone
//   gives way for it and nobody is disconnected for it: one that does not fit is dropped. (Its peer
//   is not disconnected for it either: the total may be full of others' traffic, and what the peer
//   loses is an answer it can do without or ask for again; a peer that does not read its answers
//   meets the write deadline and the kept-back age like any other.) Kept-back replies are the
//   first to give way to everything else;
// - room for the rest is made by dropping kept-back replies, then kept-back forwarded messages,
//   the oldest first, of the peer itself or, for the total, of the peers with the most kept back;
//   a message for which no room is made that way is not queued (send answers false, and a
//   publisher hears that the queues were full). Our own kept-back messages give way only to
//   control (ours: subscriptions, and the GRAFTs, PRUNEs and IHAVEs we decide on ourselves), which
//   is never dropped but never queued past a cap either: a peer whose own queue has no room for its
//   control is disconnected at once, and when the total has none, the peer that holds the most is,
//   until the control fits. What a peer holds counts each message in its queue in full, whether
//   other queues hold it too or not: a message stays while any queue holds it, so every one of its
//   holders keeps it there. (Counted for none of them, as bytes held by no queue alone, a message
//   that two peers pinned by asking for it and never reading made them look empty, and an honest
//   peer that held less was disconnected in their place.) What is written keeps its order.
// The time limits run on the injected clock and are checked at every heartbeat.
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
#include <unordered_map>

#include "common/src/frame_buffer.hpp"
#include "libp2p/src/gossipsub/router.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/protocol_handler.hpp"

namespace libp2p::gossipsub {

struct GossipsubHandlers {
    // A received message waits for report_validation. Without this handler, received messages
    // wait in per-peer queues and are taken one at a time, one peer after another
    // (take_delivery, next_delivery).
    std::function<void(const Delivery&)> on_message;
    // Peer exchange offered a peer worth dialling (with its signed record when one came along).
    std::function<void(const PeerId&, const pelun::Bytes&)> on_px_peer;
};

class Gossipsub : public ProtocolHandler, public RouterSink, public std::enable_shared_from_this<Gossipsub> {
public:
    // A peer's send queue is full at 1,024 RPCs or 64 MiB waiting, whichever comes first (counted
    // as the peer would be sent them). The queues of all peers together hold at most 32 MiB,
    // counting each message once however many peers it waits for: our largest message (4 MiB)
    // published to every peer takes 4 MiB and its framing, and eight such at once fit; with the
    // 32 MiB of unfinished inbound RPCs that is the 64 MiB that remote peers may make us hold.
    static constexpr std::size_t kMaxQueuedRpcs = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
    static constexpr std::size_t kMaxQueuedBytesTotal = 32u << 20;
    // Messages up to this size are copied into each RPC that carries them rather than shared:
    // sharing would save little and cost a write of its own (one yamux frame's worth).
    static constexpr std::size_t kInlineMessage = 16 * 1024;
    // The bytes of unfinished inbound RPCs, all peers together: eight of the largest at once.
    static constexpr std::size_t kPartialBudget = 32u << 20;
    // Large RPCs arrive into mappings of their own (the heap would keep what a dropped one held),
    // and a mapping whose RPC is done with is kept for the next ones while the spares hold at most
    // this many written bytes (one of the largest), else it goes back to the system: a fresh
    // mapping costs a page fault for every 4 KiB written, about two fifths of a hop's time at
    // 1 MiB on a virtual machine.
    static constexpr std::size_t kSpareBytes = 4u << 20;
    static constexpr std::size_t kMaxSpares = 8;
    // Outbound streams reopened after a failure while the peer stays connected, and the pause
    // before each. A stream that failed after carrying our RPCs for kMessageTimeout or longer is
    // reopened without counting: the peer's reset may be its message time-out, which cannot cut a
    // younger stream (a slow link must not use up the reopens). Only younger failures count.
    static constexpr int kMaxReopens = 5;
    static constexpr std::chrono::milliseconds kReopenDelay{1000};
    // See the top of the file.
    static constexpr Millis kMessageTimeout{30'000};
    static constexpr Millis kWriteDeadline{30'000};
    static constexpr Millis kKeptBackAge{30'000};
    // The pace of progress below which a large RPC's time runs out, in bytes a second, and the
    // piece of an RPC whose coming (inbound) or taking (outbound) counts as a step.
    static constexpr std::size_t kMinRate = 16 * 1024;
    static constexpr std::size_t kStep = 64 * 1024;

    // What the send queues dropped: messages we forward, messages we published and replies to a
    // peer's control, and their bytes.
    struct Drops {
        std::uint64_t forwarded = 0;
        std::uint64_t own = 0;
        std::uint64_t bytes = 0;
        std::uint64_t replies = 0;
    };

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
    // Without an on_message handler: the next received message to check (Router::take_delivery),
    // taken at once, or waited for.
    std::optional<Delivery> take_delivery() { return router_.take_delivery(); }
    Task<Delivery> next_delivery();
    // How a connection to the peer came about (dialled by us or not) and its remote address:
    // outbound peers count toward the mesh's outbound quota, and the address feeds IP colocation.
    // Ignored for a peer whose connections have all closed in the meantime.
    void note_endpoint(const PeerId& peer, bool dialer, const Multiaddr& remote);

    // Applies the time limits at the injected clock's time. Every heartbeat calls it; tests call
    // it after moving their clock.
    void enforce_time_limits();

    // Smaller budgets than kPartialBudget and kMaxQueuedBytesTotal (tests).
    void set_budgets(std::size_t partial, std::size_t queued_total) {
        partial_budget_ = partial;
        queued_budget_ = queued_total;
    }

    // Inspection.
    bool has_peer(const PeerId& peer) const { return peers_.count(peer) != 0; }
    // True while an RPC from the peer has started arriving and is not complete.
    bool receiving(const PeerId& peer) const { return last_arrival(peer).has_value(); }
    // Meanwhile, when its latest bytes came.
    std::optional<Millis> last_arrival(const PeerId& peer) const;
    // Memory the unfinished RPC of the peer holds (none once it has given it up), and of all peers:
    // a buffer up to 64 KiB whole, a larger one (a mapping of its own) as far as it is written,
    // now or by the RPC that had it before.
    std::size_t partial_bytes(const PeerId& peer) const;
    std::size_t partial_bytes() const { return partial_bytes_; }
    // While an RPC is being written to the peer: when it took the latest step of it (or the writing began).
    std::optional<Millis> last_step(const PeerId& peer) const;
    // Bytes of the RPCs queued for the peer, the one being written included (as the peer is sent
    // them); of all peers, a message queued for several of them counted once.
    std::size_t queued_bytes(const PeerId& peer) const;
    std::size_t queued_bytes() const { return queued_total_; }
    const Drops& drops() const { return drops_; }
    // Unfinished inbound RPCs that gave up their bytes for the budget.
    std::uint64_t partials_dropped() const { return partials_dropped_; }

    const Router& router() const { return router_; }
    Router& router() { return router_; }

    // ProtocolHandler
    std::vector<std::string> protocols() const override;
    void attach(Host& host) override;
    void on_inbound_stream(StreamPtr stream) override;
    void on_connection_established(const PeerId& peer, ConnectionId id, std::size_t established) override;
    void on_connection_closed(const PeerId& peer, ConnectionId id, std::size_t remaining) override;

    // RouterSink
    bool send(const PeerId& peer, const OutRpc& rpc) override;
    bool send(const PeerId& peer, pb::RPC rpc) override;
    bool send_reply(const PeerId& peer, const OutRpc& rpc) override;
    void deliver(const Delivery& d) override;
    void delivery_waiting() override;
    void connect(const PeerId& peer, const pelun::Bytes& signed_record) override;

private:
    // What a queued RPC carries, in the order in which room is made: replies to a peer's control
    // go first, then messages we forward, then our own; subscriptions and our own control (an RPC
    // with any, not a reply) are never dropped.
    enum class Kind : std::uint8_t { Reply, Forwarded, Own, Control };
    struct Outbound {
        // An RPC as it is written: its varint length and its own bytes (subscriptions, framing,
        // small messages, control) around the messages it shares, piece by piece in order.
        struct Frame {
            std::vector<Piece> pieces;
            std::size_t rpc_size;  // the encoded RPC, without its varint length
            std::size_t own_size;  // of it, what is not in shared messages
            Kind kind;
            Millis queued_at;
            Millis excused_at;  // excused() when it was queued
        };
        std::deque<Frame> queue;  // kept back
        std::size_t queued_bytes = 0;  // their RPC sizes
        // The frame being written (its writer holds it too), when its writing began and when it
        // took its last step.
        std::shared_ptr<const Frame> writing;
        std::optional<Millis> writing_since;
        Millis progress_at{0};
        // Time excused from the kept-back frames' waits: that of the large frames written before
        // (done) and of the one being written, from its start until its size at kMinRate.
        Millis excused_done{0};
        std::optional<Millis> excuse_from;
        Millis excuse_until{0};
        // Since messages were first dropped, until the peer has taken all that was kept back; and
        // excused() then.
        std::optional<Millis> behind_since;
        Millis behind_excused_at{0};
        std::shared_ptr<Signal> wake;
        StreamPtr stream;
        std::optional<Millis> opened_at;  // when `stream` was ready
        bool closed = false;

        Millis excused(Millis now) const {
            if (!excuse_from || now <= *excuse_from) return excused_done;
            return excused_done + (std::min(now, excuse_until) - *excuse_from);
        }
        // The time since `since`, when excused() was `excused_then`, less the time excused since.
        Millis unexcused(Millis since, Millis excused_then, Millis now) const {
            return (now - since) - (excused(now) - excused_then);
        }
        Millis waited(const Frame& f, Millis now) const { return unexcused(f.queued_at, f.excused_at, now); }
        void fall_behind(Millis now) {
            if (behind_since) return;
            behind_since = now;
            behind_excused_at = excused(now);
        }
        Millis behind_for(Millis now) const { return unexcused(*behind_since, behind_excused_at, now); }
    };
    // An RPC arriving on a peer's inbound stream.
    struct Partial {
        pelun::FrameBuffer bytes;   // what has arrived is at the start, while kept
        std::size_t touched = 0;    // of a mapping, how far its pages were written before (a spare)
        std::size_t held = 0;       // of the budget: a small buffer whole, a mapping's written pages
        std::size_t announced = 0;  // its length, once read
        std::size_t arrived = 0;    // bytes of it arrived, kept or not
        Millis started{0}, latest{0}, step_at{0};  // first bytes, latest bytes, latest whole kStep
        bool dropped = false;       // gave up its bytes: the rest is read and thrown away
    };
    struct PeerInfo {
        bool dialer = false;
        std::optional<std::string> ip;
        std::optional<Protocol> protocol;  // set once a stream under our ids is negotiated
        std::shared_ptr<Outbound> out;
        StreamPtr inbound;
        std::shared_ptr<Partial> partial;  // an RPC on `inbound` has started arriving and is not complete
        bool leaving = false;  // disconnected on the next turn (evict); nothing more is queued
    };
    Protocol protocol_of(const std::string& id) const;
    Kind kind_of(const OutRpc& rpc) const;
    // Queues the RPC for the peer by the rules of its kind (see the top of the file).
    bool queue(const PeerId& peer, const OutRpc& rpc, Kind kind);
    void enqueue(Outbound& out, Outbound::Frame frame);
    void count_drop(Kind kind, std::size_t bytes);
    // The frame of an RPC of `size` bytes.
    Outbound::Frame frame_of(const OutRpc& rpc, std::size_t size, Kind kind, Millis now, Millis excused) const;
    // What holding the frame would add to queued_bytes(); counting it in, and out.
    std::size_t growth(const Outbound::Frame& f) const;
    void hold(const Outbound::Frame& f);
    void unhold(const Outbound::Frame& f);
    // What the queue holds: its own bytes and every message in it in full, shared or not.
    std::size_t held(const Outbound& out) const;
    // Lets the peer's queue go now and disconnects it on the next turn (the router may be walking
    // its peers while it sends): its control found no room within the caps.
    void evict(const PeerId& peer);
    void join_router(const PeerId& peer, Protocol p);
    void ensure_outbound(const PeerId& peer);
    Task<void> open_outbound(PeerId peer, std::shared_ptr<Outbound> out, bool reopen);
    Task<void> read_inbound(PeerId peer, StreamPtr stream);
    Task<void> heartbeat_loop();
    void drop_peer(const PeerId& peer);
    // Takes a partial's bytes out of the budget and frees them.
    void release(Partial& p);
    // A buffer for an RPC of n bytes: on the heap up to FrameBuffer::kSmall, else a mapping of
    // the transmit size, a spare one when there is one (its pages resident as far as `touched`).
    pelun::Result<pelun::FrameBuffer, pelun::IoError> buffer_for(std::size_t n, std::size_t& touched);
    // Keeps a mapping whose RPC is done with for the next one, within kSpareBytes and kMaxSpares.
    void keep_spare(pelun::FrameBuffer buffer, std::size_t touched);
    // Releases the stalest kept partials until the budget holds the rest.
    void keep_within_partial_budget();
    // Drops kept-back frames of `out` up to (and including) kind `upto`, the lowest kind first and
    // of a kind the oldest first, until `fits()` holds; false when it still does not.
    bool make_room(Outbound& out, Kind upto, const std::function<bool()>& fits);
    void drop_frame(Outbound& out, std::deque<Outbound::Frame>::iterator it);
    // Makes room in the total for `f` by dropping kept-back replies from the peers with the most
    // kept back, fullest first, then in the same way frames of every kind up to `upto`; false when
    // that is not enough.
    bool make_room_in_total(const Outbound::Frame& f, Kind upto);
    // Frees what the outbound queue holds and takes it out of the total.
    void clear(Outbound& out);

    GossipsubConfig cfg_;
    GossipsubHandlers handlers_;
    Router::Clock clock_;
    Router router_;
    Host* host_ = nullptr;
    std::map<PeerId, PeerInfo> peers_;  // connected peers
    std::map<PeerId, int> reopens_;     // per connected peer, until its last connection closes
    std::shared_ptr<asio::steady_timer> heartbeat_;
    std::size_t partial_budget_ = kPartialBudget;
    std::size_t queued_budget_ = kMaxQueuedBytesTotal;
    std::size_t partial_bytes_ = 0;  // what the kept partials hold
    struct Spare {
        pelun::FrameBuffer buffer;
        std::size_t touched;
    };
    std::vector<Spare> spares_;
    std::size_t spare_bytes_ = 0;  // their touched bytes
    std::size_t queued_total_ = 0;   // queued_bytes() of every peer, each shared message once
    std::unordered_map<const WireMessage*, std::size_t> refs_;  // frames holding each shared message
    std::uint64_t partials_dropped_ = 0;
    Drops drops_;
    std::shared_ptr<Signal> delivery_waiting_;  // made at attach
};

}  // namespace libp2p::gossipsub
