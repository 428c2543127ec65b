/*
 * Runs a gossipsub router: it tracks peers, their subscriptions, the mesh and fanout sets and the
 * backoffs, and it sends everything through a RouterSink. An incoming frame is size-checked,
 * counted against entry caps and parsed. Its subscriptions are handled first, then its messages
 * and then its IHAVE/IWANT/GRAFT/PRUNE control. Messages are deduplicated by the seen cache and
 * signature-checked, then held in pending_ until report_validation gives a verdict; holdings are
 * capped per peer and in total, and make_room evicts from the largest holder. Control built along
 * the way collects in out_control_ until flush_control sends it. heartbeat maintains meshes,
 * fanout, gossip, backoffs, IWANT promises and the caches.
 */
#include "libp2p/src/gossipsub/router.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "libp2p/src/gossipsub/rpc_split.hpp"
#include "libp2p/src/gossipsub/signing.hpp"

namespace libp2p::gossipsub {

namespace {

std::string as_string(const pelun::Bytes& b) { return std::string(b.begin(), b.end()); }
pelun::Bytes as_bytes(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return pelun::Bytes(p, p + s.size());
}

// Reads the seqno big-endian; only the last 8 bytes survive the shifts. For example, bytes 01 02
// give 258.
std::uint64_t seqno_value(const std::string& s) {
    std::uint64_t v = 0;
    for (unsigned char c : s) v = (v << 8) | c;
    return v;
}

// A peer-supplied backoff is capped so that adding it to the clock cannot overflow.
constexpr std::uint64_t kMaxBackoffSeconds = 24 * 3600;

}  // namespace

const char* to_string(PublishOutcome o) {
    switch (o) {
        case PublishOutcome::Published: return "published";
        case PublishOutcome::Duplicate: return "duplicate";
        case PublishOutcome::NoPeers: return "insufficient peers";
        case PublishOutcome::AllQueuesFull: return "all queues full";
        case PublishOutcome::TooLarge: return "message too large";
    }
    return "?";
}

Router::Router(GossipsubConfig config, Ed25519Keypair key, RouterSink& sink, Clock clock, std::uint64_t rng_seed,
               std::uint64_t first_seqno)
    : cfg_(std::move(config)),
      key_(std::move(key)),
      local_id_(PeerId::from_public_key(key_.public_key())),
      sink_(sink),
      clock_(std::move(clock)),
      rng_(rng_seed),
      next_seqno_(first_seqno),
      seen_(cfg_.seen_ttl),
      mcache_(cfg_.history_length, cfg_.history_gossip) {
    // The key is drawn apart from rng_, whose sequence the router's other choices follow.
    std::mt19937_64 g(rng_seed ^ 0x6a09e667f3bcc909ull);
    // Each 64-bit draw fills eight key bytes, low byte first.
    for (std::size_t i = 0; i < topic_key_.size(); i += 8) {
        const std::uint64_t v = g();
        for (std::size_t j = 0; j < 8; ++j) topic_key_[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
}

// Hashes the topic name with libsodium's keyed short hash and reads the 8 bytes big-endian.
// Because the key is per router, the values for topics we don't follow differ between routers.
std::uint64_t Router::topic_hash(const std::string& topic) const {
    static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
    std::uint8_t h[crypto_shorthash_BYTES];
    crypto_shorthash(h, reinterpret_cast<const unsigned char*>(topic.data()), topic.size(), topic_key_.data());
    std::uint64_t v = 0;
    for (std::uint8_t b : h) v = (v << 8) | b;
    return v;
}

// Scoring can be installed only once. Params and thresholds are validated before anything is
// stored, so an error leaves the router unchanged. An empty result means scoring is installed.
std::optional<std::string> Router::install_scoring(PeerScoreParams params, PeerScoreThresholds thresholds) {
    if (score_) return std::string("peer scoring already installed");
    if (auto e = validate(params)) return e;
    if (auto e = validate(thresholds)) return e;
    score_.emplace(std::move(params), clock_);
    thresholds_ = thresholds;
    return std::nullopt;
}

// ---- peers ----

void Router::add_peer(const PeerId& peer, Protocol protocol, bool outbound, std::optional<std::string> ip) {
    // A repeated add keeps the peer's topics and takes the new protocol. A peer stays outbound
    // once any of its connections was outbound.
    auto [it, fresh] = peers_.try_emplace(peer, PeerState{protocol, outbound, {}, {}});
    if (!fresh) {
        it->second.protocol = protocol;
        it->second.outbound = it->second.outbound || outbound;
    }
    if (score_) score_->add_peer(peer, std::move(ip));
    // Only a new peer is sent our subscriptions, all in one RPC.
    if (fresh && !subscriptions_.empty()) {
        pb::RPC hello;
        for (const auto& t : subscriptions_) {
            auto* s = hello.add_subscriptions();
            s->set_subscribe(true);
            s->set_topicid(t);
        }
        send_rpc(peer, hello);
    }
}

// Removes the peer from each index keyed by it, and erases a topic's subscriber set once it
// becomes empty.
void Router::remove_peer(const PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    for (const auto& t : it->second.topics) {
        auto tp = topic_peers_.find(t);
        if (tp != topic_peers_.end() && tp->second.erase(peer) && tp->second.empty()) topic_peers_.erase(tp);
    }
    for (auto& [t, m] : mesh_) m.erase(peer);
    for (auto& [t, f] : fanout_) f.erase(peer);
    for (auto& [id, ps] : promises_) ps.erase(peer);
    out_control_.erase(peer);
    peers_.erase(it);
    if (score_) score_->remove_peer(peer);
}

// Returns a copy; an unknown topic gives an empty set.
std::set<PeerId> Router::mesh_peers(const std::string& topic) const {
    auto it = mesh_.find(topic);
    return it == mesh_.end() ? std::set<PeerId>{} : it->second;
}

std::set<PeerId> Router::fanout_peers(const std::string& topic) const {
    auto it = fanout_.find(topic);
    return it == fanout_.end() ? std::set<PeerId>{} : it->second;
}

// ---- sending ----

pb::ControlMessage& Router::out_control(const PeerId& peer) { return out_control_[peer]; }

// Returns the pieces queued and the pieces tried. An RPC over max_transmit_size is cut by
// split_rpc, and each piece is offered on its own.
std::pair<std::size_t, std::size_t> Router::send_split(const OutRpc& rpc,
                                                       const std::function<bool(const OutRpc&)>& send) const {
    if (rpc.byte_size() <= cfg_.max_transmit_size) return {send(rpc) ? 1 : 0, 1};  // no split: no copies
    std::size_t queued = 0, pieces = 0;
    for (const auto& piece : split_rpc(rpc, cfg_.max_transmit_size)) {
        ++pieces;
        if (send(piece)) ++queued;
    }
    return {queued, pieces};
}

bool Router::send_rpc(const PeerId& peer, const OutRpc& rpc) {
    // Counts as sent when at least one piece was queued.
    return send_split(rpc, [&](const OutRpc& r) { return sink_.send(peer, r); }).first > 0;
}

bool Router::send_reply(const PeerId& peer, const OutRpc& rpc) {
    const auto [queued, pieces] = send_split(rpc, [&](const OutRpc& r) { return sink_.send_reply(peer, r); });
    // Succeeds only when every piece was queued. The caller tracks an IWANT promise only in that
    // case.
    return pieces > 0 && queued == pieces;
}

bool Router::send_rpc(const PeerId& peer, const pb::RPC& rpc) {
    OutRpc out;
    out.rest = rpc;
    return send_rpc(peer, out);
}

void Router::flush_control() {
    // A moved-from map is only in a valid but unspecified state, hence the clear().
    auto pending = std::move(out_control_);
    out_control_.clear();
    for (auto& [peer, control] : pending) {
        // Skips peers removed since their control was queued, and control that encodes to nothing.
        if (peers_.count(peer) == 0) continue;
        if (control.ByteSizeLong() == 0) continue;
        pb::RPC rpc;
        *rpc.mutable_control() = std::move(control);
        send_rpc(peer, rpc);
    }
}

// ---- receiving ----

bool Router::handle_frame(const PeerId& peer, pelun::ByteView frame) {
    // Checks in order of cost: the size, then the entry counts read from the raw bytes, then the
    // parse. Returns false when the frame is refused or cannot be parsed.
    if (frame.size() > cfg_.max_transmit_size) return false;
    // Counted on the encoding, so that a flood of entries is refused before it becomes objects.
    const std::optional<RpcCounts> counts = scan_rpc(frame);
    if (!counts || !admit(peer, *counts)) return false;
    pb::RPC rpc;
    if (!rpc.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return false;
    process_rpc(peer, std::move(rpc));
    return true;
}

void Router::handle_rpc(const PeerId& peer, pb::RPC rpc) {
    // An RPC that is already parsed goes through the same caps, counted on its objects.
    if (admit(peer, count_rpc(rpc))) process_rpc(peer, std::move(rpc));
}

// The publish cap assumes each message is at least kSmallestSignature bytes long, so a frame of
// max_transmit_size bytes can hold no more messages than that quotient.
bool Router::within_caps(const RpcCounts& n) const {
    return n.graft <= kMaxGraftEntries && n.prune <= kMaxPruneEntries && n.ihave <= kMaxIhaveEntries &&
           n.iwant <= kMaxIwantEntries && n.ihave_ids_max <= cfg_.max_ihave_length &&
           n.iwant_ids <= cfg_.max_ihave_length && n.subscriptions <= kMaxSubscriptionEntries &&
           n.px_peers <= kMaxPeerExchangeEntries && n.publish <= cfg_.max_transmit_size / kSmallestSignature;
}

bool Router::admit(const PeerId& peer, const RpcCounts& n) {
    if (within_caps(n)) return true;
    // An over-cap RPC costs one penalty, but only for a known peer that is not already graylisted.
    if (score_ && peers_.count(peer) != 0 && !graylisted(peer)) score_->add_penalty(peer, 1);
    return false;
}

// Handles one RPC in a fixed order: subscriptions first, so that messages in newly announced
// topics are judged with them, then messages, then control. Control produced on the way is flushed
// at the end.
void Router::process_rpc(const PeerId& peer, pb::RPC rpc) {
    if (peers_.count(peer) == 0) return;
    if (graylisted(peer)) {  // every RPC of a graylisted peer is ignored
        drop_if_graylisted(peer);
        return;
    }

    handle_subscriptions(peer, rpc);
    auto& messages = *rpc.mutable_publish();
    // Stops at the first message that is not Next.
    for (int i = 0; i < messages.size(); ++i) {
        const Handled h = handle_message(peer, messages[i]);
        if (h == Handled::Next) continue;
        // The rest are dropped unverified: after a wrongly signed one, or past the peer's share.
        if (h == Handled::NoRoom) {
            // Counts this message and every one after it. For example, 5 messages with NoRoom at i
            // = 2 add 3.
            wait_drops_.past_share += static_cast<std::uint64_t>(messages.size() - i);
            // Clears the IWANT promises that the dropped messages would have kept, so the peer is
            // not also charged for breaking them.
            settle_dropped_answers(peer, messages, i);
        }
        break;
    }
    // Its penalty counts at once: the rest of the RPC is judged by the score it left.
    if (graylisted(peer)) {
        drop_if_graylisted(peer);
        flush_control();
        return;
    }

    // IWANT answers go in `reply` as shared messages. New IWANTs and refusal PRUNEs go in
    // reply_control, and both travel in one reply.
    if (rpc.has_control()) {
        const pb::ControlMessage& c = rpc.control();
        OutRpc reply;
        pb::ControlMessage reply_control;
        const std::optional<MessageId> promise = handle_ihave(peer, c, reply_control);
        handle_iwant(peer, c, reply);
        handle_graft(peer, c, reply_control);
        handle_prune(peer, c);
        if (reply_control.ByteSizeLong() > 0) *reply.rest.mutable_control() = std::move(reply_control);
        // Only an IWANT that the peer is sent can be broken: its promise is tracked once queued.
        if (!reply.empty() && send_reply(peer, reply) && promise)
            promises_[*promise].try_emplace(peer, now() + cfg_.iwant_followup_time);
    }
    flush_control();
}

void Router::settle_dropped_answers(const PeerId& peer,
                                    const google::protobuf::RepeatedPtrField<pb::Message>& messages, int from) {
    // Counts the promises this peer holds, so the scan can stop once all of them are cleared.
    std::size_t owed = 0;
    for (const auto& [id, peers] : promises_) owed += peers.count(peer);
    for (int j = from; j < messages.size() && owed > 0; ++j) {
        const pb::Message& m = messages[j];
        // Our IWANTs are only sent for topics we are in, so messages of other topics cannot settle
        // one.
        if (!m.has_topic() || subscriptions_.count(m.topic()) == 0) continue;  // cannot answer an IWANT of ours
        auto it = promises_.find(cfg_.message_id_fn(m));
        if (it == promises_.end() || it->second.erase(peer) == 0) continue;
        if (it->second.empty()) promises_.erase(it);
        --owed;
    }
}

// A followed topic is stored by name, in the peer's topics and in topic_peers_. Any other topic is
// stored only as its hash in other_topics. Both kinds share the kMaxPeerTopics cap, and
// unsubscribing from an unknown topic changes nothing.
void Router::handle_subscriptions(const PeerId& peer, const pb::RPC& rpc) {
    PeerState& ps = peers_.at(peer);
    for (const auto& s : rpc.subscriptions()) {
        if (!s.has_topicid()) continue;
        const std::string& t = s.topicid();
        const bool followed = follows(t);
        if (!s.subscribe()) {
            if (followed) forget_subscription(peer, t);
            else ps.other_topics.erase(topic_hash(t));
            continue;
        }
        // The hash is only needed for topics we don't follow.
        const std::uint64_t h = followed ? 0 : topic_hash(t);
        const bool known = followed ? ps.topics.count(t) != 0 : ps.other_topics.count(h) != 0;
        if (!known && ps.topics.size() + ps.other_topics.size() >= kMaxPeerTopics) {
            // Over the cap: the rest of the RPC's subscriptions are not looked at.
            if (score_) score_->add_penalty(peer, 1);
            return;
        }
        if (!followed) {
            ps.other_topics.insert(h);
        } else if (ps.topics.insert(t).second) {
            topic_peers_[t].insert(peer);
        }
    }
}

void Router::forget_subscription(const PeerId& peer, const std::string& topic) {
    auto p = peers_.find(peer);
    if (p != peers_.end()) p->second.topics.erase(topic);
    auto tp = topic_peers_.find(topic);
    if (tp != topic_peers_.end() && tp->second.erase(peer) && tp->second.empty()) topic_peers_.erase(tp);
    auto m = mesh_.find(topic);
    if (m != mesh_.end() && m->second.erase(peer) && score_) score_->prune(peer, topic);
    auto f = fanout_.find(topic);
    if (f != fanout_.end()) f->second.erase(peer);
}

// Checks a message in order: topic, the peer's share, id, seen cache, signature, room, then
// marking it seen. Next lets the caller go on to the next message. NoRoom and BadSignature stop
// the rest of the RPC.
Router::Handled Router::handle_message(const PeerId& peer, pb::Message& msg) {
    if (!msg.has_topic()) return Handled::Next;
    const std::string& topic = msg.topic();
    if (subscriptions_.count(topic) == 0) return Handled::Next;  // not ours
    // Past its share, a message is neither hashed nor verified.
    const std::size_t weight = msg.ByteSizeLong() + kEntryBytes;
    const Held mine = held(peer);
    if (mine.messages + 1 > limits_.share_messages || mine.bytes + weight > limits_.share_bytes)
        return Handled::NoRoom;
    MessageId id = cfg_.message_id_fn(msg);

    // A duplicate clears any promise for its id, since it was delivered. While the first copy is
    // still pending, the peer is recorded in also_from, so it shares the verdict's credit or
    // blame.
    if (seen_.contains(id)) {
        promises_.erase(id);
        auto p = pending_.find(id);
        if (p != pending_.end() && p->second.source != peer) p->second.also_from.insert(peer);
        return Handled::Next;
    }
    if (verify_strict(msg) != SignatureCheck::Ok) {
        // Refused before the application sees it, and counted as an invalid delivery. The id is
        // not marked seen, so a correctly signed copy can still arrive.
        if (score_) score_->invalid_delivery(peer, topic);
        return Handled::BadSignature;
    }
    auto author = PeerId::from_bytes(pelun::view(msg.from()));  // valid: the signature checked it
    // Our own message, or one with no author id, is marked seen but never held or delivered.
    const bool own = !author || *author == local_id_;  // our own message coming back
    if (!own && !make_room(peer, weight)) return Handled::NoRoom;  // not marked seen: a copy may come
    seen_.add(id, now());
    promises_.erase(id);
    if (own) return Handled::Next;

    // Arrival numbers only grow, so each peer's by_arrival is ordered oldest first.
    const std::uint64_t arrival = ++arrivals_;
    auto [it, fresh] = pending_.try_emplace(id, Pending{std::move(msg), peer, heartbeat_ticks_, {}, arrival, weight});
    if (!fresh) return Handled::Next;  // cannot be: an id waits only while it is seen
    Waiting& w = waiting_[peer];
    w.held.messages += 1;
    w.held.bytes += weight;
    w.by_arrival.emplace(arrival, id);
    held_total_.messages += 1;
    held_total_.bytes += weight;
    // When deliveries are kept, the peer joins the round-robin in turns_ once, and the sink is
    // told to call take_delivery. Otherwise the message is handed on at once.
    if (keep_deliveries_) {
        if (!w.in_turn) {
            w.in_turn = true;
            turns_.push_back(peer);
        }
        sink_.delivery_waiting();
        return Handled::Next;
    }
    // Marks the message as handed on, so make_room will not evict it while it is being checked.
    w.taken_below = arrival + 1;
    sink_.deliver(delivery_of(id, it->second));  // may judge it at once: nothing of it is used after
    return Handled::Next;
}

Delivery Router::delivery_of(const MessageId& id, const Pending& p) const {
    Delivery d;
    d.message_id = id;
    d.propagation_source = p.source;
    d.topic = p.msg.topic();
    d.data = as_bytes(p.msg.data());
    // Dereferences the author unchecked; own and author-less messages are never held.
    d.author = *PeerId::from_bytes(pelun::view(p.msg.from()));  // held only when it is one
    d.seqno = seqno_value(p.msg.seqno());
    return d;
}

Router::Held Router::held(const PeerId& peer) const {
    auto it = waiting_.find(peer);
    return it == waiting_.end() ? Held{} : it->second.held;
}

// Evicts held messages until the new one fits under both total limits. It returns false when no
// holder may give way, and then the caller drops the new message.
bool Router::make_room(const PeerId& peer, std::size_t weight) {
    // Whether a holder stands no better than the arriving peer, asked of each holder at most once a
    // call: scores do not change while room is made.
    std::optional<double> arriving_score;
    std::map<PeerId, bool> may_give_way;
    auto stands_no_better = [&](const PeerId& holder) {
        if (!score_) return true;
        auto [it, fresh] = may_give_way.try_emplace(holder, false);
        if (fresh) {
            if (!arriving_score) arriving_score = score(peer);
            it->second = score(holder) <= *arriving_score;
        }
        return it->second;
    };
    for (;;) {
        // For example, total_bytes 1000, 900 held and weight 200 make bytes short, so holdings are
        // measured in bytes on this round.
        const bool bytes_short = held_total_.bytes + weight > limits_.total_bytes;
        const bool count_short = held_total_.messages + 1 > limits_.total_messages;
        if (!bytes_short && !count_short) return true;
        auto measure = [&](const Held& h) { return bytes_short ? h.bytes : h.messages; };
        // Only a peer holding more than the arriving peer holds now gives way: a peer that holds
        // little gets its message in (a large block among many peers' smaller holdings included),
        // and the one holding the most pays for it. It gives way with a message not yet handed on
        // for checking (a message being checked keeps its place until its verdict), and only to a
        // peer that stands at least as well as it does by its score: newcomers cannot push out a
        // settled peer's block. Of equal holders, the one whose newest such message came last.
        const std::size_t arriving = measure(held(peer));
        std::map<PeerId, Waiting>::iterator most = waiting_.end();
        std::size_t most_measure = 0;
        std::uint64_t most_newest = 0;
        for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
            const Waiting& ws = w->second;
            if (w->first == peer || ws.by_arrival.empty()) continue;
            const std::uint64_t newest = ws.by_arrival.rbegin()->first;
            // taken_below is one past the newest message handed on. A newest arrival below it
            // means nothing of this holder can be evicted.
            if (newest < ws.taken_below) continue;  // all of it is being checked
            const std::size_t m = measure(ws.held);
            if (m <= arriving) continue;
            // Skips holders that hold less than the best found so far, or that hold the same but
            // whose newest message is older.
            if (most != waiting_.end() && (m < most_measure || (m == most_measure && newest < most_newest))) continue;
            if (!stands_no_better(w->first)) continue;
            most = w;
            most_measure = m;
            most_newest = newest;
        }
        if (most == waiting_.end()) return false;
        // Evicts the chosen holder's newest message and forgets its id, so another copy may still
        // be accepted.
        drop_pending(pending_.find(most->second.by_arrival.rbegin()->second), true);
        ++wait_drops_.evicted;
    }
}

// With forget set, the id leaves the seen cache and a later copy can be accepted. Without it,
// duplicates stay refused.
void Router::drop_pending(std::map<MessageId, Pending>::iterator it, bool forget) {
    unhold(it->second);
    if (forget) seen_.erase(it->first);
    pending_.erase(it);
}

// An entry still in turns_ is kept even when empty; take_delivery erases it on its turn.
void Router::unhold(const Pending& p) {
    auto w = waiting_.find(p.source);
    if (w != waiting_.end()) {
        w->second.held.messages -= 1;
        w->second.held.bytes -= p.weight;
        w->second.by_arrival.erase(p.arrival);
        if (w->second.by_arrival.empty() && !w->second.in_turn) waiting_.erase(w);
    }
    held_total_.messages -= 1;
    held_total_.bytes -= p.weight;
}

// Collects the ids first, because drop_pending erases from by_arrival and may erase the waiting_
// entry itself.
void Router::drop_if_graylisted(const PeerId& peer) {
    if (!graylisted(peer)) return;
    auto w = waiting_.find(peer);
    if (w == waiting_.end()) return;
    std::vector<MessageId> ids;
    for (const auto& [arrival, id] : w->second.by_arrival) ids.push_back(id);
    for (const auto& id : ids) {
        drop_pending(pending_.find(id), true);
        ++wait_drops_.graylisted;
    }
}

// Serves one message per peer per turn, in arrival order, so one busy peer cannot crowd out the
// rest. Returns empty when no message is waiting.
std::optional<Delivery> Router::take_delivery() {
    while (!turns_.empty()) {
        const PeerId peer = turns_.front();
        turns_.pop_front();
        auto w = waiting_.find(peer);
        if (w == waiting_.end()) continue;
        w->second.in_turn = false;
        // Graylisting may have happened since the peer was queued, and dropping its messages may
        // erase its entry, hence the second find.
        drop_if_graylisted(peer);
        w = waiting_.find(peer);
        if (w == waiting_.end()) continue;
        Waiting& ws = w->second;
        // The first message not yet handed on.
        auto next = ws.by_arrival.lower_bound(ws.taken_below);
        if (next == ws.by_arrival.end()) {
            if (ws.by_arrival.empty()) waiting_.erase(w);
            continue;
        }
        ws.taken_below = next->first + 1;
        const MessageId id = next->second;
        // The peer goes back to the end of the queue only when it has more messages.
        if (ws.by_arrival.lower_bound(ws.taken_below) != ws.by_arrival.end()) {
            ws.in_turn = true;
            turns_.push_back(peer);  // its next one after every other peer's
        }
        return delivery_of(id, pending_.at(id));
    }
    return std::nullopt;
}

// Returns false for an id no longer pending, for example one evicted, expired or already judged.
// The pending record's source is used rather than the argument. The record is removed before
// scoring and forwarding.
bool Router::report_validation(const MessageId& id, const PeerId& /*source*/, ValidationResult result) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    unhold(it->second);
    Pending p = std::move(it->second);
    pending_.erase(it);
    const std::string& topic = p.msg.topic();
    switch (result) {
        case ValidationResult::Accept: {
            // Encoded once: the cache and every peer it goes to share the bytes.
            SharedMessage wire = share(p.msg, false);
            mcache_.put(id, topic, wire);
            if (score_) {
                score_->first_delivery(p.source, topic);
                for (const auto& o : p.also_from) score_->near_first_delivery(o, topic);
            }
            forward(p, wire);
            break;
        }
        case ValidationResult::Reject:
            if (score_) {
                score_->invalid_delivery(p.source, topic);
                for (const auto& o : p.also_from) score_->invalid_delivery(o, topic);
                // A rejection may push these peers past the graylist threshold, and then their
                // other held messages go too.
                drop_if_graylisted(p.source);
                for (const auto& o : p.also_from) drop_if_graylisted(o);
            }
            break;
        case ValidationResult::Ignore:
            break;
    }
    flush_control();
    return true;
}

// Forwards only to the topic's mesh, skipping the sender, the peers that also sent it and the
// author.
void Router::forward(const Pending& p, const SharedMessage& wire) {
    auto m = mesh_.find(p.msg.topic());
    if (m == mesh_.end()) return;
    auto author = PeerId::from_bytes(pelun::view(p.msg.from()));
    OutRpc rpc;
    rpc.messages.push_back(wire);
    for (const auto& peer : m->second) {
        if (peer == p.source || p.also_from.count(peer) || (author && peer == *author)) continue;
        send_rpc(peer, rpc);
    }
}

// Asks for advertised ids we have not seen, within limits that reset each heartbeat: IHAVEs
// received per peer, and ids asked per peer. It returns one of the requested ids to track as a
// promise. For example, with max_ihave_length 5000 and 4990 already asked, 20 wanted ids give an
// IWANT of 10.
std::optional<MessageId> Router::handle_ihave(const PeerId& peer, const pb::ControlMessage& c,
                                              pb::ControlMessage& reply) {
    if (c.ihave_size() == 0) return std::nullopt;
    if (score(peer) < thresholds_.gossip_threshold) return std::nullopt;
    if (++ihaves_received_[peer] > cfg_.max_ihave_messages) return std::nullopt;
    std::size_t& asked = ids_asked_[peer];
    if (asked >= cfg_.max_ihave_length) return std::nullopt;

    std::set<MessageId> wanted;
    // The views point into `c`, which outlives the set.
    std::set<std::string_view> looked_at;  // only a topic's first IHAVE entry in the RPC is read
    for (const auto& ih : c.ihave()) {
        if (!looked_at.insert(ih.topicid()).second) continue;
        if (mesh_.count(ih.topicid()) == 0) continue;
        for (const auto& raw : ih.messageids()) {
            // An id that cannot be one of ours is not copied back to its sender in an IWANT.
            if (cfg_.message_id_size != 0 && raw.size() != cfg_.message_id_size) continue;
            MessageId id = as_bytes(raw);
            if (!seen_.contains(id)) wanted.insert(std::move(id));
        }
    }
    if (wanted.empty()) return std::nullopt;
    std::vector<MessageId> ids(wanted.begin(), wanted.end());
    // Shuffled so that a capped request asks for a random subset.
    shuffle(ids);
    std::size_t n = std::min(ids.size(), cfg_.max_ihave_length - asked);
    ids.resize(n);
    asked += n;
    pb::ControlIWant* iw = reply.add_iwant();
    for (const auto& id : ids) iw->add_messageids(as_string(id));
    // One random id of the request is tracked: if nobody delivers it in time, the advertiser pays.
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    return ids[pick(rng_)];
}

void Router::handle_iwant(const PeerId& peer, const pb::ControlMessage& c, OutRpc& reply) {
    if (c.iwant_size() == 0) return;
    if (score(peer) < thresholds_.gossip_threshold) return;
    std::set<MessageId> done;
    for (const auto& iw : c.iwant()) {
        for (const auto& raw : iw.messageids()) {
            MessageId id = as_bytes(raw);
            // A repeated id is answered once. mcache_ returns nothing once the peer has had the
            // message gossip_retransmission times.
            if (!done.insert(id).second) continue;
            if (SharedMessage m = mcache_.get_for_peer(id, peer, cfg_.gossip_retransmission))
                reply.messages.push_back(std::move(m));
        }
    }
}

// Accepts or refuses each GRAFT, and queues a PRUNE with a backoff in `reply` for each refusal.
void Router::handle_graft(const PeerId& peer, const pb::ControlMessage& c, pb::ControlMessage& reply) {
    const bool outbound = peers_.at(peer).outbound;
    std::set<std::string_view> answered;  // a topic's repeats in the RPC get no answer and no penalty
    for (const auto& g : c.graft()) {
        const std::string& topic = g.topicid();
        if (!answered.insert(topic).second) continue;
        auto m = mesh_.find(topic);
        if (m == mesh_.end()) continue;  // GRAFT for a topic we are not in: ignored
        if (m->second.count(peer)) continue;
        auto bt = backoff_.find(topic);
        if (bt != backoff_.end()) {
            auto b = bt->second.find(peer);
            if (b != bt->second.end() && now() < b->second) {
                // Grafting during a backoff is a protocol violation; very early grafts pay twice.
                if (score_) {
                    score_->add_penalty(peer, 1);
                    // The backoff being checked was set with prune_backoff, so its expiry is the
                    // time it was set plus prune_backoff. This test is therefore true only within
                    // graft_flood_threshold of that time.
                    if (now() < b->second + cfg_.graft_flood_threshold - cfg_.prune_backoff)
                        score_->add_penalty(peer, 1);
                }
                add_backoff(topic, peer, cfg_.prune_backoff);
                *reply.add_prune() = make_prune(peer, topic, cfg_.prune_backoff);
                continue;
            }
        }
        // Refuses a peer with a negative score, or an inbound peer once the mesh has reached d_hi.
        // Outbound peers may still join beyond d_hi.
        if (score(peer) < 0 || (m->second.size() >= cfg_.d_hi && !outbound)) {
            add_backoff(topic, peer, cfg_.prune_backoff);
            *reply.add_prune() = make_prune(peer, topic, cfg_.prune_backoff);
            continue;
        }
        m->second.insert(peer);
        if (score_) score_->graft(peer, topic);
    }
}

void Router::handle_prune(const PeerId& peer, const pb::ControlMessage& c) {
    if (c.prune_size() == 0) return;
    // PX acceptance below uses this score, taken before any prune changes it.
    const double peer_score = score(peer);  // judged before the prune takes it out of the mesh
    for (const auto& pr : c.prune()) {
        const std::string& topic = pr.topicid();
        auto m = mesh_.find(topic);
        if (m == mesh_.end()) continue;  // PRUNE for a topic we are not in: ignored
        if (m->second.erase(peer) && score_) score_->prune(peer, topic);
        if (pr.has_backoff() && pr.backoff() > 0) {
            // A huge value is capped: 10^12 seconds becomes 86400.
            std::uint64_t secs = std::min<std::uint64_t>(pr.backoff(), kMaxBackoffSeconds);
            add_backoff(topic, peer, Millis(static_cast<std::int64_t>(secs) * 1000));
        } else {
            add_backoff(topic, peer, cfg_.prune_backoff);
        }
        if (pr.peers_size() == 0) continue;
        if (peer_score < thresholds_.accept_px_threshold) continue;  // PX only from well-scored peers
        std::vector<std::pair<PeerId, pelun::Bytes>> offered;
        for (const auto& pi : pr.peers()) {
            auto id = PeerId::from_bytes(pelun::view(pi.peerid()));
            // Skips ids that do not parse, ourselves and peers already connected.
            if (!id || *id == local_id_ || peers_.count(*id)) continue;
            offered.emplace_back(std::move(*id), as_bytes(pi.signedpeerrecord()));
        }
        shuffle(offered);
        if (offered.size() > cfg_.prune_peers) offered.resize(cfg_.prune_peers);
        // Connects to at most prune_peers offered peers, chosen at random.
        for (const auto& [id, record] : offered) sink_.connect(id, record);
    }
}

// ---- mesh membership ----

void Router::add_backoff(const std::string& topic, const PeerId& peer, Millis duration) {
    // A backoff is only ever extended, never shortened.
    Millis expiry = now() + duration;
    auto [it, fresh] = backoff_[topic].try_emplace(peer, expiry);
    if (!fresh && it->second < expiry) it->second = expiry;
}

// Tests the bare expiry, while backoff_blocks_graft adds backoff_slack for grafts of our own.
bool Router::in_backoff(const std::string& topic, const PeerId& peer) const {
    auto t = backoff_.find(topic);
    if (t == backoff_.end()) return false;
    auto b = t->second.find(peer);
    return b != t->second.end() && now() < b->second;
}

bool Router::backoff_blocks_graft(const std::string& topic, const PeerId& peer) const {
    auto t = backoff_.find(topic);
    if (t == backoff_.end()) return false;
    auto b = t->second.find(peer);
    // Our own grafts wait for the backoff plus some slack, so they never arrive early.
    return b != t->second.end() && now() < b->second + cfg_.backoff_slack;
}

// Only V1_1 peers get a backoff, in whole seconds rounded down: 60500 ms becomes 60.
pb::ControlPrune Router::make_prune(const PeerId& peer, const std::string& topic, Millis backoff) {
    pb::ControlPrune pr;
    pr.set_topicid(topic);
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.protocol == Protocol::V1_1) {
        pr.set_backoff(static_cast<std::uint64_t>(backoff.count() / 1000));
        // Peer exchange is never sent (do_px stays off).
    }
    return pr;
}

// The GRAFT waits in out_control_ until the next flush_control.
void Router::graft_peer(const std::string& topic, const PeerId& peer) {
    mesh_[topic].insert(peer);
    if (score_) score_->graft(peer, topic);
    out_control(peer).add_graft()->set_topicid(topic);
}

void Router::prune_peer(const std::string& topic, const PeerId& peer, Millis backoff) {
    mesh_[topic].erase(peer);
    if (score_) score_->prune(peer, topic);
    add_backoff(topic, peer, backoff);
    *out_control(peer).add_prune() = make_prune(peer, topic, backoff);
}

// Does nothing for a topic already subscribed. Otherwise it announces the topic to every peer and
// fills the mesh up to d. Fanout peers come first, then random subscribers with a non-negative
// score whose backoff allows a graft. It then grafts every mesh member.
void Router::subscribe(const std::string& topic) {
    if (!subscriptions_.insert(topic).second) return;
    pb::RPC announce;
    auto* s = announce.add_subscriptions();
    s->set_subscribe(true);
    s->set_topicid(topic);
    for (const auto& [peer, st] : peers_) send_rpc(peer, announce);

    std::set<PeerId>& mesh = mesh_[topic];
    auto f = fanout_.find(topic);
    if (f != fanout_.end()) {
        for (const auto& p : f->second) {
            if (mesh.size() >= cfg_.d) break;
            if (score(p) >= 0 && !backoff_blocks_graft(topic, p)) mesh.insert(p);
        }
        fanout_.erase(f);
        fanout_last_pub_.erase(topic);
    }
    auto tp = topic_peers_.find(topic);
    if (mesh.size() < cfg_.d && tp != topic_peers_.end()) {
        std::vector<PeerId> candidates;
        for (const auto& p : tp->second)
            if (!mesh.count(p) && score(p) >= 0 && !backoff_blocks_graft(topic, p)) candidates.push_back(p);
        shuffle(candidates);
        for (const auto& p : candidates) {
            if (mesh.size() >= cfg_.d) break;
            mesh.insert(p);
        }
    }
    for (const auto& p : mesh) {
        if (score_) score_->graft(p, topic);
        out_control(p).add_graft()->set_topicid(topic);
    }
    flush_control();
}

// Announces the unsubscription and prunes the whole mesh with unsubscribe_backoff. Messages of the
// topic still waiting for a verdict are dropped but stay seen.
void Router::unsubscribe(const std::string& topic) {
    if (!subscriptions_.erase(topic)) return;
    pb::RPC announce;
    auto* s = announce.add_subscriptions();
    s->set_subscribe(false);
    s->set_topicid(topic);
    for (const auto& [peer, st] : peers_) send_rpc(peer, announce);
    auto m = mesh_.find(topic);
    if (m != mesh_.end()) {
        std::set<PeerId> peers = m->second;
        for (const auto& p : peers) prune_peer(topic, p, cfg_.unsubscribe_backoff);
        mesh_.erase(topic);
    }
    // Messages of the topic that still wait for a verdict are dropped.
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (it->second.msg.topic() == topic) drop_pending(it, false);
        it = next;
    }
    // A topic we no longer follow keeps no subscribers.
    if (!follows(topic)) {
        auto tp = topic_peers_.find(topic);
        if (tp != topic_peers_.end()) {
            // Iterates a copy, because forget_subscription may erase the set.
            for (const PeerId& p : std::set<PeerId>(tp->second)) forget_subscription(p, topic);
        }
    }
    flush_control();
}

// ---- publishing ----

PublishOutcome Router::publish(const std::string& topic, pelun::Bytes data, MessageId* id_out) {
    OutRpc rpc;
    MessageId id;
    {
        const pb::Message msg = make_signed_message(key_, topic, std::move(data), next_seqno_);
        rpc.messages.push_back(share(msg, true));  // one encoding for every peer and the cache
        if (rpc.byte_size() > cfg_.max_transmit_size) return PublishOutcome::TooLarge;
        id = cfg_.message_id_fn(msg);
    }
    if (id_out) *id_out = id;
    if (seen_.contains(id)) return PublishOutcome::Duplicate;

    std::vector<PeerId> targets;
    auto tp = topic_peers_.find(topic);
    if (cfg_.flood_publish) {
        if (tp != topic_peers_.end())
            for (const auto& p : tp->second)
                if (score(p) >= thresholds_.publish_threshold) targets.push_back(p);
    } else if (subscriptions_.count(topic)) {
        const auto& mesh = mesh_[topic];
        targets.assign(mesh.begin(), mesh.end());
    } else {
        std::set<PeerId>& fan = fanout_[topic];
        if (fan.empty() && tp != topic_peers_.end()) {
            std::vector<PeerId> candidates;
            for (const auto& p : tp->second)
                if (score(p) >= thresholds_.publish_threshold) candidates.push_back(p);
            shuffle(candidates);
            if (candidates.size() > cfg_.d) candidates.resize(cfg_.d);
            fan.insert(candidates.begin(), candidates.end());
        }
        fanout_last_pub_[topic] = now();
        targets.assign(fan.begin(), fan.end());
    }
    if (targets.empty()) return PublishOutcome::NoPeers;
    bool sent = false;
    // Every target is tried, because the send comes before the `||`.
    for (const auto& p : targets) sent = sink_.send(p, rpc) || sent;
    if (!sent) return PublishOutcome::AllQueuesFull;
    ++next_seqno_;
    seen_.add(id, now());
    mcache_.put(id, topic, rpc.messages.front());
    return PublishOutcome::Published;
}

// ---- heartbeat ----

void Router::apply_iwant_penalties() {
    const Millis t = now();
    std::map<PeerId, double> broken;
    for (auto it = promises_.begin(); it != promises_.end();) {
        for (auto p = it->second.begin(); p != it->second.end();) {
            if (p->second <= t) {
                broken[p->first] += 1;
                p = it->second.erase(p);
            } else {
                ++p;
            }
        }
        if (it->second.empty()) it = promises_.erase(it);
        else ++it;
    }
    if (score_)
        for (const auto& [peer, n] : broken) score_->add_penalty(peer, n);
}

// Advertises the cached ids of the topic to subscribers outside `exclude` that reach
// gossip_threshold. Their number is the larger of d_lazy and gossip_factor times the candidates.
// For example, 20 candidates with factor 0.25 and d_lazy 6 gives 6.
void Router::emit_gossip(const std::string& topic, const std::set<PeerId>& exclude) {
    std::vector<MessageId> ids = mcache_.gossip_ids(topic);
    if (ids.empty()) return;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return;
    std::vector<PeerId> candidates;
    for (const auto& p : tp->second)
        if (!exclude.count(p) && score(p) >= thresholds_.gossip_threshold) candidates.push_back(p);
    std::size_t target = std::max(cfg_.d_lazy, static_cast<std::size_t>(cfg_.gossip_factor * candidates.size()));
    shuffle(candidates);
    if (candidates.size() > target) candidates.resize(target);
    for (const auto& p : candidates) {
        std::vector<MessageId> send = ids;
        // A long id list is trimmed to a random max_ihave_length ids for each peer separately.
        if (send.size() > cfg_.max_ihave_length) {
            shuffle(send);
            send.resize(cfg_.max_ihave_length);
        }
        pb::ControlIHave* ih = out_control(p).add_ihave();
        ih->set_topicid(topic);
        for (const auto& id : send) ih->add_messageids(as_string(id));
    }
}

// Balances one mesh per heartbeat. It prunes peers with a negative score, fills the mesh to d when
// it is below d_lo, trims it to d when it is above d_hi, tops up outbound peers to d_out, and may
// graft opportunistically. It then gossips to the peers outside the mesh.
void Router::heartbeat_mesh(const std::string& topic, std::set<PeerId>& mesh, bool opportunistic) {
    // Peers with a negative score leave the mesh.
    for (const auto& p : std::vector<PeerId>(mesh.begin(), mesh.end()))
        if (score(p) < 0) prune_peer(topic, p, cfg_.prune_backoff);

    auto candidates = [&](auto pred) {
        std::vector<PeerId> out;
        auto tp = topic_peers_.find(topic);
        if (tp == topic_peers_.end()) return out;
        for (const auto& p : tp->second)
            if (!mesh.count(p) && !backoff_blocks_graft(topic, p) && score(p) >= 0 && pred(p)) out.push_back(p);
        shuffle(out);
        return out;
    };
    auto is_outbound = [&](const PeerId& p) {
        auto it = peers_.find(p);
        return it != peers_.end() && it->second.outbound;
    };

    if (mesh.size() < cfg_.d_lo) {
        std::size_t need = cfg_.d - mesh.size();
        for (const auto& p : candidates([](const PeerId&) { return true; })) {
            if (need == 0) break;
            graft_peer(topic, p);
            --need;
        }
    }

    if (mesh.size() > cfg_.d_hi) {
        std::vector<PeerId> plst(mesh.begin(), mesh.end());
        shuffle(plst);  // random order among equal scores
        std::stable_sort(plst.begin(), plst.end(),
                         [&](const PeerId& a, const PeerId& b) { return score(a) > score(b); });
        // Keep the d_score best, the rest of the d chosen at random.
        std::shuffle(plst.begin() + static_cast<std::ptrdiff_t>(cfg_.d_score), plst.end(), rng_);
        std::vector<PeerId> keep(plst.begin(), plst.begin() + static_cast<std::ptrdiff_t>(cfg_.d));
        std::vector<PeerId> rest(plst.begin() + static_cast<std::ptrdiff_t>(cfg_.d), plst.end());
        std::size_t outbound = static_cast<std::size_t>(std::count_if(keep.begin(), keep.end(), is_outbound));
        // Outbound quota: swap outbound peers from the rest for the last inbound ones kept.
        for (auto r = rest.begin(); r != rest.end() && outbound < cfg_.d_out; ++r) {
            if (!is_outbound(*r)) continue;
            for (auto k = keep.rbegin(); k != keep.rend(); ++k) {
                if (!is_outbound(*k)) {
                    std::swap(*k, *r);
                    ++outbound;
                    break;
                }
            }
        }
        for (const auto& p : rest) prune_peer(topic, p, cfg_.prune_backoff);
    }

    if (mesh.size() >= cfg_.d_lo) {
        std::size_t outbound = static_cast<std::size_t>(std::count_if(mesh.begin(), mesh.end(), is_outbound));
        if (outbound < cfg_.d_out) {
            std::size_t need = cfg_.d_out - outbound;
            for (const auto& p : candidates(is_outbound)) {
                if (need == 0) break;
                graft_peer(topic, p);
                --need;
            }
        }
    }

    if (opportunistic && mesh.size() > 1) {
        std::vector<double> scores;
        for (const auto& p : mesh) scores.push_back(score(p));
        std::sort(scores.begin(), scores.end());
        // The upper median: with 4 scores this is the one at index 2.
        double median = scores[scores.size() / 2];
        if (median < thresholds_.opportunistic_graft_threshold) {
            std::size_t need = cfg_.opportunistic_graft_peers;
            for (const auto& p : candidates([&](const PeerId& q) { return score(q) > median; })) {
                if (need == 0) break;
                graft_peer(topic, p);
                --need;
            }
        }
    }

    emit_gossip(topic, mesh);
}

// Drops a topic's fanout once fanout_ttl has passed since its last publish. Otherwise it removes
// peers that left the topic or fell below publish_threshold, refills the fanout to d and gossips
// to the peers outside it.
void Router::heartbeat_fanout() {
    const Millis t = now();
    for (auto it = fanout_.begin(); it != fanout_.end();) {
        const std::string& topic = it->first;
        auto lp = fanout_last_pub_.find(topic);
        if (lp == fanout_last_pub_.end() || lp->second + cfg_.fanout_ttl <= t) {
            fanout_last_pub_.erase(topic);
            it = fanout_.erase(it);
            continue;
        }
        std::set<PeerId>& fan = it->second;
        auto tp = topic_peers_.find(topic);
        for (auto p = fan.begin(); p != fan.end();) {
            bool in_topic = tp != topic_peers_.end() && tp->second.count(*p);
            if (!in_topic || score(*p) < thresholds_.publish_threshold) p = fan.erase(p);
            else ++p;
        }
        if (fan.size() < cfg_.d && tp != topic_peers_.end()) {
            std::vector<PeerId> candidates;
            for (const auto& p : tp->second)
                if (!fan.count(p) && score(p) >= thresholds_.publish_threshold) candidates.push_back(p);
            shuffle(candidates);
            for (const auto& p : candidates) {
                if (fan.size() >= cfg_.d) break;
                fan.insert(p);
            }
        }
        emit_gossip(topic, fan);
        ++it;
    }
}

// Heartbeat order matters: the per-heartbeat IHAVE limits are reset and broken promises charged
// first. Then expired backoffs are cleared and old pending messages dropped, before meshes and
// fanout are rebuilt. Control is flushed, and only then do the caches shift.
void Router::heartbeat() {
    const Millis t = now();
    ++heartbeat_ticks_;
    ihaves_received_.clear();
    ids_asked_.clear();
    apply_iwant_penalties();

    for (auto it = backoff_.begin(); it != backoff_.end();) {
        for (auto b = it->second.begin(); b != it->second.end();) {
            // A backoff entry stays for backoff_slack past its expiry, so backoff_blocks_graft can
            // still see it.
            if (b->second + cfg_.backoff_slack <= t) b = it->second.erase(b);
            else ++b;
        }
        if (it->second.empty()) it = backoff_.erase(it);
        else ++it;
    }
    // A message without a verdict is forgotten at the heartbeat that would take it out of the
    // message cache: the one history_length heartbeats after it arrived.
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        // For example, with history_length 5, a message that arrived at tick 10 is dropped at tick
        // 15.
        if (heartbeat_ticks_ - it->second.tick >= cfg_.history_length) drop_pending(it, false);
        it = next;
    }
    // Peers graylisted by what changed their scores since (colocation, penalties) lose theirs.
    std::vector<PeerId> holders;
    for (const auto& [peer, w] : waiting_) holders.push_back(peer);
    for (const auto& peer : holders) drop_if_graylisted(peer);

    // With opportunistic_graft_ticks 0, opportunistic grafting never runs; otherwise it runs on
    // every tick that is a multiple of it.
    const bool opportunistic = cfg_.opportunistic_graft_ticks > 0 && heartbeat_ticks_ % cfg_.opportunistic_graft_ticks == 0;
    for (auto& [topic, mesh] : mesh_) heartbeat_mesh(topic, mesh, opportunistic);
    heartbeat_fanout();
    flush_control();

    mcache_.shift();
    seen_.purge(t);
    if (score_) score_->refresh();
}

}  // namespace libp2p::gossipsub
