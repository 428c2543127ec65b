// The gossipsub v1.1 router as a deterministic state machine. Its inputs are peer connections,
// received RPCs, heartbeat ticks, publications, subscriptions and the application's validation
// verdicts; its outputs go to a RouterSink: RPCs to send, messages to validate, peers to dial.
// Time comes from an injected clock and every random choice from a seeded generator.
//
// Messages are signed (StrictSign) and validated explicitly: a received message is held until the
// application reports Accept, Ignore or Reject for its id, and only accepted messages are
// forwarded, cached for IWANT and advertised in IHAVE. A message without a verdict is forgotten
// when it would have left the message cache (history_length heartbeats after it arrived).
//
// The first message of an RPC that fails its signature check ends the RPC's messages: the rest are
// dropped without being looked at (neither hashed nor verified), and the rest of the RPC is judged
// by the score that the invalid delivery left (a peer it graylists has its control ignored). Every
// message before it is handled as always. An honest peer never sends one: we and every StrictSign
// peer sign each message, and a peer verifies what it forwards. So the first is proof enough; each
// one more allowed would be a verification an attacker gets for free, and an RPC can carry 65,536
// messages (one for each 64 bytes of the transmit size), each costing a hash and a verification.
//
// What a peer announces is bounded: subscriptions are stored only for the topics we follow
// (config().followed_topics and our own subscriptions), and a peer claims at most kMaxPeerTopics
// topics at a time; a subscription beyond that is ignored and costs the peer a behaviour penalty.
// An RPC whose control part holds more than an honest peer sends (the caps beside kMaxPeerTopics)
// is refused whole and costs the peer a behaviour penalty; what is handled is answered at most once
// per thing asked: one PRUNE per topic grafted, one look at each topic's IHAVE, one look-up per id
// asked for. An IHAVE id that cannot be a message id of ours (config().message_id_size) is not
// asked for. What a peer's control asks of us goes to the sink as that peer's reply
// (RouterSink::send_reply); an IWANT of ours that is not queued holds the peer to no promise.
//
// What a peer's messages make us hold and check is that peer's share. A message waiting for its
// verdict counts for the peer it came from (its propagation source), in messages and in bytes
// (its encoding and kEntryBytes for the records that hold it), from its arrival until its verdict,
// its expiry or its drop; the shares of all peers together are held within a node-wide total
// (WaitLimits). An RPC's messages past its peer's share are dropped before they are hashed or
// verified, and are not marked seen: a copy from another peer is still taken. When the total is
// full, a peer gives way with its newest message not yet handed on for checking, provided it
// holds more than the arriving peer does (in the measure that is short) and, with scoring, stands
// no better than the arriving peer by its score; of those, the one holding the most. A message
// handed on for checking keeps its place until its verdict, and newcomers cannot push out a
// settled peer's block, whatever their number or their PeerIds. When no peer may give way, the
// arriving message and the rest of its RPC are dropped, as past a share. Once a peer is
// graylisted, its waiting messages are dropped. Dropped waiting messages are forgotten by the
// seen cache, so a copy from another peer can still come; every drop is counted
// (waiting_drops()). Of a peer's IWANT promises, those that its dropped messages answer are kept
// (the ids of the dropped part are computed for that, and only for a peer owing us one); the
// others are broken when their time comes, as for any peer.
//
// With keep_deliveries(), the messages that wait for their verdict wait in per-peer queues as
// well until the application takes them (take_delivery), one peer after another: one peer's
// backlog never stands before another peer's message.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/proto/rpc.pb.h"
#include "libp2p/src/gossipsub/caches.hpp"
#include "libp2p/src/gossipsub/config.hpp"
#include "libp2p/src/gossipsub/out_rpc.hpp"
#include "libp2p/src/gossipsub/rpc_counts.hpp"
#include "libp2p/src/keys.hpp"
#include "libp2p/src/peer_id.hpp"
#include "libp2p/src/gossipsub/score.hpp"

namespace libp2p::gossipsub {

// A received message waiting for the application's verdict.
struct Delivery {
    MessageId message_id;
    PeerId propagation_source;
    std::string topic;
    pelun::Bytes data;
    PeerId author;
    std::uint64_t seqno = 0;
};

class RouterSink {
public:
    virtual ~RouterSink() = default;
    // Queues one RPC (already within the transmit size) to a peer; false when the peer's send
    // queue is full and the RPC was dropped. The router sends OutRpc; a sink that keeps no shared
    // queues takes each as one plain RPC.
    virtual bool send(const PeerId& peer, const OutRpc& rpc) { return send(peer, rpc.materialise()); }
    virtual bool send(const PeerId& peer, pb::RPC rpc) = 0;
    // Queues what a peer's own control asks of us: our IWANT for its IHAVE, the messages it asks for
    // by IWANT, a PRUNE for its GRAFT. It is charged to that peer alone: a sink that makes room in
    // shared queues drops it (false) rather than make room for it at another peer's cost.
    virtual bool send_reply(const PeerId& peer, const OutRpc& rpc) { return send(peer, rpc); }
    // A new message awaits validation (report_validation).
    virtual void deliver(const Delivery& d) = 0;
    // With Router::keep_deliveries: a message waits in a peer's queue (take_delivery has one).
    virtual void delivery_waiting() {}
    // Peer exchange: a peer worth dialling, with its signed peer record when one was offered.
    virtual void connect(const PeerId& /*peer*/, const pelun::Bytes& /*signed_record*/) {}
};

enum class PublishOutcome {
    Published,
    Duplicate,      // the message id is in the duplicate cache
    NoPeers,        // no peer to send to
    AllQueuesFull,  // every chosen peer's send queue was full
    TooLarge,       // the encoded RPC would exceed the transmit size
};
const char* to_string(PublishOutcome o);

enum class ValidationResult { Accept, Ignore, Reject };

class Router {
public:
    using Clock = std::function<Millis()>;
    // Topics a peer may claim at once, followed or not.
    static constexpr std::size_t kMaxPeerTopics = 64;
    // Entries of each kind in one RPC's control part. A peer grafts, prunes, advertises (IHAVE)
    // or asks (IWANT) about at most the topics it may claim: our router and js-libp2p's send one
    // GRAFT, PRUNE or IHAVE per topic in an RPC, and one IWANT entry per IHAVE RPC they answer.
    static constexpr std::size_t kMaxGraftEntries = kMaxPeerTopics;
    static constexpr std::size_t kMaxPruneEntries = kMaxPeerTopics;
    static constexpr std::size_t kMaxIhaveEntries = kMaxPeerTopics;
    static constexpr std::size_t kMaxIwantEntries = kMaxPeerTopics;
    // Message ids, capped by config().max_ihave_length (5000): in one IHAVE entry, because that is
    // what we, and the usual gossipsub implementations, advertise per topic and heartbeat at most;
    // in all IWANT entries of one RPC together, because an honest peer asks for at most that many
    // per heartbeat, in its answer to one IHAVE RPC.
    //
    // Entries no topic bounds: each becomes an object when the RPC is parsed, and an empty one
    // takes two bytes, so a 4 MiB RPC of them would be two million objects (100 to 160 MiB).
    // Subscriptions: 64 for each topic a peer may claim; an honest peer lists a topic once per
    // RPC. Peers offered in all PRUNEs together: 64 for each PRUNE entry, where the usual
    // implementations offer 16. Messages: one for each 64 bytes of config().max_transmit_size, as
    // every message we accept is signed and no signature is shorter (Ed25519's is 64 bytes).
    static constexpr std::size_t kMaxSubscriptionEntries = 64 * kMaxPeerTopics;
    static constexpr std::size_t kMaxPeerExchangeEntries = 64 * kMaxPruneEntries;
    static constexpr std::size_t kSmallestSignature = 64;

    // What the messages waiting for their verdict may hold: one peer's share and the total of all
    // peers (see the top of the file), in messages and in bytes.
    //
    // A share of 1,024 messages: each is a signature verified, about 50 us, so an RPC packed with
    // small messages costs at most about 0.05 s of verifying before its peer's verdicts come back,
    // where 25,000 of them cost seconds. An honest peer's waiting messages are those the node has
    // not judged yet: a burst of a forwarder (a slot's block, attestations and transactions) and
    // the answer to an IWANT of ours, which in practice carries the few windows of messages an
    // IHAVE advertises, far below 1,024. Its 6 MiB hold one message of the largest size we send
    // (the transmit size, 4 MiB) with 2 MiB of smaller ones beside it.
    //
    // A total of 8,192 messages, twice the events the node's engine queue takes (4,096: the rest
    // are shed there and would only wait for their expiry), and 16 MiB: three of the largest
    // messages from different peers at once and 4 MiB of small ones. Memory: what a waiting message
    // holds is counted in full (kEntryBytes covers its id, signature, author and the records that
    // find it), so the total is what waiting messages hold; a message is handed on for checking one
    // at a time (take_delivery), so no second copy of the waiting ones is held.
    static constexpr std::size_t kEntryBytes = 512;
    struct WaitLimits {
        std::size_t share_messages = 1024;
        std::size_t share_bytes = 6u << 20;
        std::size_t total_messages = 8192;
        std::size_t total_bytes = 16u << 20;
    };
    // What waiting messages hold: of one peer, or of all.
    struct Held {
        std::size_t messages = 0;
        std::size_t bytes = 0;
    };
    // Messages dropped for the rules above.
    struct WaitDrops {
        std::uint64_t past_share = 0;   // of an RPC, past its peer's share or the total: not hashed, not verified
        std::uint64_t evicted = 0;      // waiting, dropped to make room in the total
        std::uint64_t graylisted = 0;   // waiting, of a peer that was graylisted
    };

    // `first_seqno` is the sequence number of our first published message.
    Router(GossipsubConfig config, Ed25519Keypair key, RouterSink& sink, Clock clock, std::uint64_t rng_seed,
           std::uint64_t first_seqno);

    // Installs peer scoring; the error text when the parameters are refused or scoring is already
    // installed (the router then runs on without scoring).
    std::optional<std::string> install_scoring(PeerScoreParams params, PeerScoreThresholds thresholds);

    // A peer speaking one of our protocols connected (outbound: we dialled it).
    void add_peer(const PeerId& peer, Protocol protocol, bool outbound, std::optional<std::string> ip = std::nullopt);
    void remove_peer(const PeerId& peer);

    // One length-delimited RPC read from a peer's inbound stream; false when it was refused
    // (larger than the transmit size, not a decodable RPC, or over the control caps, which is
    // found on its encoding before it is parsed).
    bool handle_frame(const PeerId& peer, pelun::ByteView frame);
    // An RPC already parsed; refused, as by handle_frame, when over the control caps.
    void handle_rpc(const PeerId& peer, pb::RPC rpc);

    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);

    PublishOutcome publish(const std::string& topic, pelun::Bytes data, MessageId* id_out = nullptr);

    // The application's verdict on a delivered message; false when the message is no longer held
    // (then nothing happens: no forwarding, no score).
    bool report_validation(const MessageId& id, const PeerId& source, ValidationResult result);

    void heartbeat();

    // From now on, new messages waiting for their verdict are kept in per-peer queues instead of
    // going to the sink's deliver(); the sink hears delivery_waiting() as they come.
    void keep_deliveries() { keep_deliveries_ = true; }
    // The next kept message, from the next peer in turn that has one (each peer's in the order they
    // came); none when no message waits to be taken. A graylisted peer's turn drops its messages.
    std::optional<Delivery> take_delivery();
    // Smaller limits than the defaults (tests).
    void set_wait_limits(const WaitLimits& limits) { limits_ = limits; }
    const WaitLimits& wait_limits() const { return limits_; }

    // Inspection.
    const PeerId& local_peer_id() const { return local_id_; }
    double score(const PeerId& peer) const { return score_ ? score_->score(peer) : 0.0; }
    bool scoring_enabled() const { return score_.has_value(); }
    std::set<PeerId> mesh_peers(const std::string& topic) const;
    std::set<PeerId> fanout_peers(const std::string& topic) const;
    bool in_backoff(const std::string& topic, const PeerId& peer) const;
    bool is_seen(const MessageId& id) const { return seen_.contains(id); }
    bool is_pending(const MessageId& id) const { return pending_.count(id) != 0; }
    bool has_cached(const MessageId& id) const { return mcache_.get(id) != nullptr; }
    // Topics for which at least one peer's subscription is stored.
    std::size_t known_topics() const { return topic_peers_.size(); }
    std::uint64_t next_seqno() const { return next_seqno_; }
    const std::set<std::string>& subscriptions() const { return subscriptions_; }
    const GossipsubConfig& config() const { return cfg_; }
    PeerScore* peer_score() { return score_ ? &*score_ : nullptr; }
    Held held(const PeerId& peer) const;
    const Held& held() const { return held_total_; }
    const WaitDrops& waiting_drops() const { return wait_drops_; }

private:
    struct PeerState {
        Protocol protocol;
        bool outbound;
        std::set<std::string> topics;             // followed topics the peer is subscribed to
        std::set<std::uint64_t> other_topics;     // keyed hashes of the others it claims
    };
    struct Pending {
        pb::Message msg;
        PeerId source;
        std::uint64_t tick;          // heartbeats done when it arrived
        std::set<PeerId> also_from;  // peers that sent copies while it waited
        std::uint64_t arrival = 0;   // its place among all held messages
        std::size_t weight = 0;      // what it counts in bytes for its source
    };
    // The messages of one source that wait for their verdict.
    struct Waiting {
        Held held;
        std::map<std::uint64_t, MessageId> by_arrival;
        std::uint64_t taken_below = 0;  // kept deliveries: the arrivals below it were taken
        bool in_turn = false;           // in turns_
    };
    // What handle_message did with a message.
    enum class Handled { Next, BadSignature, NoRoom };

    Millis now() const { return clock_(); }
    bool graylisted(const PeerId& p) const { return score(p) < thresholds_.graylist_threshold; }
    bool follows(const std::string& topic) const {
        return subscriptions_.count(topic) != 0 || cfg_.followed_topics.count(topic) != 0;
    }
    std::uint64_t topic_hash(const std::string& topic) const;
    void forget_subscription(const PeerId& peer, const std::string& topic);

    bool within_caps(const RpcCounts& n) const;
    // False when the counts are over the caps: the RPC is refused and its peer, when connected
    // and not graylisted, gets one behaviour penalty.
    bool admit(const PeerId& peer, const RpcCounts& n);
    void process_rpc(const PeerId& peer, pb::RPC rpc);  // an admitted RPC
    void handle_subscriptions(const PeerId& peer, const pb::RPC& rpc);
    // The peer's messages from `from` on were dropped past its share: the promises of its own that
    // they answer are kept (by each one's id, computed without a signature check; another peer's
    // promise of the same id still waits for its own delivery, as the message was not verified).
    // Its other promises stand. Nothing is hashed for a peer that owes us nothing.
    void settle_dropped_answers(const PeerId& peer, const google::protobuf::RepeatedPtrField<pb::Message>& messages,
                                int from);
    // Takes the message over when it waits for validation.
    Handled handle_message(const PeerId& peer, pb::Message& msg);
    // Makes room in the total for a message of `weight` from `peer` by dropping the newest waiting
    // messages, not yet handed on, of the peers that may give way to it (see the top of the file),
    // the one holding the most first; false when no peer may.
    bool make_room(const PeerId& peer, std::size_t weight);
    // Takes the held message out of pending_ and its source's share; `forget` also drops it from
    // the seen cache, so a copy can still come.
    void drop_pending(std::map<MessageId, Pending>::iterator it, bool forget);
    // Takes the message out of its source's share and the total.
    void unhold(const Pending& p);
    // Drops the waiting messages of the peer when it is graylisted.
    void drop_if_graylisted(const PeerId& peer);
    Delivery delivery_of(const MessageId& id, const Pending& p) const;
    // Puts an IWANT in `reply`; the id whose delivery it will hold the peer to, when it does.
    std::optional<MessageId> handle_ihave(const PeerId& peer, const pb::ControlMessage& c, pb::ControlMessage& reply);
    void handle_iwant(const PeerId& peer, const pb::ControlMessage& c, OutRpc& reply);
    void handle_graft(const PeerId& peer, const pb::ControlMessage& c, pb::ControlMessage& reply);
    void handle_prune(const PeerId& peer, const pb::ControlMessage& c);

    // `p`'s message, accepted and encoded as `wire`, to the topic's mesh.
    void forward(const Pending& p, const SharedMessage& wire);
    void add_backoff(const std::string& topic, const PeerId& peer, Millis duration);
    bool backoff_blocks_graft(const std::string& topic, const PeerId& peer) const;
    pb::ControlPrune make_prune(const PeerId& peer, const std::string& topic, Millis backoff);
    void graft_peer(const std::string& topic, const PeerId& peer);
    void prune_peer(const std::string& topic, const PeerId& peer, Millis backoff);
    void emit_gossip(const std::string& topic, const std::set<PeerId>& exclude);
    void heartbeat_mesh(const std::string& topic, std::set<PeerId>& mesh, bool opportunistic);
    void heartbeat_fanout();
    void apply_iwant_penalties();

    pb::ControlMessage& out_control(const PeerId& peer);
    bool send_rpc(const PeerId& peer, const OutRpc& rpc);  // splits; true when any piece was queued
    bool send_rpc(const PeerId& peer, const pb::RPC& rpc);  // subscriptions and control only
    // A reply to the peer's control (RouterSink::send_reply), split as send_rpc splits; true when
    // every piece was queued.
    bool send_reply(const PeerId& peer, const OutRpc& rpc);
    // Queues `rpc` through `send`, split to the transmit size when larger: the pieces queued and
    // the pieces there were.
    std::pair<std::size_t, std::size_t> send_split(const OutRpc& rpc,
                                                   const std::function<bool(const OutRpc&)>& send) const;
    void flush_control();

    template <class T>
    void shuffle(std::vector<T>& v) {
        std::shuffle(v.begin(), v.end(), rng_);
    }

    GossipsubConfig cfg_;
    Ed25519Keypair key_;
    PeerId local_id_;
    RouterSink& sink_;
    Clock clock_;
    std::mt19937_64 rng_;
    std::uint64_t next_seqno_;
    std::array<std::uint8_t, 16> topic_key_;  // keys topic_hash

    std::optional<PeerScore> score_;
    PeerScoreThresholds thresholds_{};

    std::map<PeerId, PeerState> peers_;
    std::map<std::string, std::set<PeerId>> topic_peers_;
    std::set<std::string> subscriptions_;
    std::map<std::string, std::set<PeerId>> mesh_;
    std::map<std::string, std::set<PeerId>> fanout_;
    std::map<std::string, Millis> fanout_last_pub_;
    std::map<std::string, std::map<PeerId, Millis>> backoff_;

    SeenCache seen_;
    MessageCache mcache_;
    std::map<MessageId, Pending> pending_;
    WaitLimits limits_;
    std::map<PeerId, Waiting> waiting_;  // by source, while it has messages waiting (or a turn)
    Held held_total_;
    std::uint64_t arrivals_ = 0;
    bool keep_deliveries_ = false;
    std::deque<PeerId> turns_;  // peers with kept messages to take, in turn
    WaitDrops wait_drops_;

    std::map<PeerId, std::size_t> ihaves_received_;  // per heartbeat
    std::map<PeerId, std::size_t> ids_asked_;        // per heartbeat
    std::map<MessageId, std::map<PeerId, Millis>> promises_;  // IWANT answers we wait for
    std::uint64_t heartbeat_ticks_ = 0;

    std::map<PeerId, pb::ControlMessage> out_control_;  // control queued until the next flush
};

}  // namespace libp2p::gossipsub
