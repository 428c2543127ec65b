#include "pelun-pos-node/src/p2p/event_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <malloc.h>
#include <random>
#include <unordered_set>

#include "common/src/arith.hpp"
#include "common/src/quote.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/p2p/publish.hpp"
#include "pelun-pos-node/src/p2p/trace.hpp"

namespace pelun_pos::p2p {

using pelun_pos_committee::header::BlockId;

// ---- The record ------------------------------------------------------------------------------------

bool Loop::note_block(const pelun::Hash32& id) { return seen_blocks.note(id, clock()); }

void Loop::note_dialed(Multiaddr addr, const PeerId& peer) {
    if (auto it = dialed.find(addr); it != dialed.end()) {
        it->second = peer;
        return;
    }
    dialed.emplace(addr, peer);
    dialed_order.push_back(std::move(addr));
    while (dialed_order.size() > MAX_DIALED) {
        dialed.erase(dialed_order.front());
        dialed_order.pop_front();
    }
}

bool Loop::emit(net::NetEvent event) { return events.send(std::move(event)).ok(); }

bool Loop::may_chase_page(const PeerId& peer) {
    const std::uint64_t h = head_slot->load();
    auto& [mark, pages] = chase_budget.try_emplace(peer, 0, 0).first->second;
    if (h > mark) {
        mark = h;
        pages = 1;
        return true;
    }
    if (pages >= CHASE_PAGES) return false;
    ++pages;
    return true;
}

bool Loop::settled(const PeerId& peer) const {
    const auto it = connected.find(peer);
    return it != connected.end() && (it->second.dialled || clock() - it->second.since >= SETTLE_AFTER);
}

const char* to_string(SyncRefusal r) {
    return r == SyncRefusal::RateLimited ? "RateLimited" : "TooManyInFlight";
}

// Causes of the lines limited per peer. Lines about a peer go to the limiter's settled pool when the
// peer is settled (Loop::settled), the others (fresh peers, and the failed inbound connections,
// keyed by address) to the rest. Each pool follows 128 keys (the default settings) and writes, per
// 60 s window, at most five lines and a report under each key, and five and a report under its
// shared key of each cause: 128 × 6 + 7 × 6 = 810 lines a minute in the rest, 128 × 6 + 6 × 6 = 804
// in the settled pool (six causes name a peer), reached only by peers that repeat every cause. A
// host making fresh identities whose one line each is the failed sync request the node sends them
// writes about 134 lines a minute into the rest whatever its rate (128 under keys of their own, 139
// at most in any 60 s), and nothing into the settled pool: its identities are never dialled and
// leave long before 60 s. Settled peers are the configured peers and the inbound ones that held
// one of the --max-peers (64) inbound slots for 60 s; an honest one seldom has lines of more than a
// cause or two, so 128 keys keep theirs apart.
const pelun::LogLimiter::Cause INBOUND_FAILED{"inbound connection failed", "p2p: inbound connection failed"};
const pelun::LogLimiter::Cause REFUSED_GET_BLOCKS{"refusing get-blocks", "p2p: refusing get-blocks"};
const pelun::LogLimiter::Cause UNDECODABLE_BLOCK{"undecodable block", "p2p: undecodable block"};
const pelun::LogLimiter::Cause UNDECODABLE_ATTESTATION{"undecodable attestation", "p2p: undecodable attestation"};
const pelun::LogLimiter::Cause UNDECODABLE_TRANSACTION{"undecodable transaction", "p2p: undecodable transaction"};
const pelun::LogLimiter::Cause SYNC_REQUEST_FAILED{"sync request failed", "p2p: sync request failed"};
const pelun::LogLimiter::Cause UNDECODABLE_SYNC_BLOCK{"undecodable block in sync response",
                                                      "p2p: undecodable block in sync response"};

// The connection lines, limited per peer in a limiter of their own. The rule is that of the lines
// above: five lines of a kind and a peer in 60 s as they read, then a count; settled peers in a
// pool of their own likewise.
//
// The rest: 128 keys, twice the default --max-peers (64): every peer of a node with as many peers
// as that can leave and come back within a minute and have both its lines written as they read. A
// fresh identity connects once and leaves once, one line in each of two keys, so identities made
// one after another write at most 128 lines a minute under their own keys (a key is followed for
// the 60 s of its window) and five lines and a report a window under each of the two
// "(other peers)" keys: about 140 lines a minute (150 at most in any 60 s), whatever their rate
// (690 unlimited at 345 identities a minute). Identities that each come back again and again write
// at most 6 lines a window per key: 128 × 6 + 12 a minute.
//
// The settled pool: 256 keys, both kinds for each of the 128 connections a node with the default
// --max-peers holds at most, so every settled peer's lines read as they are. A connection the node
// dialled is settled from its "connected" line; an inbound one only by the time it leaves, after
// 60 s (its "connected" line is in the rest: nothing tells it from a fresh identity then). At most
// 256 × 6 + 12 lines a minute, and only from peers that are settled: the node dials its configured
// peers alone, once a redial period (10 s) at most while one is away, and an inbound identity takes
// one of the --max-peers inbound slots for 60 s before it is settled; so about 64 lines a minute
// from identities made to stay, and nothing from a flood of fresh ones.
const pelun::LogLimiter::Settings CONNECTION_LINES{5, std::chrono::seconds(60), 128, 256};
const pelun::LogLimiter::Cause CONNECTED{"connected", "p2p: connected"};
const pelun::LogLimiter::Cause DISCONNECTED{"disconnected", "p2p: disconnected"};

// ---- The seam over a real swarm ----------------------------------------------------------------------

namespace {

class LiveSeam : public SwarmSeam {
public:
    LiveSeam(NodeSwarm s, Lines lines, BlockingRunner blocking)
        : s_(std::move(s)), lines_(std::move(lines)), blocking_(std::move(blocking)) {}
    pelun::Result<pelun::Unit, std::string> dial(const Multiaddr& addr) override { return s_.swarm->dial(addr); }
    std::vector<PeerId> connected_peers() const override { return s_.swarm->connected_peers(); }
    void publish(const std::string& topic, pelun::Bytes payload, std::string_view label) override {
        p2p::publish(*s_.behaviour.gossipsub, topic, std::move(payload), label, lines_);
    }
    void report(const gs::MessageId& id, const PeerId& source, gs::ValidationResult verdict) override {
        (void)s_.behaviour.gossipsub->report_validation(id, source, verdict);
    }
    void note_endpoint(const PeerId& peer, bool dialer, const Multiaddr& remote) override {
        s_.behaviour.gossipsub->note_endpoint(peer, dialer, remote);
    }
    std::optional<libp2p::SwarmEvent> try_next_event() override { return s_.swarm->try_next_event(); }
    libp2p::Task<libp2p::SwarmEvent> next_event() override { return s_.swarm->next_event(); }
    libp2p::Task<gs::Delivery> next_delivery() override { return s_.behaviour.gossipsub->next_delivery(); }
    void send_request(const PeerId& peer, pelun::Bytes request) override {
        (void)s_.behaviour.sync->send_request(peer, std::move(request));
    }
    bool send_response(const libp2p::ResponseChannel& channel, pelun::Bytes response) override {
        return s_.behaviour.sync->send_response(channel, std::move(response));
    }
    bool send_response_body(const libp2p::ResponseChannel& channel,
                            std::shared_ptr<libp2p::ResponseBody> body) override {
        return s_.behaviour.sync->send_response_body(channel, std::move(body));
    }
    void run_blocking(std::function<void()> job) override { blocking_(std::move(job)); }

private:
    NodeSwarm s_;
    Lines lines_;
    BlockingRunner blocking_;
};

}  // namespace

std::shared_ptr<SwarmSeam> live_seam(NodeSwarm swarm, Lines lines, BlockingRunner blocking) {
    return std::make_shared<LiveSeam>(std::move(swarm), std::move(lines), std::move(blocking));
}

// ---- Handlers -----------------------------------------------------------------------------------------

EventLoop::EventLoop(std::shared_ptr<SwarmSeam> seam, net::Sender<net::NetEvent> events, const Config& config,
                     net::HeadSlot head_slot, net::SharedU64 peer_count, Lines lines, MonoClock clock)
    : seam_(std::move(seam)),
      loop_{std::move(events), config.data_dir, config.known_frames, std::move(head_slot), {}, {}, {}, {}, {}, {},
            Topics{}, std::move(peer_count), std::move(clock), {}, {}, {}},
      lines_(std::move(lines)),
      remote_lines_([err = lines_.err](std::string_view l) { err(l); }, loop_.clock),
      connection_lines_([out = lines_.out](std::string_view l) { out(l); }, loop_.clock, CONNECTION_LINES) {
    for (const auto& p : config.peers)
        if (std::find(config.listen.begin(), config.listen.end(), p) == config.listen.end()) targets_.push_back(p);
}

std::optional<std::chrono::steady_clock::time_point> EventLoop::flush_lines() {
    const auto remote = remote_lines_.flush();
    const auto connection = connection_lines_.flush();
    if (remote && connection) return std::min(*remote, *connection);
    return remote ? remote : connection;
}

void EventLoop::trace_line(const std::string& text) const {
    if (trace::ON()) lines_.err("p2p: " + text);
}

void EventLoop::first_dials() {
    for (const auto& t : targets_)
        if (auto d = seam_->dial(t); !d) lines_.err(fmt::format("p2p: dial {}: {}", t.to_string(), d.error()));
}

bool EventLoop::on_command(std::optional<Command> command) {
    if (!command) return false;
    if (auto* r = std::get_if<Command::Report>(&command->v)) {
        const gs::ValidationResult v = r->verdict == VERDICT_ACCEPT   ? gs::ValidationResult::Accept
                                       : r->verdict == VERDICT_IGNORE ? gs::ValidationResult::Ignore
                                                                      : gs::ValidationResult::Reject;
        seam_->report(r->message_id, r->propagation_source, v);
    } else {
        on_broadcast(std::move(std::get<Command::Broadcast>(command->v).frame));
    }
    return true;
}

void EventLoop::on_broadcast(pelun::Bytes frame) {
    if (frame.empty()) return;
    const std::uint8_t kind = frame[0];
    if (kind < net::KIND_BLOCK || kind > net::KIND_TRANSACTION) return;
    if (kind == net::KIND_GET_BLOCKS) return on_get_blocks(pelun::ByteView(frame).subspan(1));
    frame.erase(frame.begin());
    switch (kind) {
        case net::KIND_BLOCK: {
            // A block seen in the last 30 s (received or broadcast) is not published again; one
            // that does not decode is published all the same.
            if (auto e = codec::decode_envelope(frame); e && !loop_.note_block(BlockId::of(e->header))) return;
            seam_->publish(loop_.topics.blocks, std::move(frame), "blocks");
            return;
        }
        case net::KIND_ATTESTATION:
            seam_->publish(loop_.topics.attestations, std::move(frame), "attestations");
            return;
        default:
            seam_->publish(loop_.topics.txs, std::move(frame), "txs");
            return;
    }
}

bool EventLoop::on_gossip(const gs::Delivery& d) {
    const Topics& t = loop_.topics;
    std::uint8_t kind;
    const char* what;
    const pelun::LogLimiter::Cause* undecodable;
    if (d.topic == t.blocks) {
        kind = net::KIND_BLOCK;
        what = "block";
        undecodable = &UNDECODABLE_BLOCK;
    } else if (d.topic == t.attestations) {
        kind = net::KIND_ATTESTATION;
        what = "attestation";
        undecodable = &UNDECODABLE_ATTESTATION;
    } else if (d.topic == t.txs) {
        kind = net::KIND_TRANSACTION;
        what = "transaction";
        undecodable = &UNDECODABLE_TRANSACTION;
    } else {
        seam_->report(d.message_id, d.propagation_source, gs::ValidationResult::Ignore);
        return true;
    }
    auto decoded = net::decode_payload_or_error(kind, d.data);
    if (!decoded) {
        const std::string from = d.propagation_source.to_base58();
        remote_lines_.line(*undecodable, from,
                           fmt::format("p2p: undecodable {} from {}: {}", what, from, decoded.error()),
                           fmt::format("p2p: undecodable {} from {}:", what, from), pool_of(d.propagation_source));
        seam_->report(d.message_id, d.propagation_source, gs::ValidationResult::Reject);
        return true;
    }
    net::NetEvent ev = std::move(decoded).value();
    if (auto* b = std::get_if<net::NetEvent::Block>(&ev.v)) {
        const std::uint64_t slot = b->envelope.header.slot;
        trace_line(fmt::format("← block slot {} from {}", slot, d.propagation_source.to_base58()));
        raise_best_slot(d.propagation_source, slot);
        (void)loop_.note_block(BlockId::of(b->envelope.header));
    }
    ev.origin() = net::GossipOrigin{d.message_id, d.propagation_source};
    return loop_.emit(std::move(ev));
}

bool EventLoop::on_swarm_event(libp2p::SwarmEvent event) {
    using namespace libp2p;
    if (std::holds_alternative<HandlerEvent>(event)) return true;  // gossip messages come apart (on_gossip)
    if (auto* i = std::get_if<IdentifyReceived>(&event)) {
        for (auto& a : i->info.listen_addrs) loop_.note_dialed(std::move(a), i->peer);
        return true;
    }
    if (auto* c = std::get_if<ConnectionEstablished>(&event)) {
        const ConnectedPoint& ep = c->endpoint;
        seam_->note_endpoint(c->peer, ep.dialer, ep.dialer ? ep.address : ep.send_back);
        if (ep.dialer) loop_.note_dialed(ep.address, c->peer);
        if (c->num_established == 1) {
            loop_.connected.insert_or_assign(c->peer, Loop::ConnectedPeer{loop_.clock(), ep.dialer});
        } else if (ep.dialer) {
            if (auto it = loop_.connected.find(c->peer); it != loop_.connected.end()) it->second.dialled = true;
        }
        const std::string peer = c->peer.to_base58();
        connection_lines_.line(CONNECTED, peer, "p2p: connected " + peer, "p2p: connected " + peer, pool_of(c->peer));
        if (c->num_established == 1) {
            loop_.peer_count->fetch_add(1);
            send_sync(c->peer, loop_.head_slot->load());
        }
        return true;
    }
    if (auto* c = std::get_if<ConnectionClosed>(&event)) {
        if (c->num_established > 0) return true;
        auto& count = *loop_.peer_count;
        std::uint64_t n = count.load();
        while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
        }
        const auto pool = pool_of(c->peer);
        loop_.connected.erase(c->peer);
        forget(c->peer);
        std::erase_if(loop_.dialed, [&](const auto& e) { return e.second == c->peer; });
        std::erase_if(loop_.dialed_order, [&](const Multiaddr& a) { return !loop_.dialed.contains(a); });
        const std::string peer = c->peer.to_base58();
        connection_lines_.line(DISCONNECTED, peer,
                               c->cause ? fmt::format("p2p: disconnected {}: {}", peer,
                                                      pelun::escape_unprintable(*c->cause))
                                        : fmt::format("p2p: disconnected {} (closed cleanly)", peer),
                               "p2p: disconnected " + peer, pool);
        return true;
    }
    if (auto* l = std::get_if<NewListenAddr>(&event)) {
        lines_.out("p2p: listening on " + l->address.to_string());
        return true;
    }
    if (auto* e = std::get_if<IncomingConnectionError>(&event)) {
        // The remote's address without its port: a peer that reconnects in a loop is one peer.
        Multiaddr host;
        if (!e->send_back_addr.empty()) {
            const auto& first = e->send_back_addr.components()[0];
            host.push(first.code, first.value);
        }
        const std::string from = host.to_string();
        remote_lines_.line(INBOUND_FAILED, from,
                           fmt::format("p2p: inbound connection from {} failed: {}", e->send_back_addr.to_string(),
                                       pelun::escape_unprintable(e->error)),
                           fmt::format("p2p: inbound connection from {} failed:", from));
        return true;
    }
    if (auto* e = std::get_if<OutgoingConnectionError>(&event)) {
        const std::string peer = e->peer ? e->peer->to_base58() : "unknown peer";
        const std::string error = pelun::escape_unprintable(e->error);
        if (seam_->connected_peers().empty())
            lines_.err(fmt::format("p2p: NO PEERS — dial failed ({}): {}", peer, error));
        else
            trace_line(fmt::format("dial failed ({}): {}", peer, error));
        return true;
    }
    if (auto* r = std::get_if<InboundRequest>(&event)) {
        admit(std::move(*r));
        return true;
    }
    if (auto* r = std::get_if<ResponseReceived>(&event)) return on_sync_response(r->peer, r->response);
    if (auto* f = std::get_if<OutboundFailure>(&event)) {
        const std::string to = f->peer.to_base58();
        remote_lines_.line(SYNC_REQUEST_FAILED, to,
                           fmt::format("p2p: sync request to {} failed: {}", to,
                                       pelun::escape_unprintable(libp2p::describe(*f))),
                           fmt::format("p2p: sync request to {} failed:", to), pool_of(f->peer));
        return true;
    }
    if (auto* sent = std::get_if<ResponseSent>(&event)) {
        on_answer_ended(sent->id);
        return true;
    }
    if (auto* f = std::get_if<InboundFailure>(&event)) {
        on_answer_ended(f->id);
        return true;
    }
    // Everything else: nothing to do.
    return true;
}

// ---- Block sync ------------------------------------------------------------------------------------------

void EventLoop::send_sync(const PeerId& peer, std::uint64_t from) {
    seam_->send_request(peer, SyncRequest{from, SYNC_MAX_BLOCKS}.encode());
}

void EventLoop::chase(const PeerId& peer, std::uint64_t from) {
    if (from <= pelun::sat_add<std::uint64_t>(loop_.head_slot->load(), Loop::CHASE_LEAD)) {
        send_sync(peer, from);
    } else {
        loop_.waiting_chases.insert_or_assign(peer, Loop::WaitingChase{from, loop_.clock()});
    }
}

void EventLoop::send_due_chases() {
    if (loop_.waiting_chases.empty()) return;
    const std::uint64_t reach = pelun::sat_add<std::uint64_t>(loop_.head_slot->load(), Loop::CHASE_LEAD);
    const auto now = loop_.clock();
    for (auto it = loop_.waiting_chases.begin(); it != loop_.waiting_chases.end();) {
        const Loop::WaitingChase& w = it->second;
        if (w.from <= reach) {
            send_sync(it->first, w.from);
        } else if (now - w.since < Loop::CHASE_WAIT) {
            ++it;
            continue;
        }
        it = loop_.waiting_chases.erase(it);
    }
}

void EventLoop::raise_best_slot(const PeerId& peer, std::uint64_t slot) {
    if (!loop_.connected.contains(peer)) return;
    auto& best = loop_.peer_best_slot[peer];
    best = std::max(best, slot);
}

void EventLoop::on_get_blocks(pelun::ByteView payload) {
    if (payload.size() != 8) return;
    std::uint64_t from = 0;
    for (int i = 7; i >= 0; --i) from = (from << 8) | payload[static_cast<std::size_t>(i)];
    const auto order = sync_peer_order(seam_->connected_peers(), loop_.peer_best_slot);
    for (std::size_t i = 0; i < order.size() && i < 3; ++i) send_sync(order[i], from);
}

bool EventLoop::on_sync_response(const PeerId& peer, pelun::ByteView bytes) {
    auto resp = SyncResponse::decode(bytes);  // checked whole by the codec already
    if (!resp) return true;
    const auto& list = resp->blocks();
    std::uint64_t highest = 0;
    for (const auto& enc : list) {
        auto e = codec::decode_envelope(enc);
        if (!e) {
            const std::string from = peer.to_base58();
            remote_lines_.line(UNDECODABLE_SYNC_BLOCK, from,
                               fmt::format("p2p: undecodable block in sync response from {}: {}", from,
                                           e.error().to_string()),
                               fmt::format("p2p: undecodable block in sync response from {}:", from),
                               pool_of(peer));
            continue;
        }
        const std::uint64_t slot = e->header.slot;
        highest = std::max(highest, slot);
        raise_best_slot(peer, slot);
        if (!loop_.emit(net::NetEvent{net::NetEvent::Block{std::move(e).value(), std::nullopt}})) return false;
    }
    // The blocks of a peer already gone still go to the engine; nothing more is asked of it.
    if (list.size() >= SYNC_MAX_BLOCKS && highest != 0 && loop_.connected.contains(peer) &&
        loop_.may_chase_page(peer))
        chase(peer, highest);
    return true;
}

void EventLoop::admit(libp2p::InboundRequest req) {
    auto decoded = SyncRequest::decode(req.request);  // checked whole by the codec already
    if (!decoded) return;
    // The requester's connection has closed: nobody waits for the answer.
    if (!loop_.connected.contains(req.peer)) return;
    const auto now = loop_.clock();
    auto& rec = loop_.serving.try_emplace(req.peer, ServingRecord{now, Loop::BUCKET_TOKENS, 0, false}).first->second;
    const double elapsed = now > rec.last_refill ? std::chrono::duration<double>(now - rec.last_refill).count() : 0.0;
    rec.tokens = std::min(rec.tokens + elapsed * Loop::REFILL_PER_SECOND, Loop::BUCKET_TOKENS);
    rec.last_refill = now;
    std::optional<SyncRefusal> refusal;
    if (rec.in_flight >= Loop::MAX_IN_FLIGHT)
        refusal = SyncRefusal::TooManyInFlight;
    else if (rec.tokens < 1.0)
        refusal = SyncRefusal::RateLimited;
    if (refusal) {
        const std::string from = req.peer.to_base58();
        remote_lines_.line(REFUSED_GET_BLOCKS, from,
                           fmt::format("p2p: refusing get-blocks from {}: {}", from, to_string(*refusal)),
                           fmt::format("p2p: refusing get-blocks from {}:", from), pool_of(req.peer));
        if (serve_tx_) (void)serve_tx_->send(ServeResult{std::nullopt, std::move(req.channel), {}});
        return;
    }
    rec.tokens -= 1.0;
    rec.in_flight += 1;
    loop_.answers.insert_or_assign(req.id, Loop::Answer{req.peer});
    if (!serve_tx_) return;
    seam_->run_blocking([dir = loop_.data_dir.string(), known = loop_.known_frames, from = decoded->from,
                         max = std::min(decoded->max, SYNC_MAX_BLOCKS), tx = *serve_tx_,
                         permit = SyncPermit{req.peer}, channel = std::move(req.channel), lines = lines_]() mutable {
        // Whatever happens while choosing the blocks, the permit goes back with an answer.
        std::optional<SyncPlan> plan;
        try {
            plan = plan_sync(dir, from, max, known, lines);
        } catch (const std::exception& e) {
            lines.err(std::string("p2p: serving get-blocks failed: ") + e.what());
        } catch (...) {
            lines.err("p2p: serving get-blocks failed: unknown exception");
        }
        (void)tx.send(ServeResult{std::move(permit), std::move(channel), std::move(plan)});
    });
}

void EventLoop::on_serve_result(ServeResult result) {
    const auto it = result.permit ? loop_.answers.find(result.channel.id) : loop_.answers.end();
    if (it == loop_.answers.end()) {
        // A refusal: no permit to account for.
        (void)seam_->send_response(result.channel, SyncResponse{}.encode());
        return;
    }
    Loop::Answer& a = it->second;
    a.built = true;
    // The swarm reports the end of an answer it takes (ResponseSent or InboundFailure); one it does
    // not take, or a request that has ended already, gives its permit back now.
    if (a.ended || !send_answer(result)) return_permit(it);
}

bool EventLoop::send_answer(ServeResult& result) {
    // No blocks (none after the start slot, or the log could not be read): the empty list.
    if (!result.plan || result.plan->entries.empty())
        return seam_->send_response(result.channel, SyncResponse{}.encode());
    BlockingRunner blocking = [seam = std::weak_ptr<SwarmSeam>(seam_)](std::function<void()> job) {
        if (auto s = seam.lock()) s->run_blocking(std::move(job));
    };
    return seam_->send_response_body(
        result.channel, std::make_shared<SyncAnswerBody>(std::move(*result.plan), std::move(blocking), lines_));
}

void EventLoop::on_answer_ended(libp2p::RequestId id) {
    const auto it = loop_.answers.find(id);
    if (it == loop_.answers.end()) return;  // a refusal, or a request not admitted
    if (it->second.built)
        return_permit(it);
    else
        it->second.ended = true;  // the serving task still builds it: back when its result comes
}

void EventLoop::return_permit(std::unordered_map<libp2p::RequestId, Loop::Answer>::iterator it) {
    if (auto s = loop_.serving.find(it->second.peer); s != loop_.serving.end()) {
        if (s->second.in_flight > 0) --s->second.in_flight;
        if (s->second.in_flight == 0 && s->second.gone) loop_.serving.erase(s);
    }
    loop_.answers.erase(it);
}

void EventLoop::forget(const PeerId& peer) {
    loop_.peer_best_slot.erase(peer);
    loop_.chase_budget.erase(peer);
    loop_.waiting_chases.erase(peer);
    if (auto it = loop_.serving.find(peer); it != loop_.serving.end()) {
        if (it->second.in_flight > 0)
            it->second.gone = true;
        else
            loop_.serving.erase(it);
    }
}

void give_back_free_memory() {
    ::malloc_trim(0);
    ::mallopt(M_TRIM_THRESHOLD, 0);
    // Larger than the 64 KiB from which a free looks at the arena's top, far below the mmap threshold.
    // (volatile: the pair is not optimised away)
    void* volatile block = ::malloc(128 * 1024);
    ::free(block);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_BYTES));
}

void EventLoop::redial_pass() {
    const auto peers = seam_->connected_peers();
    const std::unordered_set<PeerId, SeededHash> connected(peers.begin(), peers.end());
    for (const auto& t : targets_) {
        std::optional<PeerId> p = t.p2p_peer();
        if (!p)
            if (auto it = loop_.dialed.find(t); it != loop_.dialed.end()) p = it->second;
        if (p && connected.contains(*p)) continue;
        (void)seam_->dial(t);
    }
}

// ---- The loop -------------------------------------------------------------------------------------------

namespace {

// Each source has a pump that takes at most one item (waiting for it) and holds it until the loop
// takes it; the loop sleeps on `wake` while nothing is held and the timer is not due.
struct Pumps : std::enable_shared_from_this<Pumps> {
    explicit Pumps(const asio::any_io_executor& ex)
        : wake(ex), event_taken(ex), command_taken(ex), serve_taken(ex), delivery_taken(ex) {}
    std::shared_ptr<SwarmSeam> seam;
    std::optional<libp2p::MpscReceiver<Command>> commands;
    std::optional<libp2p::MpscReceiver<ServeResult>> serve;
    std::optional<libp2p::SwarmEvent> held_event;
    std::optional<std::optional<Command>> held_command;  // an empty inner value: the queue closed
    std::optional<ServeResult> held_serve;
    std::optional<gs::Delivery> held_delivery;
    asio::steady_timer wake;
    libp2p::Signal event_taken, command_taken, serve_taken, delivery_taken;
    bool stopped = false;
    std::exception_ptr failure;  // a pump that ended by an exception; the loop ends with it

    // Stops the pumps (at their next wake-up) and lets the queues' receiving ends go now.
    void stop() {
        stopped = true;
        commands.reset();
        serve.reset();
        held_event.reset();
        held_command.reset();
        held_serve.reset();
        held_delivery.reset();
    }
    // How a pump ends: an exception is kept for the loop, which is woken to end with it.
    auto on_end() {
        return [self = std::weak_ptr<Pumps>(shared_from_this())](std::exception_ptr e) {
            auto p = self.lock();
            if (!e || !p) return;
            p->failure = e;
            p->wake.cancel();
        };
    }
};

libp2p::Task<void> pump_events(std::shared_ptr<Pumps> p) {
    for (;;) {
        while (p->held_event && !p->stopped) co_await p->event_taken.wait();
        if (p->stopped) co_return;
        libp2p::SwarmEvent ev = co_await p->seam->next_event();
        if (p->stopped) co_return;
        p->held_event = std::move(ev);
        p->wake.cancel();
    }
}

libp2p::Task<void> pump_deliveries(std::shared_ptr<Pumps> p) {
    for (;;) {
        while (p->held_delivery && !p->stopped) co_await p->delivery_taken.wait();
        if (p->stopped) co_return;
        gs::Delivery d = co_await p->seam->next_delivery();
        if (p->stopped) co_return;
        p->held_delivery = std::move(d);
        p->wake.cancel();
    }
}

libp2p::Task<void> pump_commands(std::shared_ptr<Pumps> p) {
    for (;;) {
        while (p->held_command && !p->stopped) co_await p->command_taken.wait();
        if (p->stopped) co_return;
        std::optional<Command> c = co_await p->commands->recv();
        if (p->stopped) co_return;
        const bool closed = !c;
        p->held_command = std::move(c);
        p->wake.cancel();
        if (closed) co_return;
    }
}

libp2p::Task<void> pump_serve(std::shared_ptr<Pumps> p) {
    for (;;) {
        while (p->held_serve && !p->stopped) co_await p->serve_taken.wait();
        if (p->stopped) co_return;
        std::optional<ServeResult> r = co_await p->serve->recv();
        if (p->stopped || !r) co_return;  // never closed while the loop holds a sender
        p->held_serve = std::move(r);
        p->wake.cancel();
    }
}

}  // namespace

libp2p::Task<void> run_loop(std::shared_ptr<SwarmSeam> seam, net::Sender<net::NetEvent> events, Config config,
                            libp2p::MpscReceiver<Command> commands, net::HeadSlot head_slot,
                            net::SharedU64 peer_count, LoopOptions options) {
    auto ex = co_await asio::this_coro::executor;
    EventLoop loop(seam, std::move(events), config, std::move(head_slot), std::move(peer_count), options.lines,
                   options.clock);
    loop.first_dials();

    auto serve = options.serve ? std::move(*options.serve) : libp2p::make_mpsc<ServeResult>(ex);
    loop.serve_to(serve.first);
    std::optional<libp2p::MpscSender<ServeResult>> serve_tx(std::move(serve.first));
    auto p = std::make_shared<Pumps>(ex);
    p->seam = seam;
    p->commands.emplace(std::move(commands));
    p->serve.emplace(std::move(serve.second));
    const MonoClock& clock = options.clock;
    auto next_tick = clock();  // the first tick is due at once

    std::mt19937_64 rng(options.rng_seed != 0 ? options.rng_seed : std::random_device{}());
    asio::co_spawn(ex, pump_events(p), p->on_end());
    asio::co_spawn(ex, pump_commands(p), p->on_end());
    asio::co_spawn(ex, pump_serve(p), p->on_end());
    asio::co_spawn(ex, pump_deliveries(p), p->on_end());
    // However the loop ends (an exception of a handler or of a pump included), the pumps stop and
    // the queues' receiving ends go with it.
    struct StopPumps {
        Pumps& p;
        std::optional<libp2p::MpscSender<ServeResult>>& serve_tx;
        ~StopPumps() {
            p.stop();
            serve_tx.reset();
        }
    } stop_pumps{*p, serve_tx};

    for (;;) {
        // Lets the pumps refill what the last turn took.
        co_await asio::post(ex, asio::use_awaitable);
        if (p->failure) std::rethrow_exception(p->failure);
        const auto now = clock();
        loop.send_due_chases();
        const auto lines_due = loop.flush_lines();
        const bool ready[5] = {p->held_event.has_value(), p->held_command.has_value(), p->held_serve.has_value(),
                               now >= next_tick, p->held_delivery.has_value()};
        if (std::none_of(std::begin(ready), std::end(ready), [](bool r) { return r; })) {
            // Until the redial tick, or the end of a window of limited lines; a waiting follow-up
            // looks at the engine's head every 10 ms.
            using Duration = std::chrono::steady_clock::duration;
            Duration sleep = next_tick - now;
            if (lines_due) sleep = std::min<Duration>(sleep, *lines_due - now);
            if (loop.chases_waiting()) sleep = std::min<Duration>(sleep, std::chrono::milliseconds(10));
            p->wake.expires_after(sleep);
            asio::error_code ec;
            co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        int s = static_cast<int>(rng() % 5);
        while (!ready[s]) s = (s + 1) % 5;
        if (options.on_turn && !options.on_turn(static_cast<Source>(s))) break;
        bool go_on = true;
        switch (static_cast<Source>(s)) {
            case Source::Swarm: {
                libp2p::SwarmEvent ev = std::move(*p->held_event);
                p->held_event.reset();
                p->event_taken.notify();
                go_on = loop.on_swarm_event(std::move(ev));
                break;
            }
            case Source::Commands: {
                std::optional<Command> c = std::move(*p->held_command);
                p->held_command.reset();
                p->command_taken.notify();
                go_on = loop.on_command(std::move(c));
                break;
            }
            case Source::Serve: {
                ServeResult r = std::move(*p->held_serve);
                p->held_serve.reset();
                p->serve_taken.notify();
                loop.on_serve_result(std::move(r));
                break;
            }
            case Source::Gossip: {
                gs::Delivery d = std::move(*p->held_delivery);
                p->held_delivery.reset();
                p->delivery_taken.notify();
                go_on = loop.on_gossip(d);
                break;
            }
            case Source::Timer:
                // A late tick delays the next one: a full period after this one was taken.
                next_tick = now + options.redial_period;
                loop.redial_pass();
                // The heap keeps freed memory for the next messages (keep_message_buffers in
                // start.cpp), also what a burst of peers made it hold; it goes back to the system
                // here, once a period.
                give_back_free_memory();
                break;
        }
        if (!go_on) break;
    }
}

libp2p::Task<void> run_swarm(NodeSwarm swarm, net::Sender<net::NetEvent> events, Config config,
                             libp2p::MpscReceiver<Command> commands, net::HeadSlot head_slot,
                             net::SharedU64 peer_count, BlockingRunner blocking, Lines lines) {
    std::shared_ptr<libp2p::Swarm> sw = swarm.swarm;
    LoopOptions o;
    o.lines = lines;
    co_await run_loop(live_seam(std::move(swarm), std::move(lines), std::move(blocking)), std::move(events), std::move(config),
                      std::move(commands), std::move(head_slot), std::move(peer_count), std::move(o));
    sw->shutdown();
}

}  // namespace pelun_pos::p2p
