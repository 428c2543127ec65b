/*
 * Implements ByteStream's buffered reads on top of the subclass's read_chunk. buf_ holds received
 * bytes and pos_ marks the first unread one; every framed read (exact, varint, length-prefixed, to
 * end) refills through fill. fill first settles a pending lazy multistream answer, so callers read
 * only what follows the listener's confirmation. Writing is left to the subclass, apart from the
 * length prefix added here.
 */
#include "libp2p/src/byte_stream.hpp"

#include <cstring>

#include "libp2p/src/multistream.hpp"
#include "libp2p/src/varint.hpp"

namespace libp2p {

using pelun::Bytes;
using pelun::Err;
using pelun::Unit;

const char* to_string(StreamError::Kind k) {
    switch (k) {
        case StreamError::Kind::Eof: return "unexpected end of stream";
        case StreamError::Kind::Reset: return "stream reset";
        case StreamError::Kind::ConnectionClosed: return "connection closed";
        case StreamError::Kind::Timeout: return "timed out";
        case StreamError::Kind::TooLarge: return "message too large";
        case StreamError::Kind::InvalidData: return "invalid data";
        case StreamError::Kind::Unsupported: return "protocol not supported";
        case StreamError::Kind::Io: return "I/O error";
    }
    // Reached only for a value outside the named kinds.
    return "error";
}

std::string describe(const StreamError& e) {
    if (e.message.empty()) return to_string(e.kind);
    return std::string(to_string(e.kind)) + ": " + e.message;
}

Task<StreamResult<pelun::Unit>> ByteStream::await_lazy_answer() {
    // in_check_ stops recursion: lazy_confirm reads through this same stream, and its fills would
    // otherwise call back here.
    if (!check_before_read_ || in_check_) co_return pelun::Unit{};
    in_check_ = true;
    auto r = co_await multistream::lazy_confirm(*this, lazy_protocol_);
    in_check_ = false;
    // Cleared whether or not the answer was accepted, so it is checked only once.
    check_before_read_ = false;
    if (!r) co_return Err{r.error()};
    co_return pelun::Unit{};
}

Task<StreamResult<bool>> ByteStream::fill() {
    if (check_before_read_ && !in_check_) {
        auto r = co_await await_lazy_answer();
        if (!r) co_return Err{r.error()};
        // The check may have buffered bytes the remote sent after its answer; those are served
        // before another chunk is read.
        if (pos_ < buf_.size()) co_return true;
    }
    if (eof_) co_return false;
    auto c = co_await read_chunk();
    if (!c) co_return Err{c.error()};
    if (c->empty()) {
        eof_ = true;
        co_return false;
    }
    // Fully consumed: the chunk replaces the buffer. Otherwise the unread tail moves to the front
    // before the chunk is appended, so consumed bytes never accumulate.
    if (pos_ >= buf_.size()) {
        buf_ = std::move(*c);
        pos_ = 0;
    } else {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
        pelun::put_raw(buf_, *c);
    }
    co_return true;
}

Task<StreamResult<bool>> ByteStream::await_data() {
    if (pos_ < buf_.size()) co_return true;
    co_return co_await fill();
}

Task<StreamResult<Bytes>> ByteStream::read_some(std::size_t max) {
    if (pos_ >= buf_.size()) {
        auto f = co_await fill();
        if (!f) co_return Err{f.error()};
        if (!*f) co_return Bytes{};
    }
    // Never waits once something is buffered: with 10 bytes buffered and max 4, it returns 4 and
    // pos_ advances by 4.
    std::size_t n = std::min(max, buf_.size() - pos_);
    Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    co_return out;
}

std::size_t ByteStream::take_buffered(std::uint8_t* out, std::size_t max) {
    // The inner min yields 0 rather than a wrapped size if pos_ were past the end.
    const std::size_t n = std::min(max, buf_.size() - std::min(pos_, buf_.size()));
    if (n != 0) std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

Task<StreamResult<Bytes>> ByteStream::read_exact(std::size_t n, std::function<void()> arrived) {
    Bytes out;
    // The reservation is capped at 1 MiB, so a large announced n allocates nothing up front; out
    // grows as bytes come in.
    out.reserve(std::min<std::size_t>(n, 1 << 20));
    while (out.size() < n) {
        if (pos_ >= buf_.size()) {
            auto f = co_await fill();
            if (!f) co_return Err{f.error()};
            if (!*f) co_return Err{StreamError{StreamError::Kind::Eof, ""}};
            // Called after each refill, not for bytes that were already buffered on entry.
            if (arrived) arrived();
        }
        std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
        out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
        pos_ += take;
    }
    co_return out;
}

Task<StreamResult<std::uint64_t>> ByteStream::read_uvarint() {
    Bytes v;
    for (;;) {
        if (pos_ >= buf_.size()) {
            auto f = co_await fill();
            if (!f) co_return Err{f.error()};
            if (!*f) co_return Err{StreamError{StreamError::Kind::Eof, "inside a varint"}};
        }
        std::uint8_t b = buf_[pos_++];
        v.push_back(b);
        // Stops at a byte with the top bit clear or at kMaxVarintBytes bytes, leaving the decoder
        // to reject an overlong varint; 0xAC 0x02 reads as 44 + 2·128 = 300.
        if (!(b & 0x80) || v.size() >= kMaxVarintBytes) break;
    }
    auto r = libp2p::read_uvarint(v);
    if (!r) co_return Err{StreamError{StreamError::Kind::InvalidData, to_string(r.error())}};
    co_return r->value;
}

Task<StreamResult<Bytes>> ByteStream::read_length_prefixed(std::size_t max_len, std::function<void()> arrived) {
    auto len = co_await read_uvarint();
    if (!len) co_return Err{len.error()};
    // Checked before any body byte is read, so an oversized announcement allocates nothing.
    if (*len > max_len)
        co_return Err{StreamError{StreamError::Kind::TooLarge,
                                  std::to_string(*len) + " bytes announced, at most " + std::to_string(max_len)}};
    co_return co_await read_exact(static_cast<std::size_t>(*len), std::move(arrived));
}

Task<StreamResult<Bytes>> ByteStream::read_to_end(std::size_t max_len) {
    Bytes out;
    for (;;) {
        auto c = co_await read_some(64 * 1024);
        if (!c) co_return Err{c.error()};
        if (c->empty()) co_return out;
        // Written as a subtraction so the sum cannot overflow; out.size() never exceeds max_len.
        // With max 100, 90 held and a 20-byte chunk, 20 > 10 gives TooLarge.
        if (c->size() > max_len - out.size())
            co_return Err{StreamError{StreamError::Kind::TooLarge, "more than " + std::to_string(max_len) + " bytes"}};
        pelun::put_raw(out, *c);
    }
}

Task<StreamResult<Unit>> ByteStream::write_length_prefixed(pelun::ByteView msg) {
    // Prefix and body go out in one write call, so concurrent writers cannot slip between the
    // length and its message; a 300-byte message gets the prefix AC 02.
    Bytes b = uvarint(msg.size());
    pelun::put_raw(b, msg);
    co_return co_await write(b);
}

}  // namespace libp2p
