/*
 * Runs request-response exchanges with one stream per request on top of a Host. send_request
 * spawns outbound, which opens a stream for the first configured protocol, writes the request
 * through the codec, waits for the lazily negotiated protocol answer, closes its writing side and
 * reads the response. Inbound streams pass per-connection counters (streams_, undelivered_,
 * awaiting_end_) before inbound reads the request, hands it to the sink as InboundRequest and
 * parks a Pending entry. send_response, send_response_body or on_connection_closed then fill in
 * that entry and signal it. Deadline timers reset the stream on expiry, and their fired flags turn
 * the resulting stream errors into Timeout reports.
 */
#include "libp2p/src/request_response.hpp"

namespace libp2p {

using pelun::Bytes;
using pelun::Err;
using pelun::Unit;

namespace {
// Maps each kind to fixed text; the return after the switch covers a value outside the listed
// enumerators.
const char* name(OutboundFailureKind k) {
    switch (k) {
        case OutboundFailureKind::DialFailure: return "Failed to dial the requested peer";
        case OutboundFailureKind::Timeout: return "Timeout while waiting for a response";
        case OutboundFailureKind::ConnectionClosed: return "Connection was closed before a response was received";
        case OutboundFailureKind::UnsupportedProtocols: return "The remote supports none of the requested protocols";
        case OutboundFailureKind::Io: return "IO error on outbound stream";
    }
    return "outbound failure";
}
const char* name(InboundFailureKind k) {
    switch (k) {
        case InboundFailureKind::Timeout: return "Timeout while receiving request or sending response";
        case InboundFailureKind::ConnectionClosed: return "Connection was closed before a response could be sent";
        case InboundFailureKind::ResponseOmission: return "The response channel was dropped without sending a response";
        case InboundFailureKind::Io: return "IO error on inbound stream";
    }
    return "inbound failure";
}
}  // namespace

// Appends a non-empty message after a colon, e.g. Timeout with message "x" gives "Timeout while
// waiting for a response: x"; an empty message gives the bare text.
std::string describe(const OutboundFailure& f) {
    return f.message.empty() ? name(f.kind) : std::string(name(f.kind)) + ": " + f.message;
}
std::string describe(const InboundFailure& f) {
    return f.message.empty() ? name(f.kind) : std::string(name(f.kind)) + ": " + f.message;
}

// Never calls the whole callback: the request is read until the requester closes its side, with
// max_request_ (1 MiB by default) passed as the limit.
Task<StreamResult<Bytes>> ReadToEndCodec::read_request(const std::string&, Stream& s, RequestWhole) {
    return s.read_to_end(max_request_);
}
Task<StreamResult<Bytes>> ReadToEndCodec::read_response(const std::string&, Stream& s) { return s.read_to_end(max_response_); }
// Writes the bytes unframed; the message's end is marked by the close_write that outbound does
// afterwards.
Task<StreamResult<Unit>> ReadToEndCodec::write_request(const std::string&, Stream& s, Bytes req) {
    co_return co_await s.write(req);
}
Task<StreamResult<Unit>> ReadToEndCodec::write_response(const std::string&, Stream& s, Bytes resp) {
    co_return co_await s.write(resp);
}

RequestResponse::RequestResponse(RequestResponseConfig cfg, std::shared_ptr<RequestResponseCodec> codec, Sink sink)
    : cfg_(std::move(cfg)), codec_(std::move(codec)), sink_(std::move(sink)) {}

// One count per connection is shared by inbound and outbound streams, so both directions together
// stay within max_concurrent_streams; false means the connection is full.
bool RequestResponse::take_slot(ConnectionId c) { return streams_.take(c, cfg_.max_concurrent_streams); }

void RequestResponse::release_slot(ConnectionId c) { streams_.release(c); }

// Ids come from the same counter as inbound ids, so no two exchanges of this instance share one.
// The result arrives later through the sink, and the captured shared pointer keeps this object
// alive while outbound runs. attach must have set host_ first.
RequestId RequestResponse::send_request(const PeerId& peer, Bytes request) {
    RequestId id = next_id_++;
    asio::co_spawn(host_->executor(),
                   [self = shared_from_this(), peer, id, r = std::move(request)]() mutable {
                       return self->outbound(peer, id, std::move(r));
                   },
                   asio::detached);
    return id;
}

namespace {
// Resets the stream when the time-out expires first.
struct Deadline {
    std::shared_ptr<asio::steady_timer> t;
    // Shared with the timer callback so it outlives the Deadline; it becomes true only when the
    // timer expires, never on cancel.
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
    Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds d, StreamPtr s)
        : t(std::make_shared<asio::steady_timer>(ex, d)) {
        // A weak pointer, so a pending timer does not keep the stream alive.
        std::weak_ptr<Stream> w = s;
        auto f = fired;
        t->async_wait([w, f](const asio::error_code& ec) {
            // A cancel from the destructor arrives here as an error and must not reset the stream.
            if (ec) return;
            *f = true;
            if (auto st = w.lock()) st->reset();
        });
    }
    // Cancelling on scope exit keeps a finished exchange from being reset later by its old timer.
    ~Deadline() { t->cancel(); }
};
}  // namespace

Task<void> RequestResponse::outbound(PeerId peer, RequestId id, Bytes request) {
    auto self = shared_from_this();
    // protocols must not be empty; requests always propose only the first entry.
    const std::string& proto = cfg_.protocols.front();
    auto fail = [&](OutboundFailureKind k, std::string m) { sink_(OutboundFailure{proto, peer, id, k, std::move(m)}); };
    // No dial is attempted: a request needs an existing connection and otherwise fails at once as
    // DialFailure.
    if (!host_->is_connected(peer)) {
        fail(OutboundFailureKind::DialFailure, "peer not connected");
        co_return;
    }
    std::vector<std::string> protos{proto};
    auto st = co_await host_->open_stream(peer, std::move(protos));
    if (!st) {
        // Unsupported and ConnectionClosed keep their meaning; every other open error is reported
        // as Io.
        auto k = st.error().kind == StreamError::Kind::Unsupported ? OutboundFailureKind::UnsupportedProtocols
                 : st.error().kind == StreamError::Kind::ConnectionClosed ? OutboundFailureKind::ConnectionClosed
                                                                          : OutboundFailureKind::Io;
        fail(k, describe(st.error()));
        co_return;
    }
    StreamPtr s = *st;
    ConnectionId conn = s->connection();
    // Over the limit the freshly opened stream is reset and the request is reported as Io with its
    // own message.
    if (!take_slot(conn)) {
        s->reset();
        fail(OutboundFailureKind::Io, "too many concurrent streams");
        co_return;
    }
    // Started only after the slot is held, and covers the write, the protocol answer, the close
    // and the whole response read.
    Deadline deadline(host_->executor(), cfg_.request_timeout, s);
    // Placeholder that every later branch overwrites.
    StreamResult<Bytes> resp = Err{StreamError{StreamError::Kind::Io, ""}};
    auto w = co_await codec_->write_request(proto, *s, std::move(request));
    // The writing side closes only once the remote has accepted the protocol: a js-libp2p listener
    // that finds the request's end arriving with the negotiation resets the stream.
    if (w) w = co_await s->await_lazy_answer();
    // Each step runs only if the one before succeeded, so the first error is the one carried into
    // resp.
    if (w) w = co_await s->close_write();
    if (w)
        resp = co_await codec_->read_response(proto, *s);
    else
        resp = Err{w.error()};
    // Released before the sink runs, so a handler that sends a new request from inside the sink
    // finds the slot free.
    release_slot(conn);
    if (resp) {
        sink_(ResponseReceived{proto, peer, id, std::move(*resp)});
        co_return;
    }
    s->reset();
    const auto& e = resp.error();
    // The timer resets the stream, which makes the pending read fail with some stream error; the
    // fired flag reports Timeout whatever that error's kind.
    if (*deadline.fired)
        fail(OutboundFailureKind::Timeout, "");
    else if (e.kind == StreamError::Kind::Unsupported)
        fail(OutboundFailureKind::UnsupportedProtocols, e.message);
    else if (e.kind == StreamError::Kind::ConnectionClosed)
        fail(OutboundFailureKind::ConnectionClosed, "");
    else
        fail(OutboundFailureKind::Io, describe(e));
}

// A stream must pass two limits: the concurrent-stream slot, then the undelivered count (with the
// default of 8, a ninth stream whose request has not yet arrived is reset at once). The second
// refusal gives the slot back before resetting.
void RequestResponse::on_inbound_stream(StreamPtr stream) {
    const ConnectionId conn = stream->connection();
    if (!take_slot(conn)) {
        stream->reset();
        return;
    }
    if (!undelivered_.take(conn, cfg_.max_undelivered_streams)) {
        release_slot(conn);
        stream->reset();
        return;
    }
    RequestId id = next_id_++;
    asio::co_spawn(host_->executor(),
                   [self = shared_from_this(), st = std::move(stream), id]() { return self->inbound(st, id); },
                   asio::detached);
}

Task<void> RequestResponse::inbound(StreamPtr s, RequestId id) {
    auto self = shared_from_this();
    std::string proto = s->protocol();
    PeerId peer = s->peer();
    ConnectionId conn = s->connection();
    // Runs request_timeout over the whole exchange, including the wait for the owner's answer.
    Deadline deadline(host_->executor(), cfg_.request_timeout, s);
    auto fail = [&](InboundFailureKind k, std::string m) { sink_(InboundFailure{proto, peer, id, k, std::move(m)}); };
    // Until its request has arrived the stream counts among the connection's undelivered ones and
    // its arrival limit runs. Once the codec tells the request is whole, only its end is waited
    // for, which may wait behind what we have queued toward the requester (see the config).
    CountHeld undelivered(undelivered_, conn);
    std::optional<CountHeld> awaiting_end;
    std::optional<Deadline> arrival(std::in_place, host_->executor(), cfg_.request_arrival_timeout, s);
    // Kept apart because arrival.reset() destroys the Deadline while this shared flag still
    // records whether the arrival limit fired.
    const std::shared_ptr<bool> late = arrival->fired;
    auto req = co_await codec_->read_request(proto, *s, [&] {
        // The move to awaiting_end_ happens at most once, only while the arrival limit is still
        // running and has not fired, and only if the connection has room; otherwise the stream
        // stays undelivered under its arrival limit.
        if (awaiting_end || !arrival || *late || !awaiting_end_.take(conn, cfg_.max_awaiting_end_streams)) return;
        awaiting_end.emplace(awaiting_end_, conn);
        arrival.reset();
        undelivered.release();
    });
    // Once read_request returns, the arrival limit is cancelled and the stream leaves both the
    // undelivered and the awaiting-end counts; its concurrent-stream slot stays until the answer
    // is written.
    arrival.reset();
    undelivered.release();
    awaiting_end.reset();
    if (!req) {
        release_slot(conn);
        s->reset();
        // Either limit firing is reported as Timeout, since both end by resetting the stream.
        if (*deadline.fired || *late) fail(InboundFailureKind::Timeout, "");
        else if (req.error().kind == StreamError::Kind::ConnectionClosed) fail(InboundFailureKind::ConnectionClosed, "");
        else fail(InboundFailureKind::Io, describe(req.error()));
        co_return;
    }
    if (!host_->is_connected(peer)) {
        // Read in full only after the peer's last connection closed: there is nobody to answer,
        // and the owner, which has heard of the close, is not handed a request of a peer gone.
        release_slot(conn);
        s->reset();
        fail(InboundFailureKind::ConnectionClosed, "");
        co_return;
    }
    auto sig = std::make_shared<Signal>(host_->executor());
    // Emplaced before the sink is called, so an owner that answers from inside the sink finds the
    // entry.
    pending_.emplace(id, Pending{s, std::nullopt, false, sig, nullptr});
    sink_(InboundRequest{proto, peer, conn, id, std::move(*req), ResponseChannel{proto, id}});
    // Wait for the response, the time-out (which resets the stream) or the connection's end.
    auto* p = &pending_.at(id);
    std::weak_ptr<Signal> wsig = sig;
    // Expires with the request deadline and wakes the loop even when nothing else notifies the
    // signal; it holds the signal only weakly.
    asio::steady_timer wake(host_->executor(), deadline.t->expiry());
    wake.async_wait([wsig](const asio::error_code&) {
        if (auto sg = wsig.lock()) sg->notify();
    });
    // Both timers expire at the same moment in either order, so the clock check ends the wait even
    // if the wake timer ran before the Deadline set its flag.
    while (!p->response && !p->body && !p->failed && !*deadline.fired &&
           std::chrono::steady_clock::now() < deadline.t->expiry()) {
        co_await sig->wait();
        p = &pending_.at(id);
    }
    wake.cancel();
    std::optional<Bytes> response = std::move(p->response);
    std::shared_ptr<ResponseBody> body = std::move(p->body);
    bool failed = p->failed;
    // Values are moved out first; after the erase, later send_response calls for this id return
    // false.
    pending_.erase(id);
    // Without an answer a closed connection is reported as ConnectionClosed; every other way here
    // is the request time-out.
    if (!response && !body) {
        release_slot(conn);
        s->reset();
        if (failed) fail(InboundFailureKind::ConnectionClosed, "");
        else fail(InboundFailureKind::Timeout, "");
        co_return;
    }
    StreamResult<Unit> w = Unit{};
    if (response) {
        w = co_await codec_->write_response(proto, *s, std::move(*response));
    } else {
        w = co_await write_body(*s, *body);
        body.reset();  // what it holds ahead goes before the answer's end is reported
    }
    // Closing the writing side marks the answer's end for the requester.
    if (w) w = co_await s->close_write();
    release_slot(conn);
    if (!w) {
        s->reset();
        if (*deadline.fired) fail(InboundFailureKind::Timeout, "");
        else if (w.error().kind == StreamError::Kind::ConnectionClosed) fail(InboundFailureKind::ConnectionClosed, "");
        else fail(InboundFailureKind::Io, describe(w.error()));
        co_return;
    }
    // Reported only after the answer was written and the writing side closed.
    sink_(ResponseSent{proto, peer, id});
}

// The first answer wins: false when the entry is gone, already answered or failed. The notify
// wakes the waiting inbound.
bool RequestResponse::send_response(const ResponseChannel& channel, Bytes response) {
    auto it = pending_.find(channel.id);
    if (it == pending_.end() || it->second.response || it->second.body || it->second.failed) return false;
    it->second.response = std::move(response);
    it->second.sig->notify();
    return true;
}

bool RequestResponse::send_response_body(const ResponseChannel& channel, std::shared_ptr<ResponseBody> body) {
    auto it = pending_.find(channel.id);
    // Same rules as send_response; a null body is refused as well.
    if (!body || it == pending_.end() || it->second.response || it->second.body || it->second.failed) return false;
    it->second.body = std::move(body);
    it->second.sig->notify();
    return true;
}

// Each piece is written before the next is asked for: the body holds what it has produced ahead,
// the stream what its window lets out. The body is told the room the stream has left, so that what
// it reads ahead follows what the connection takes.
Task<StreamResult<Unit>> RequestResponse::write_body(Stream& s, ResponseBody& body) {
    // E.g. a body returning 3 bytes, then an empty piece, gives one write and then success; a body
    // error is returned as is, and inbound then resets the stream.
    for (;;) {
        auto piece = co_await body.next(s.write_room());
        if (!piece) co_return Err(piece.error());
        if (piece->empty()) co_return Unit{};
        if (auto w = co_await s.write(*piece); !w) co_return w;
    }
}

// Only requests waiting for the owner's answer are marked; inbound wakes and reports
// ConnectionClosed. Streams still reading or writing fail through their own stream errors.
void RequestResponse::on_connection_closed(const PeerId&, ConnectionId id, std::size_t) {
    for (auto& [rid, p] : pending_)
        if (p.stream->connection() == id) {
            p.failed = true;
            p.sig->notify();
        }
}

}  // namespace libp2p
