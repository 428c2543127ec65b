#include "libp2p/src/gossipsub/behaviour.hpp"

#include <algorithm>
#include <chrono>
#include <random>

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

// Our RPCs go to the stream in pieces of this size; each piece taken is progress for the write
// deadline.
constexpr std::size_t kWriteStep = 64 * 1024;

// The cause a peer dropped for kWriteDeadline is disconnected with.
std::string slow_reader_cause() {
    return "gossip: peer did not read our messages within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Gossipsub::kWriteDeadline).count()) + " s";
}

}  // namespace

Gossipsub::Gossipsub(GossipsubConfig config, Ed25519Keypair key, GossipsubHandlers handlers, Router::Clock clock)
    : cfg_(config),
      handlers_(std::move(handlers)),
      clock_(clock ? std::move(clock) : Router::Clock(monotonic_now)),
      router_(std::move(config), std::move(key), *this, clock_, random_seed(), initial_seqno()) {}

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
    std::vector<PeerId> stalled;
    for (auto& [peer, info] : peers_) {
        if (info.inbound && info.arrived_at && now - *info.arrived_at > kMessageTimeout) {
            info.inbound->reset();  // its reader ends and lets go of what arrived
            info.inbound = nullptr;
            info.arrived_at.reset();
        }
        if (!info.out || info.out->closed) continue;
        if (auto since = info.out->stalled_since(); since && now - *since > kWriteDeadline) stalled.push_back(peer);
    }
    for (const PeerId& peer : stalled) {
        host_->disconnect(peer, slow_reader_cause());
        drop_peer(peer);  // done already by the close, unless the peer had no connection left
    }
}

std::optional<Millis> Gossipsub::last_arrival(const PeerId& peer) const {
    auto it = peers_.find(peer);
    return it != peers_.end() ? it->second.arrived_at : std::nullopt;
}

std::size_t Gossipsub::queued_bytes(const PeerId& peer) const {
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.out) return 0;
    return it->second.out->queued_bytes + it->second.out->writing_size;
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
    if (info.out && !info.out->closed) return;  // one outbound stream per peer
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
        it->second.out->queue.clear();
        it->second.out->queued_bytes = 0;
        if (it->second.out->stream) it->second.out->stream->reset();
        it->second.out->wake->notify();
    }
    if (it->second.inbound) it->second.inbound->reset();
    peers_.erase(it);
    router_.remove_peer(peer);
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
        Outbound::Frame frame = std::move(out->queue.front());
        out->queue.pop_front();
        out->queued_bytes -= frame.rpc_size;
        out->writing_size = frame.rpc_size;
        out->writing_since = frame.queued_at;
        // In steps, so that the write deadline sees the peer take our bytes.
        StreamResult<pelun::Unit> w = pelun::Unit{};
        for (std::size_t pos = 0; w && pos < frame.bytes.size(); pos += kWriteStep) {
            const std::size_t n = std::min(kWriteStep, frame.bytes.size() - pos);
            w = co_await out->stream->write(pelun::ByteView(frame.bytes.data() + pos, n));
            if (w) out->progress_at = clock_();
        }
        out->writing_size = 0;
        out->writing_since.reset();
        if (!w) {
            out->closed = true;
            out->stream->reset();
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
    // One inbound stream per peer: the newer one is where the peer now writes (js-libp2p and
    // rust-libp2p peers open another only after giving up the one before).
    if (info.inbound) info.inbound->reset();
    info.inbound = stream;
    info.arrived_at.reset();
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
    auto arrived = [&] {
        if (PeerInfo* info = current()) info->arrived_at = clock_();
    };
    for (;;) {
        auto more = co_await stream->await_data();
        if (!more || !*more) break;
        arrived();
        auto frame = co_await stream->read_length_prefixed(cfg_.max_transmit_size, arrived);
        if (PeerInfo* info = current()) info->arrived_at.reset();
        if (!frame) break;  // end of stream, reset, or a frame over the transmit size
        router_.handle_frame(peer, *frame);
    }
    stream->reset();
    if (PeerInfo* info = current()) info->inbound = nullptr;
}

bool Gossipsub::send(const PeerId& peer, pb::RPC rpc) {
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.out || it->second.out->closed) return false;
    Outbound& out = *it->second.out;
    const std::size_t size = rpc.ByteSizeLong();
    if (out.queue.size() >= kMaxQueuedRpcs || out.queued_bytes + size > kMaxQueuedBytes) return false;
    // Encoded once, straight into the frame the stream writes.
    pelun::Bytes frame = uvarint(size);
    const std::size_t head = frame.size();
    frame.resize(head + size);
    if (!rpc.SerializeToArray(frame.data() + head, static_cast<int>(size))) return false;
    out.queue.push_back(Outbound::Frame{std::move(frame), size, clock_()});
    out.queued_bytes += size;
    out.wake->notify();
    return true;
}

void Gossipsub::deliver(const Delivery& d) {
    if (handlers_.on_message) handlers_.on_message(d);
}

void Gossipsub::connect(const PeerId& peer, const pelun::Bytes& signed_record) {
    if (handlers_.on_px_peer) handlers_.on_px_peer(peer, signed_record);
}

}  // namespace libp2p::gossipsub
