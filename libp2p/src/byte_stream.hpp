// A buffered byte stream (a TCP socket, a Noise channel or a multiplexed stream) with the framed
// reads the protocols need: exact reads, varints, varint length-prefixed messages, read to end.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "libp2p/src/asio.hpp"

namespace libp2p {

struct StreamError {
    enum class Kind {
        Eof,               // the stream ended before a whole message arrived
        Reset,             // the remote (or we) reset the stream
        ConnectionClosed,  // the underlying connection went away
        Timeout,
        TooLarge,          // a message over its size limit
        InvalidData,       // a malformed message
        Unsupported,       // the remote does not speak the protocol
        Io,                // an operating-system error
    };
    Kind kind;
    std::string message;
};
const char* to_string(StreamError::Kind k);
// "<kind>: <message>"
std::string describe(const StreamError& e);

template <class T>
using StreamResult = pelun::Result<T, StreamError>;

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Waits until at least one byte can be read without waiting; false at the end of the stream.
    Task<StreamResult<bool>> await_data();
    // Up to `max` bytes; an empty result means the remote closed its writing side.
    Task<StreamResult<pelun::Bytes>> read_some(std::size_t max);
    // Up to `max` of the bytes already buffered, into out[0, max), without waiting (after
    // await_data, at least one): how many.
    std::size_t take_buffered(std::uint8_t* out, std::size_t max);
    // `arrived`, when given, is called each time more of the bytes have come in.
    Task<StreamResult<pelun::Bytes>> read_exact(std::size_t n, std::function<void()> arrived = {});
    Task<StreamResult<std::uint64_t>> read_uvarint();
    // A varint length, then that many bytes (read_exact); TooLarge when the length exceeds max_len.
    Task<StreamResult<pelun::Bytes>> read_length_prefixed(std::size_t max_len, std::function<void()> arrived = {});
    // Everything until the remote closes its side; TooLarge as soon as more than max_len arrive.
    Task<StreamResult<pelun::Bytes>> read_to_end(std::size_t max_len);

    // Writes all of `data`; concurrent writers never interleave within one call.
    virtual Task<StreamResult<pelun::Unit>> write(pelun::ByteView data) = 0;
    Task<StreamResult<pelun::Unit>> write_length_prefixed(pelun::ByteView msg);
    // Ends our writing side (the remote reads end of stream); reading goes on.
    virtual Task<StreamResult<pelun::Unit>> close_write() = 0;
    // Abandons the stream in both directions.
    virtual void reset() = 0;

    // For the dialer's lazy multistream-select: the proposal for `protocol` has been sent, and the
    // listener's answer is checked before the first read (a refusal reads as Unsupported).
    void expect_lazy_answer(std::string protocol) {
        lazy_protocol_ = std::move(protocol);
        check_before_read_ = true;
    }
    // Waits for and checks that answer now, when one is still expected (a refusal is Unsupported);
    // data the remote sent after it stays to be read.
    Task<StreamResult<pelun::Unit>> await_lazy_answer();

protected:
    // Next chunk from below; empty at end of stream.
    virtual Task<StreamResult<pelun::Bytes>> read_chunk() = 0;
private:
    std::string lazy_protocol_;
    bool check_before_read_ = false;
    Task<StreamResult<bool>> fill();  // false at end of stream
    pelun::Bytes buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool in_check_ = false;
};

}  // namespace libp2p
