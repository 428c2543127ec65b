#include "libp2p/src/gossipsub/behaviour.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <unordered_set>

#include "libp2p/src/varint.hpp"

namespace libp2p::gossipsub {

namespace {

Millis monotonic_now() {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch());
}

// Sequence numbers start at the wall clock in nanoseconds, so a restarted node does not reuse them.
std::uint64_t initial_seqno() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::uint64_t random_seed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::optional<std::string> ip_of(const Multiaddr& a) {
    for (const auto& c : a.components())
        if (c.code == proto::IP4 || c.code == proto::IP6) return std::string(c.value.begin(), c.value.end());
    return std::nullopt;
}

std::string seconds(Millis m) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m).count()); }

// The causes a peer is disconnected with: it took nothing of the RPC being written for
// kWriteDeadline; it fell behind what we queued for it (see the top of the header).
std::string slow_reader_cause() {
    return "gossip: peer did not read our messages within " + seconds(Gossipsub::kWriteDeadline) + " s";
}
std::string behind_cause() {
    return "gossip: peer fell behind our messages for " + seconds(Gossipsub::kKeptBackAge) + " s";
}
// Its control RPC found no room within the caps of the send queues (see evict).
std::string queue_full_cause() { return "gossip: our messages to the peer passed the send queue's cap"; }

// The unit in which the pages of a buffer become resident.
constexpr std::size_t kPage = 4096;

// The time an RPC of `n` bytes may take at kMinRate.
Millis at_min_rate(std::size_t n) { return Millis(static_cast<std::int64_t>(n * 1000 / Gossipsub::kMinRate)); }

}  // namespace

Gossipsub::Gossipsub(GossipsubConfig config, Ed25519Keypair key, GossipsubHandlers handlers, Router::Clock clock)
    : cfg_(config),
      handlers_(std::move(handlers)),
      clock_(clock ? std::move(clock) : Router::Clock(monotonic_now)),
      router_(std::move(config), std::move(key), *this, clock_, random_seed(), initial_seqno()) {
    if (!handlers_.on_message) router_.keep_deliveries();
}

pelun::Result<std::shared_ptr<Gossipsub>, std::string> Gossipsub::create(GossipsubConfig config, Ed25519Keypair key,
                                                                        GossipsubHandlers handlers,
                                                                        Router::Clock clock) {
    if (auto e = validate(config)) return pelun::Err{*e};
    return std::make_shared<Gossipsub>(std::move(config), std::move(key), std::move(handlers), std::move(clock));
}

Gossipsub::~Gossipsub() {
    if (heartbeat_) heartbeat_->cancel();
}

std::vector<std::string> Gossipsub::protocols() const { return {cfg_.protocol_v11, cfg_.protocol_v10}; }

Protocol Gossipsub::protocol_of(const std::string& id) const {
    return id == cfg_.protocol_v11 ? Protocol::V1_1 : Protocol::V1_0;
}

void Gossipsub::attach(Host& host) {
    host_ = &host;
    heartbeat_ = std::make_shared<asio::steady_timer>(host.executor());
    delivery_waiting_ = std::make_shared<Signal>(host.executor());
    asio::co_spawn(host.executor(), heartbeat_loop(), asio::detached);
}

Task<void> Gossipsub::heartbeat_loop() {
    std::weak_ptr<Gossipsub> weak = weak_from_this();
    std::shared_ptr<asio::steady_timer> timer = heartbeat_;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += cfg_.heartbeat_interval;
        // A late tick delays the next one rather than bunching them.
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + cfg_.heartbeat_interval;
        timer->expires_at(next);
        asio::error_code ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
        auto self = weak.lock();
        if (!self || ec) co_return;
        self->router_.heartbeat();
        self->enforce_time_limits();
    }
}

void Gossipsub::enforce_time_limits() {
    const Millis now = clock_();
    std::vector<std::pair<PeerId, std::string>> disconnect;
    for (auto& [peer, info] : peers_) {
        if (info.inbound && info.partial) {
            const Partial& p = *info.partial;
            const Millis deadline = p.started + kMessageTimeout + at_min_rate(p.announced);
            if (now - p.latest > kMessageTimeout || now > deadline) {
                release(*info.partial);
                info.partial.reset();
                info.inbound->reset();  // its reader ends
                info.inbound = nullptr;
            }
        }
        if (!info.out || info.out->closed) continue;
        Outbound& out = *info.out;
        if (out.writing_since && now - std::max(*out.writing_since, out.progress_at) > kWriteDeadline) {
            disconnect.emplace_back(peer, slow_reader_cause());
            continue;
        }
        // Kept-back frames that have waited too long, the oldest first (it has waited longest).
        bool control_late = false;
        while (!out.queue.empty() && out.waited(out.queue.front(), now) > kKeptBackAge) {
            if (out.queue.front().kind == Kind::Control) {
                control_late = true;
                break;
            }
            drop_frame(out, out.queue.begin());
            out.fall_behind(now);
        }
        if (control_late || (out.behind_since && out.behind_for(now) > kKeptBackAge))
            disconnect.emplace_back(peer, behind_cause());
    }
    for (const auto& [peer, cause] : disconnect) {
        host_->disconnect(peer, cause);
        drop_peer(peer);  // done already by the close, unless the peer had no connection left
    }
}

std::optional<Millis> Gossipsub::last_arrival(const PeerId& peer) const {
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.partial) return std::nullopt;
    return it->second.partial->latest;
}

std::size_t Gossipsub::partial_bytes(const PeerId& peer) const {
    auto it = peers_.find(peer);
    return it != peers_.end() && it->second.partial ? it->second.partial->held : 0;
}

std::optional<Millis> Gossipsub::last_step(const PeerId& peer) const {
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.out || !it->second.out->writing_since) return std::nullopt;
    return it->second.out->progress_at;
}

std::size_t Gossipsub::queued_bytes(const PeerId& peer) const {
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.out) return 0;
    const Outbound& out = *it->second.out;
    return out.queued_bytes + (out.writing ? out.writing->rpc_size : 0);
}

void Gossipsub::note_endpoint(const PeerId& peer, bool dialer, const Multiaddr& remote) {
    // The record exists from the connection's start to its peer's last close; an endpoint told
    // after that belongs to a peer that is gone.
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    PeerInfo& info = it->second;
    info.dialer = info.dialer || dialer;
    if (!info.ip) info.ip = ip_of(remote);
    if (info.protocol) router_.add_peer(peer, *info.protocol, info.dialer, info.ip);
}

void Gossipsub::join_router(const PeerId& peer, Protocol p) {
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.protocol) return;
    it->second.protocol = p;
    router_.add_peer(peer, p, it->second.dialer, it->second.ip);
}

void Gossipsub::on_connection_established(const PeerId& peer, ConnectionId, std::size_t) { ensure_outbound(peer); }

void Gossipsub::ensure_outbound(const PeerId& peer) {
    PeerInfo& info = peers_[peer];
    if (info.leaving || (info.out && !info.out->closed)) return;  // one outbound stream per peer
    info.out = std::make_shared<Outbound>();
    info.out->wake = std::make_shared<Signal>(host_->executor());
    asio::co_spawn(host_->executor(), open_outbound(peer, info.out, false), asio::detached);
}

void Gossipsub::on_connection_closed(const PeerId& peer, ConnectionId, std::size_t remaining) {
    if (remaining > 0) return;
    drop_peer(peer);
    reopens_.erase(peer);
}

void Gossipsub::drop_peer(const PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    if (it->second.out) {
        it->second.out->closed = true;
        clear(*it->second.out);
        if (it->second.out->stream) it->second.out->stream->reset();
        it->second.out->wake->notify();
    }
    if (it->second.partial) release(*it->second.partial);
    if (it->second.inbound) it->second.inbound->reset();
    peers_.erase(it);
    router_.remove_peer(peer);
}

void Gossipsub::clear(Outbound& out) {
    for (const auto& f : out.queue) unhold(f);
    out.queue.clear();
    out.queued_bytes = 0;
    if (out.writing) unhold(*out.writing);
    out.writing.reset();  // the writer no longer counts it when it ends
}

void Gossipsub::hold(const Outbound::Frame& f) {
    queued_total_ += f.own_size;
    for (const auto& p : f.pieces)
        if (p.shared && refs_[p.shared.get()]++ == 0) queued_total_ += p.shared->bytes.size();
}

void Gossipsub::unhold(const Outbound::Frame& f) {
    queued_total_ -= f.own_size;
    for (const auto& p : f.pieces) {
        if (!p.shared) continue;
        auto it = refs_.find(p.shared.get());
        if (--it->second > 0) continue;
        refs_.erase(it);
        queued_total_ -= p.shared->bytes.size();
    }
}

std::size_t Gossipsub::growth(const Outbound::Frame& f) const {
    std::size_t n = f.own_size;
    for (auto p = f.pieces.begin(); p != f.pieces.end(); ++p) {
        if (!p->shared || refs_.count(p->shared.get())) continue;
        const bool repeat = std::any_of(f.pieces.begin(), p, [&](const Piece& q) { return q.shared == p->shared; });
        if (!repeat) n += p->shared->bytes.size();
    }
    return n;
}

std::size_t Gossipsub::held(const Outbound& out) const {
    std::size_t n = 0;
    std::unordered_set<const WireMessage*> mine;
    auto add = [&](const Outbound::Frame& f) {
        n += f.own_size;
        for (const auto& p : f.pieces)
            if (p.shared && mine.insert(p.shared.get()).second) n += p.shared->bytes.size();
    };
    for (const auto& f : out.queue) add(f);
    if (out.writing) add(*out.writing);
    return n;
}

void Gossipsub::evict(const PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.leaving) return;
    PeerInfo& info = it->second;
    info.leaving = true;
    if (info.out) {
        info.out->closed = true;
        clear(*info.out);
        if (info.out->stream) info.out->stream->reset();
        info.out->wake->notify();
    }
    asio::post(host_->executor(), [weak = weak_from_this(), peer] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->peers_.find(peer);
        if (it == self->peers_.end() || !it->second.leaving) return;
        self->host_->disconnect(peer, queue_full_cause());
        self->drop_peer(peer);  // done already by the close, unless the peer had no connection left
    });
}

void Gossipsub::release(Partial& p) {
    partial_bytes_ -= p.held;
    p.held = 0;
    if (p.bytes.mapped()) keep_spare(std::move(p.bytes), std::max(p.touched, p.arrived));
    p.bytes = pelun::FrameBuffer();
    p.dropped = true;
}

pelun::Result<pelun::FrameBuffer, pelun::IoError> Gossipsub::buffer_for(std::size_t n, std::size_t& touched) {
    touched = 0;
    if (n <= pelun::FrameBuffer::kSmall) return pelun::FrameBuffer::of_size(n);
    if (!spares_.empty()) {
        Spare s = std::move(spares_.back());
        spares_.pop_back();
        spare_bytes_ -= s.touched;
        touched = s.touched;
        return std::move(s.buffer);
    }
    return pelun::FrameBuffer::of_size(std::max(n, cfg_.max_transmit_size));
}

void Gossipsub::keep_spare(pelun::FrameBuffer buffer, std::size_t touched) {
    // A mapping with nothing written saves nothing but the call that maps it: unmapped, as are
    // those beyond kMaxSpares or kSpareBytes.
    if (buffer.size() < cfg_.max_transmit_size || touched == 0 || spares_.size() >= kMaxSpares ||
        spare_bytes_ + touched > kSpareBytes)
        return;
    spare_bytes_ += touched;
    spares_.push_back(Spare{std::move(buffer), touched});
}

void Gossipsub::keep_within_partial_budget() {
    while (partial_bytes_ > partial_budget_) {
        Partial* stalest = nullptr;
        for (auto& [peer, info] : peers_) {
            Partial* p = info.partial.get();
            if (!p || p->dropped || p->held == 0) continue;
            if (!stalest || p->step_at < stalest->step_at || (p->step_at == stalest->step_at && p->held > stalest->held))
                stalest = p;
        }
        if (!stalest) return;
        release(*stalest);
        ++partials_dropped_;
    }
}

void Gossipsub::count_drop(Kind kind, std::size_t bytes) {
    (kind == Kind::Own ? drops_.own : kind == Kind::Reply ? drops_.replies : drops_.forwarded) += 1;
    drops_.bytes += bytes;
}

void Gossipsub::drop_frame(Outbound& out, std::deque<Outbound::Frame>::iterator it) {
    count_drop(it->kind, it->rpc_size);
    out.queued_bytes -= it->rpc_size;
    unhold(*it);
    out.queue.erase(it);
}

bool Gossipsub::make_room(Outbound& out, Kind upto, const std::function<bool()>& fits) {
    for (Kind k : {Kind::Reply, Kind::Forwarded, Kind::Own}) {
        if (k > upto) break;
        for (auto it = out.queue.begin(); !fits() && it != out.queue.end();) {
            if (it->kind != k) {
                ++it;
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(it - out.queue.begin());
            drop_frame(out, it);
            it = out.queue.begin() + static_cast<std::ptrdiff_t>(at);
            out.fall_behind(clock_());
        }
    }
    return fits();
}

bool Gossipsub::make_room_in_total(const Outbound::Frame& f, Kind upto) {
    auto fits = [&] { return queued_total_ + growth(f) <= queued_budget_; };
    // Every peer's kept-back replies go before anyone's messages.
    for (Kind pass : {Kind::Reply, upto}) {
        while (!fits()) {
            Outbound* fullest = nullptr;
            for (auto& [p, info] : peers_) {
                Outbound* o = info.out.get();
                if (!o || o->closed || (fullest && o->queued_bytes <= fullest->queued_bytes)) continue;
                if (std::any_of(o->queue.begin(), o->queue.end(), [&](const Outbound::Frame& q) { return q.kind <= pass; }))
                    fullest = o;
            }
            if (!fullest) break;
            // Until the total has gone down (a dropped message that other queues share frees
            // nothing), then the fullest again; a peer left with nothing that may give way is not
            // chosen again.
            const std::size_t before = queued_total_;
            make_room(*fullest, pass, [&] { return queued_total_ < before || fits(); });
        }
    }
    return fits();
}

Task<void> Gossipsub::open_outbound(PeerId peer, std::shared_ptr<Outbound> out, bool reopen) {
    auto self = shared_from_this();
    if (reopen) {
        asio::steady_timer delay(host_->executor(), kReopenDelay);
        asio::error_code ec;
        co_await delay.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (out->closed) co_return;
    std::vector<std::string> ids = protocols();
    auto st = co_await host_->open_stream(peer, std::move(ids));
    if (!st || out->closed) {
        if (st) (*st)->reset();
        // A peer that does not speak our gossip takes no part; one that no longer answers leaves.
        auto it = peers_.find(peer);
        if (reopen && it != peers_.end() && it->second.out == out) drop_peer(peer);
        co_return;
    }
    out->stream = *st;
    out->opened_at = clock_();
    join_router(peer, protocol_of(out->stream->protocol()));
    while (!out->closed) {
        if (out->queue.empty()) {
            co_await out->wake->wait();
            continue;
        }
        auto frame = std::make_shared<const Outbound::Frame>(std::move(out->queue.front()));
        out->queue.pop_front();
        out->queued_bytes -= frame->rpc_size;
        out->writing = frame;
        out->writing_since = out->progress_at = clock_();
        // The last of what was kept back has come to be written: the peer has caught up.
        if (out->queue.empty()) out->behind_since.reset();
        if (frame->rpc_size > kStep) {
            out->excuse_from = *out->writing_since;
            out->excuse_until = *out->writing_since + at_min_rate(frame->rpc_size);
        }
        // In steps, so that the write deadline sees the peer take our bytes.
        StreamResult<pelun::Unit> w = pelun::Unit{};
        for (std::size_t i = 0; w && i < frame->pieces.size(); ++i) {
            const Piece& piece = frame->pieces[i];
            const std::array<pelun::ByteView, 2> parts{pelun::ByteView(piece.own),
                                                       piece.shared ? pelun::view(piece.shared->bytes) : pelun::ByteView()};
            for (const pelun::ByteView& part : parts) {
                for (std::size_t pos = 0; w && pos < part.size(); pos += kStep) {
                    w = co_await out->stream->write(part.subspan(pos, std::min(kStep, part.size() - pos)));
                    if (w) out->progress_at = clock_();
                }
            }
        }
        if (out->excuse_from) {
            out->excused_done = out->excused(clock_());
            out->excuse_from.reset();
        }
        if (out->writing == frame) {  // not when the queue was cleared meanwhile
            unhold(*frame);
            out->writing.reset();
        }
        out->writing_since.reset();
        // Written, and nothing kept back: the peer has caught up.
        if (w && out->queue.empty()) out->behind_since.reset();
        if (!w) {
            if (out->closed) co_return;  // let go of already: the peer leaves
            out->closed = true;
            out->stream->reset();
            clear(*out);
            auto it = peers_.find(peer);
            if (it == peers_.end() || it->second.out != out) co_return;
            const bool young = clock_() - *out->opened_at < kMessageTimeout;  // see kMaxReopens
            if (!host_->is_connected(peer) || (young && ++reopens_[peer] > kMaxReopens)) {
                drop_peer(peer);
                co_return;
            }
            // Still connected: the peer keeps its place in the router and a new stream opens a
            // moment later, starting with our subscriptions. What the dead stream held is lost.
            auto fresh = std::make_shared<Outbound>();
            fresh->wake = std::make_shared<Signal>(host_->executor());
            it->second.out = fresh;
            pb::RPC hello;
            for (const auto& t : router_.subscriptions()) {
                auto* sub = hello.add_subscriptions();
                sub->set_subscribe(true);
                sub->set_topicid(t);
            }
            if (hello.subscriptions_size() > 0) send(peer, std::move(hello));
            asio::co_spawn(host_->executor(), open_outbound(peer, fresh, true), asio::detached);
            co_return;
        }
    }
}

void Gossipsub::on_inbound_stream(StreamPtr stream) {
    const PeerId peer = stream->peer();
    // A stream whose negotiation ended after the peer's last connection closed has nobody behind it.
    if (!host_->is_connected(peer)) {
        stream->reset();
        return;
    }
    // A peer that opens a stream to us gets one back, also after our earlier one failed.
    ensure_outbound(peer);
    PeerInfo& info = peers_.at(peer);
    if (info.leaving) {
        stream->reset();
        return;
    }
    // One inbound stream per peer: the newer one is where the peer now writes (js-libp2p and
    // rust-libp2p peers open another only after giving up the one before).
    if (info.inbound) info.inbound->reset();
    if (info.partial) release(*info.partial);
    info.partial.reset();
    info.inbound = stream;
    join_router(peer, protocol_of(stream->protocol()));
    asio::co_spawn(host_->executor(), read_inbound(peer, stream), asio::detached);
}

Task<void> Gossipsub::read_inbound(PeerId peer, StreamPtr stream) {
    auto self = shared_from_this();
    // The peer's record while this is still its inbound stream.
    auto current = [&]() -> PeerInfo* {
        auto it = peers_.find(peer);
        return it != peers_.end() && it->second.inbound == stream ? &it->second : nullptr;
    };
    // The RPC being read, out of the budget when the reader ends however it ends.
    std::shared_ptr<Partial> part;
    struct Done {
        Gossipsub& g;
        std::shared_ptr<Partial>& p;
        ~Done() {
            if (p) g.release(*p);
        }
    } done{*this, part};
    for (;;) {
        auto more = co_await stream->await_data();
        if (!more || !*more) break;
        PeerInfo* info = current();
        if (!info) break;
        const Millis now = clock_();
        part = std::make_shared<Partial>();
        part->started = part->latest = part->step_at = now;
        info->partial = part;
        auto len = co_await stream->read_uvarint();
        if (!len || *len > cfg_.max_transmit_size) break;  // a frame over the transmit size: reset
        if (!current() || current()->partial != part) break;
        const auto announced = part->announced = static_cast<std::size_t>(*len);
        auto buffer = buffer_for(announced, part->touched);
        if (!buffer) break;
        part->bytes = std::move(buffer).value();
        if (!part->bytes.mapped() || part->touched > 0) {
            // On the heap, whole from the start; or a spare mapping, whose pages written before
            // are resident already.
            part->held = part->bytes.mapped() ? (part->touched + kPage - 1) / kPage * kPage : announced;
            partial_bytes_ += part->held;
            keep_within_partial_budget();
        }
        pelun::Bytes sink;  // where the rest of an RPC that gave up its bytes goes
        while (part->arrived < announced) {
            auto more = co_await stream->await_data();
            if (!more || !*more || !current() || current()->partial != part) break;
            // Taken without waiting, straight into the buffer (a release while this reader waited
            // has freed it: then into the sink).
            const std::size_t want = std::min(announced - part->arrived, kStep);
            if (part->dropped) sink.resize(want);
            const std::size_t got =
                stream->take_buffered(part->dropped ? sink.data() : part->bytes.data() + part->arrived, want);
            const Millis at = clock_();
            part->latest = at;
            if ((part->arrived + got) / kStep != part->arrived / kStep) part->step_at = at;
            part->arrived += got;
            if (part->dropped) continue;
            // A mapping's pages become resident as they are written.
            const std::size_t held =
                part->bytes.mapped() ? (std::max(part->touched, part->arrived) + kPage - 1) / kPage * kPage : announced;
            partial_bytes_ += held - part->held;
            part->held = held;
            keep_within_partial_budget();
        }
        if (part->arrived < announced) break;  // end of stream, reset, or replaced
        if (PeerInfo* i = current(); i && i->partial == part) i->partial.reset();
        const bool whole = !part->dropped;
        pelun::FrameBuffer rpc = std::move(part->bytes);
        const std::size_t touched = std::max(part->touched, announced);
        partial_bytes_ -= part->held;
        part.reset();
        if (!whole) continue;
        router_.handle_frame(peer, pelun::ByteView(rpc.data(), announced));
        if (rpc.mapped()) keep_spare(std::move(rpc), touched);
    }
    stream->reset();
    if (PeerInfo* info = current()) {
        info->inbound = nullptr;
        if (info->partial == part) info->partial.reset();
    }
}

bool Gossipsub::send(const PeerId& peer, pb::RPC rpc) {
    return send(peer, OutRpc::of(std::move(rpc), router_.local_peer_id().bytes()));
}

bool Gossipsub::send(const PeerId& peer, const OutRpc& rpc) { return queue(peer, rpc, kind_of(rpc)); }

bool Gossipsub::send_reply(const PeerId& peer, const OutRpc& rpc) { return queue(peer, rpc, Kind::Reply); }

bool Gossipsub::queue(const PeerId& peer, const OutRpc& rpc, Kind kind) {
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.leaving || !it->second.out || it->second.out->closed) return false;
    Outbound& out = *it->second.out;
    const std::size_t size = rpc.byte_size();
    const Millis now = clock_();
    auto refuse = [&] {
        count_drop(kind, size);
        return false;
    };
    auto fits_peer = [&] { return out.queue.size() < kMaxQueuedRpcs && out.queued_bytes + size <= kMaxQueuedBytes; };
    if (kind == Kind::Reply) {
        // Charged to its peer alone: queued where there is room, or dropped (see the top of the
        // header).
        if (!fits_peer()) return refuse();
        Outbound::Frame frame = frame_of(rpc, size, kind, now, out.excused(now));
        if (queued_total_ + growth(frame) > queued_budget_) return refuse();
        enqueue(out, std::move(frame));
        return true;
    }
    // A message may push out kept-back replies and forwarded messages, control our own messages
    // too: a full queue refuses our own messages as before (the publisher hears of it), rather
    // than losing older ones.
    const Kind upto = kind == Kind::Control ? Kind::Own : Kind::Forwarded;
    if (!make_room(out, upto, fits_peer)) {
        if (kind != Kind::Control) return refuse();
        evict(peer);  // nothing but control in the way of its control: it has not taken it
        return false;
    }
    Outbound::Frame frame = frame_of(rpc, size, kind, now, out.excused(now));
    if (!make_room_in_total(frame, upto)) {
        if (kind != Kind::Control) return refuse();
        // Our own control is not refused: the peer that holds the most goes, until the control
        // fits or this peer is the one. A message shared by several queues counts in full for
        // each: letting one of its holders go may free nothing of it, and then the next goes.
        while (queued_total_ + growth(frame) > queued_budget_) {
            std::optional<PeerId> hog;
            std::size_t most = 0;
            for (const auto& [p, info] : peers_) {
                if (!info.out || info.out->closed) continue;
                if (const std::size_t n = held(*info.out); n > most) {
                    most = n;
                    hog = p;
                }
            }
            if (!hog || *hog == peer) {
                evict(peer);
                return false;
            }
            evict(*hog);
        }
    }
    enqueue(out, std::move(frame));
    return true;
}

void Gossipsub::enqueue(Outbound& out, Outbound::Frame frame) {
    hold(frame);
    out.queued_bytes += frame.rpc_size;
    out.queue.push_back(std::move(frame));
    out.wake->notify();
}

Gossipsub::Outbound::Frame Gossipsub::frame_of(const OutRpc& rpc, std::size_t size, Kind kind, Millis now,
                                               Millis excused) const {
    Outbound::Frame f{rpc.pieces(kInlineMessage), size, size, kind, now, excused};
    for (const auto& p : f.pieces)
        if (p.shared) f.own_size -= p.shared->bytes.size();
    return f;
}

Gossipsub::Kind Gossipsub::kind_of(const OutRpc& rpc) const {
    if (rpc.rest.subscriptions_size() > 0 || rpc.rest.has_control() || rpc.messages.empty()) return Kind::Control;
    for (const auto& m : rpc.messages)
        if (!m->ours) return Kind::Forwarded;
    return Kind::Own;
}

void Gossipsub::deliver(const Delivery& d) {
    if (handlers_.on_message) handlers_.on_message(d);
}

void Gossipsub::delivery_waiting() {
    if (delivery_waiting_) delivery_waiting_->notify();
}

Task<Delivery> Gossipsub::next_delivery() {
    auto self = shared_from_this();
    std::shared_ptr<Signal> waiting = delivery_waiting_;
    for (;;) {
        if (auto d = router_.take_delivery()) co_return std::move(*d);
        co_await waiting->wait();
    }
}

void Gossipsub::connect(const PeerId& peer, const pelun::Bytes& signed_record) {
    if (handlers_.on_px_peer) handlers_.on_px_peer(peer, signed_record);
}

}  // namespace libp2p::gossipsub
