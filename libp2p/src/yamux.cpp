/*
 * Runs yamux over one byte stream. The reader coroutine decodes each 12-byte header and passes it
 * to handle, which opens, feeds, credits, half-closes or resets streams and answers pings.
 * Everything outgoing goes through send into a queue of blocks, which the writer coroutine drains
 * one block at a time. Streams share two session budgets: granted_, the sum of their receive
 * windows, is held under connection_receive_window; queued_, the bytes waiting, gates writers by a
 * turn and a line once it passes max_write_queue. The session must be owned by a shared_ptr before
 * start or open_stream, since these call shared_from_this.
 */
#include "libp2p/src/yamux.hpp"

namespace libp2p {

using pelun::Bytes;
using pelun::Err;
using pelun::Unit;
using namespace yamux;

namespace yamux {
// Lays the header out big-endian in this order: version, type, two flag bytes, four stream id
// bytes, four length bytes. Stream id 5 becomes 00 00 00 05 in bytes 4 to 7.
Bytes encode(const Header& h) {
    return Bytes{h.version,
                 h.type,
                 static_cast<std::uint8_t>(h.flags >> 8),
                 static_cast<std::uint8_t>(h.flags),
                 static_cast<std::uint8_t>(h.stream_id >> 24),
                 static_cast<std::uint8_t>(h.stream_id >> 16),
                 static_cast<std::uint8_t>(h.stream_id >> 8),
                 static_cast<std::uint8_t>(h.stream_id),
                 static_cast<std::uint8_t>(h.length >> 24),
                 static_cast<std::uint8_t>(h.length >> 16),
                 static_cast<std::uint8_t>(h.length >> 8),
                 static_cast<std::uint8_t>(h.length)};
}

pelun::Result<Header, std::string> decode_header(pelun::ByteView b) {
    // The size is checked first, so the fixed indexes 0 to 11 below stay in range.
    if (b.size() != kHeaderSize) return Err{std::string("yamux: header must be 12 bytes")};
    auto be32 = [&](std::size_t i) {
        // Joins the four bytes at i, most significant first.
        return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) | (std::uint32_t(b[i + 2]) << 8) | b[i + 3];
    };
    Header h{b[0], b[1], static_cast<std::uint16_t>((b[2] << 8) | b[3]), be32(4), be32(8)};
    if (h.version != 0) return Err{"yamux: unsupported version " + std::to_string(h.version)};
    // Types 0 to 3 pass. Flags are not checked here, so unknown flag bits reach handle.
    if (h.type > GoAway) return Err{"yamux: unknown frame type " + std::to_string(h.type)};
    return h;
}
}  // namespace yamux

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> s, std::uint32_t id, std::uint32_t window,
                         const asio::any_io_executor& ex)
    : s_(std::move(s)), id_(id), recv_window_(window), recv_max_(window), send_window_(window), sig_(ex) {}

const PeerId& YamuxStream::peer() const { return s_->remote(); }
ConnectionId YamuxStream::connection() const { return s_->id(); }

// Buffered chunks come first, even after a reset, FIN or close, so received data is still
// delivered. Only an empty buffer reports the end state, and an empty Bytes means the remote
// half-closed.
Task<StreamResult<Bytes>> YamuxStream::read_chunk() {
    for (;;) {
        if (!recv_.empty()) {
            Bytes b = std::move(recv_.front());
            recv_.pop_front();
            recv_buffered_ -= b.size();
            recv_consumed_ += static_cast<std::uint32_t>(b.size());
            // Credit goes back once half the window has been read. None goes back after FIN, reset
            // or close, when the remote may send no more.
            if (!remote_fin_ && !reset_ && !conn_closed_ && recv_consumed_ >= recv_max_ / 2) {
                // This doubles the window up to max_stream_window. With 256 KiB now and a 16 MiB
                // maximum, grow is 256 KiB; at 12 MiB it is 4 MiB; at 16 MiB it is 0.
                std::uint32_t grow = std::min(recv_max_, s_->cfg_.max_stream_window - std::min(recv_max_, s_->cfg_.max_stream_window));
                // The growth is dropped whole, not cut short, if it would take all windows past
                // connection_receive_window.
                if (s_->granted_ + grow > s_->cfg_.connection_receive_window) grow = 0;
                recv_max_ += grow;
                s_->granted_ += grow;
                // The update returns what was read plus the growth. Reading 128 KiB of a 256 KiB
                // window gives a delta of 384 KiB, so the remote's remaining 128 KiB of credit
                // becomes 512 KiB, the new recv_max_.
                std::uint32_t delta = recv_consumed_ + grow;
                s_->send(Header{0, WindowUpdate, 0, id_, delta});
                recv_window_ += delta;
                recv_consumed_ = 0;
            }
            co_return b;
        }
        if (reset_) co_return Err{StreamError{StreamError::Kind::Reset, ""}};
        if (remote_fin_) co_return Bytes{};
        if (conn_closed_) co_return Err{StreamError{StreamError::Kind::ConnectionClosed, ""}};
        co_await sig_.wait();
    }
}

Task<StreamResult<Unit>> YamuxStream::write(pelun::ByteView data) {
    auto self = s_;  // keeps the session alive across waits
    while (writing_ && !reset_ && !conn_closed_) co_await sig_.wait();
    // writing_ lets only one write of this stream run at a time; a later write waits above until
    // this one ends and notifies.
    writing_ = true;
    std::size_t pos = 0;
    StreamResult<Unit> result = Unit{};
    while (pos < data.size()) {
        if (reset_) { result = Err{StreamError{StreamError::Kind::Reset, ""}}; break; }
        if (conn_closed_) { result = Err{StreamError{StreamError::Kind::ConnectionClosed, ""}}; break; }
        if (local_fin_) { result = Err{StreamError{StreamError::Kind::Io, "write after close"}}; break; }
        // With no send window, the turn is given up so other streams can fill the queue while this
        // one waits for a window update.
        if (send_window_ == 0) {
            s_->end_turn(*this);
            co_await sig_.wait();
            continue;
        }
        if (!s_->may_write(*this)) {
            co_await s_->wait_for_room(*this);
            continue;
        }
        // Each frame is the least of what is left, the send window and max_frame_data. For
        // example, 40 KiB with a 256 KiB window and 16 KiB frames goes out as 16, 16 and 8 KiB.
        std::size_t n = std::min<std::uint64_t>({data.size() - pos, send_window_, s_->cfg_.max_frame_data});
        // may_write is checked before a frame is queued, not after, so the queue can pass
        // max_write_queue by up to one frame.
        s_->send(Header{0, Data, 0, id_, static_cast<std::uint32_t>(n)}, data.subspan(pos, n));
        send_window_ -= n;
        pos += n;
    }
    // This also runs after an error, so a failed write never keeps the turn from the line.
    s_->end_turn(*this);
    writing_ = false;
    sig_.notify();
    co_return result;
}

Task<StreamResult<Unit>> YamuxStream::close_write() {
    if (reset_) co_return Err{StreamError{StreamError::Kind::Reset, ""}};
    if (conn_closed_) co_return Err{StreamError{StreamError::Kind::ConnectionClosed, ""}};
    while (writing_) co_await sig_.wait();
    // Reached only once any write under way has ended, so the FIN follows its last data frame. A
    // repeated call sends nothing and succeeds.
    if (!local_fin_) {
        local_fin_ = true;
        // The FIN rides on a window update of length 0, which grants no credit.
        s_->send(Header{0, WindowUpdate, FIN, id_, 0});
        // With both halves closed, the stream leaves the session and its window is taken back out
        // of granted_.
        if (remote_fin_) s_->remove(id_);
    }
    co_return Unit{};
}

std::size_t YamuxStream::write_room() const {
    if (reset_ || conn_closed_ || local_fin_) return 0;
    const std::size_t cap = s_->cfg_.max_write_queue;
    // Compared first, so a queue past its cap gives 0 instead of an unsigned wrap-around.
    const std::size_t room = s_->queued_ >= cap ? 0 : cap - s_->queued_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(room, send_window_));
}

void YamuxStream::reset() {
    if (reset_ || conn_closed_) return;
    reset_ = true;
    // When both halves were already closed, no RST goes out.
    if (!(local_fin_ && remote_fin_)) s_->send(Header{0, WindowUpdate, RST, id_, 0});
    s_->remove(id_);
    sig_.notify();  // ends a write of this stream, also one waiting for room in the queue
}

// ---- session ----

YamuxSession::YamuxSession(asio::any_io_executor ex, std::shared_ptr<ByteStream> io, bool client, YamuxConfig cfg,
                           PeerId remote, ConnectionId id)
    : ex_(ex), io_(std::move(io)), client_(client), cfg_(cfg), remote_(std::move(remote)), id_(id),
      next_id_(client ? 1 : 2), out_sig_(ex), idle_since_(std::chrono::steady_clock::now()) {
    // Caps max_streams so that all streams at initial_window fit the connection budget. The
    // defaults, 4096 streams of 256 KiB, make exactly 1 GiB and are left as they are. An
    // initial_window of 0 makes the product 0, so this division is never reached with it.
    if (std::uint64_t(cfg_.max_streams) * cfg_.initial_window > cfg_.connection_receive_window)
        cfg_.max_streams = static_cast<std::size_t>(cfg_.connection_receive_window / cfg_.initial_window);
}

void YamuxSession::start() {
    auto self = shared_from_this();
    // Each coroutine holds a shared_ptr copy, so the session lives at least as long as its loops.
    asio::co_spawn(ex_, [self]() -> Task<void> { co_await self->read_loop(); }, asio::detached);
    asio::co_spawn(ex_, [self]() -> Task<void> { co_await self->write_loop(); }, asio::detached);
}

void YamuxSession::send(const Header& h, pelun::ByteView data) {
    if (closed_) return;
    // Header and payload are queued back to back within one synchronous call, so no other frame
    // can land between them.
    queue_bytes(encode(h));
    queue_bytes(data);
    out_sig_.notify();
}

void YamuxSession::queue_bytes(pelun::ByteView b) {
    // A write_block of 0 is taken as 1; otherwise n would stay 0 and the loop would never end.
    const std::size_t block = std::max<std::size_t>(cfg_.write_block, 1);
    while (!b.empty()) {
        if (out_.empty() || out_.back().size() >= block) out_.emplace_back();
        Bytes& last = out_.back();
        // Frames can span blocks. With 60 KiB blocks and 50 KiB already in the last one, a 16 KiB
        // payload puts 10 KiB there and 6 KiB in a new block.
        const std::size_t n = std::min(b.size(), block - last.size());
        // A block that takes a data frame's bytes is given its full size at once; one holding small
        // control frames grows by doubling. Either way its bytes are copied at most a few times.
        if (last.size() + n > last.capacity())
            last.reserve(std::min(block, std::max({last.size() + n, 2 * last.capacity(), n >= 1024 ? block : 0})));
        last.insert(last.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        queued_ += n;
        b = b.subspan(n);
    }
}

StreamResult<std::shared_ptr<YamuxStream>> YamuxSession::open_stream() {
    if (closed_) return Err{StreamError{StreamError::Kind::ConnectionClosed, ""}};
    // These are the same limits handle applies to an inbound SYN.
    if (streams_.size() >= cfg_.max_streams || granted_ + cfg_.initial_window > cfg_.connection_receive_window)
        return Err{StreamError{StreamError::Kind::Io, "yamux: too many streams"}};
    // Client ids end at 0xfffffffd and server ids at 0xfffffffc. Refusing anything above those
    // stops next_id_ += 2 from wrapping.
    if (next_id_ > 0xfffffffdu) return Err{StreamError{StreamError::Kind::Io, "yamux: stream ids exhausted"}};
    std::uint32_t id = next_id_;
    next_id_ += 2;
    auto st = std::make_shared<YamuxStream>(shared_from_this(), id, cfg_.initial_window, ex_);
    streams_.emplace(id, st);
    granted_ += cfg_.initial_window;
    // The SYN is a window update of length 0, so both sides start from initial_window.
    send(Header{0, WindowUpdate, SYN, id, 0});
    return st;
}

void YamuxSession::remove(std::uint32_t id) {
    // An unknown id is ignored, so a second removal (for example FIN and then RST) is harmless.
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // recv_max_ includes any growth from read_chunk, which is exactly what was added to granted_
    // for this stream.
    granted_ -= it->second->recv_max_;
    streams_.erase(it);
    if (streams_.empty()) idle_since_ = std::chrono::steady_clock::now();
}

bool YamuxSession::may_write(const YamuxStream& st) const {
    // Past the cap nobody may queue more, not even the holder of the turn.
    if (queued_ > cfg_.max_write_queue) return false;
    // A newcomer writes without the turn only when no one is waiting, so waiting writers are never
    // overtaken.
    return turn_ == &st || (turn_ == nullptr && line_.empty());
}

Task<void> YamuxSession::wait_for_room(YamuxStream& st) {
    auto self = shared_from_this();
    if (turn_ == &st) turn_ = nullptr;  // its turn filled the queue: to the end of the line
    // The stored iterator lets a reset or closed stream leave the line from any place in it.
    st.line_place_ = line_.insert(line_.end(), &st);
    st.in_line_ = true;
    // If there is room and no turn is held, the first in line gets the turn at once, and that may
    // be this stream.
    pass_turn();
    while (st.in_line_ && !st.reset_ && !st.conn_closed_) {
        co_await st.sig_.wait();
        ++room_waits_resumed_;
    }
    if (st.in_line_) {  // reset or closed while in line
        line_.erase(st.line_place_);
        st.in_line_ = false;
    }
}

void YamuxSession::end_turn(const YamuxStream& st) {
    if (turn_ != &st) return;
    turn_ = nullptr;
    pass_turn();
}

void YamuxSession::pass_turn() {
    // The turn is handed on only while the queue is within its cap. write_loop calls this after
    // taking each block, so the line moves as the queue drains.
    if (turn_ || line_.empty() || queued_ > cfg_.max_write_queue) return;
    turn_ = line_.front();
    line_.pop_front();
    // Clearing in_line_ is what ends the wait loop in wait_for_room.
    turn_->in_line_ = false;
    turn_->sig_.notify();
}

void YamuxSession::close(std::optional<std::string> cause) { shut(std::move(cause), true, Normal); }

void YamuxSession::protocol_error(const std::string& why) { shut(why, true, ProtocolError); }

void YamuxSession::shut(std::optional<std::string> cause, bool go_away, std::uint32_t code) {
    // A second shut is a no-op, so the cause of the first one stands.
    if (closed_) return;
    // The go-away is queued before closed_ is set, because send drops everything afterwards.
    if (go_away) send(Header{0, GoAway, 0, 0, code});
    closed_ = true;
    flush_then_close_ = go_away;
    // The moved-from map is in an unspecified state, hence the clear. The local copy keeps the
    // streams alive while they are woken.
    auto streams = std::move(streams_);
    streams_.clear();
    granted_ = 0;
    for (auto& [id, st] : streams) {
        // Each stream's reads return what is buffered and then ConnectionClosed; its writes and
        // room waits end.
        st->conn_closed_ = true;
        st->sig_.notify();
    }
    out_sig_.notify();
    if (!go_away) {
        io_->reset();
    } else {
        // The go-away is flushed by the writer; a remote that does not read gets 5 s for it.
        flush_timer_ = std::make_shared<asio::steady_timer>(ex_, std::chrono::seconds(5));
        // The handler ignores its error code, so a cancel from write_loop also resets the
        // transport. The captures keep both the transport and the timer alive until the handler
        // runs.
        flush_timer_->async_wait([io = io_, t = flush_timer_](const asio::error_code&) { io->reset(); });
    }
    if (on_closed) {
        // Moved out and cleared before the call, so the callback runs only once, even if it closes
        // the session again.
        auto cb = std::move(on_closed);
        on_closed = nullptr;
        cb(std::move(cause));
    }
    on_inbound = nullptr;
}

Task<void> YamuxSession::write_loop() {
    auto self = shared_from_this();
    for (;;) {
        if (out_.empty()) {
            // The loop ends only when the queue is empty and the session is shut, so a queued
            // go-away is written first.
            if (closed_) break;
            co_await out_sig_.wait();
            continue;
        }
        // One block at a time: the queue keeps the rest, and its writers its room as it drains.
        Bytes batch = std::move(out_.front());
        out_.pop_front();
        // queued_ drops before the write, so pass_turn can wake the next writer while this block
        // is on the wire.
        queued_ -= batch.size();
        pass_turn();
        auto r = co_await io_->write(batch);
        if (!r) {
            shut("yamux: " + describe(r.error()), false, 0);
            break;
        }
    }
    if (flush_then_close_) io_->reset();
    if (flush_timer_) flush_timer_->cancel();
}

Task<void> YamuxSession::read_loop() {
    auto self = shared_from_this();
    while (!closed_) {
        auto hb = co_await io_->read_exact(kHeaderSize);
        // shut may have run while this read waited, so the read's result is ignored.
        if (closed_) break;
        if (!hb) {
            // An EOF with no message is a clean remote close and gets a plain cause.
            if (hb.error().kind == StreamError::Kind::Eof && hb.error().message.empty())
                shut(std::string("connection closed by the remote"), false, 0);
            else
                shut(describe(hb.error()), false, 0);
            break;
        }
        auto h = decode_header(*hb);
        if (!h) {
            protocol_error(h.error());
            break;
        }
        auto r = co_await handle(*h);
        if (!r) {
            protocol_error(r.error());
            break;
        }
    }
}

Task<pelun::Result<Unit, std::string>> YamuxSession::handle(const Header& h) {
    using R = pelun::Result<Unit, std::string>;
    if (h.type == Ping) {
        if (h.stream_id != 0) co_return R{Err{std::string("yamux: ping on a stream")}};
        // A ping with SYN is answered with ACK and the same length; a ping ACK needs no answer.
        if (h.flags & SYN) send(Header{0, Ping, ACK, 0, h.length});
        // A ping returns before the check at the end, so the queue limit is checked here too; with
        // the defaults, more than 512 KiB queued ends the connection.
        if (queued_ > 4 * cfg_.max_write_queue) co_return R{Err{std::string("yamux: remote does not read")}};
        co_return R{Unit{}};
    }
    if (h.type == GoAway) {
        // The remote's go-away gets none in return; code Normal closes with no cause.
        if (h.length == Normal)
            shut(std::nullopt, false, 0);
        else
            shut("yamux: remote sent go-away with code " + std::to_string(h.length), false, 0);
        co_return R{Unit{}};
    }
    // Data or window update on a stream.
    if (h.stream_id == 0) co_return R{Err{std::string("yamux: stream frame on stream 0")}};
    std::shared_ptr<YamuxStream> st;
    if (h.flags & SYN) {
        // A client accepts only even ids and a server only odd ones. For example, a client
        // receiving SYN on id 3 computes true != true, which is false, and refuses.
        bool remote_parity = (h.stream_id % 2 == 1) != client_;  // client ids are odd
        if (!remote_parity || streams_.count(h.stream_id))
            co_return R{Err{"yamux: invalid stream id " + std::to_string(h.stream_id)}};
        // Over the limits, the stream is refused with RST but the connection stays up. st stays
        // null, so this frame's data is read and then discarded.
        if (streams_.size() >= cfg_.max_streams || granted_ + cfg_.initial_window > cfg_.connection_receive_window) {
            send(Header{0, WindowUpdate, RST, h.stream_id, 0});
        } else {
            st = std::make_shared<YamuxStream>(shared_from_this(), h.stream_id, cfg_.initial_window, ex_);
            streams_.emplace(h.stream_id, st);
            granted_ += cfg_.initial_window;
            send(Header{0, WindowUpdate, ACK, h.stream_id, 0});
            // on_inbound runs before this frame's data is buffered.
            if (on_inbound) on_inbound(st);
        }
    } else {
        auto it = streams_.find(h.stream_id);
        if (it != streams_.end()) st = it->second;
    }
    if (h.type == Data && h.length > 0) {
        if (st && h.length > st->recv_window_) co_return R{Err{std::string("yamux: stream receive window exceeded")}};
        // Without a stream, initial_window bounds how much is read and discarded.
        if (!st && h.length > cfg_.initial_window) co_return R{Err{std::string("yamux: frame longer than any window")}};
        // The payload is read even when it will be discarded, so the next header starts at the
        // right byte.
        auto data = co_await io_->read_exact(h.length);
        if (!data) {
            shut(describe(data.error()), false, 0);
            // Returns success so that read_loop sees closed_ and ends without a second shut.
            co_return R{Unit{}};
        }
        // Data after a local reset or a FIN is dropped. The subtraction cannot wrap, because the
        // length was checked against recv_window_.
        if (st && !st->reset_ && !st->remote_fin_) {
            st->recv_window_ -= h.length;
            st->recv_buffered_ += h.length;
            st->recv_.push_back(std::move(*data));
        }
    } else if (h.type == WindowUpdate && st) {
        // send_window_ is 64-bit, so the sum cannot wrap; a total past 2^32 - 1 is refused.
        if (st->send_window_ + h.length > 0xffffffffull) co_return R{Err{std::string("yamux: send window overflow")}};
        st->send_window_ += h.length;
    }
    if (st) {
        // An RST leaves buffered data in place, and the reader gets it before the Reset error.
        if (h.flags & RST) {
            st->reset_ = true;
            remove(h.stream_id);  // a write of this stream ends, also one waiting for room (below)
        } else if (h.flags & FIN) {
            st->remote_fin_ = true;
            if (st->local_fin_) remove(h.stream_id);
        }
        // A writer waiting in line wakes here, sees reset_ and leaves the line.
        st->sig_.notify();
    }
    // Control frames answered to a remote that does not read its side would pile up without end.
    if (queued_ > 4 * cfg_.max_write_queue) co_return R{Err{std::string("yamux: remote does not read")}};
    co_return R{Unit{}};
}

}  // namespace libp2p
