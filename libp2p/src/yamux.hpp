// yamux stream multiplexing: 12-byte frame headers (version, type, flags, stream id, length),
// per-stream flow control with window updates, half-close (FIN), reset (RST), ping and go-away.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "libp2p/src/protocol_handler.hpp"

namespace libp2p {

inline constexpr char kYamuxProtocol[] = "/yamux/1.0.0";

struct YamuxConfig {
    std::uint32_t initial_window = 256 * 1024;  // per-stream receive window at the start
    // A stream whose reader keeps up doubles its window with each update, up to this size, as long
    // as the windows of all streams together stay within connection_receive_window.
    std::uint32_t max_stream_window = 16 * 1024 * 1024;
    std::size_t max_streams = 4096;             // concurrent streams per connection, both directions
    std::size_t max_frame_data = 16 * 1024;     // outgoing data frames are split at this size
    // Receive windows of all streams together (what the connection may have to buffer).
    std::uint64_t connection_receive_window = 1ull << 30;
    // Writers wait while more is queued, in line: as the queue drains, the first in line writes
    // until it is full again or its write is done, then the next (see YamuxSession).
    std::size_t max_write_queue = 128 * 1024;
    // The queue's bytes lie in blocks of at most this size, and the session's writer takes one
    // block at a time: what a connection holds beyond its queue while a write is under way is that
    // block (and the secure channel's encryption of it), never a copy of the whole queue. 60 KiB
    // fits one Noise transport message (65,519 bytes of plaintext).
    std::size_t write_block = 60 * 1024;
};

namespace yamux {
enum Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum Flag : std::uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };
enum GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };
inline constexpr std::size_t kHeaderSize = 12;

struct Header {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;
    bool operator==(const Header&) const = default;
};
pelun::Bytes encode(const Header& h);
// Refuses a version other than 0 and unknown types.
pelun::Result<Header, std::string> decode_header(pelun::ByteView b12);
}  // namespace yamux

class YamuxSession;

class YamuxStream : public Stream {
public:
    YamuxStream(std::shared_ptr<YamuxSession> s, std::uint32_t id, std::uint32_t window, const asio::any_io_executor& ex);
    const PeerId& peer() const override;
    ConnectionId connection() const override;
    std::uint32_t id() const { return id_; }
    Task<StreamResult<pelun::Unit>> write(pelun::ByteView data) override;
    Task<StreamResult<pelun::Unit>> close_write() override;
    void reset() override;
    // The least of the stream's send window and the room left in its connection's queue.
    std::size_t write_room() const override;

protected:
    Task<StreamResult<pelun::Bytes>> read_chunk() override;

private:
    friend class YamuxSession;
    std::shared_ptr<YamuxSession> s_;
    std::uint32_t id_;
    std::deque<pelun::Bytes> recv_;
    std::uint64_t recv_buffered_ = 0;
    std::uint32_t recv_window_;      // credit the remote still has
    std::uint32_t recv_max_;         // the stream's current window size
    std::uint32_t recv_consumed_ = 0;  // read since the last window update
    std::uint64_t send_window_;
    bool remote_fin_ = false, local_fin_ = false, reset_ = false, conn_closed_ = false, writing_ = false;
    // Waiting in the session's line for room in its queue (in_line_, at line_place_).
    bool in_line_ = false;
    std::list<YamuxStream*>::iterator line_place_;
    Signal sig_;  // anything about this stream changed (data, window, its turn, reset, close)
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
public:
    YamuxSession(asio::any_io_executor ex, std::shared_ptr<ByteStream> io, bool client, YamuxConfig cfg, PeerId remote,
                 ConnectionId id);
    // Starts the reader and writer coroutines.
    void start();
    // Opens an outbound stream (the SYN goes out at once).
    StreamResult<std::shared_ptr<YamuxStream>> open_stream();
    // Sends go-away, flushes and closes; on_closed gets `cause` (none for a clean close).
    void close(std::optional<std::string> cause = std::nullopt);

    std::function<void(std::shared_ptr<YamuxStream>)> on_inbound;
    std::function<void(std::optional<std::string>)> on_closed;

    std::size_t num_streams() const { return streams_.size(); }
    bool closed() const { return closed_; }
    std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }
    const PeerId& remote() const { return remote_; }
    ConnectionId id() const { return id_; }
    const YamuxConfig& config() const { return cfg_; }
    // Bytes queued for the writer (frames not yet taken to be written).
    std::size_t queued() const { return queued_; }
    // How often a writer waiting for room in the queue has been resumed (its turn came, its
    // stream changed, or the connection closed).
    std::uint64_t room_waits_resumed() const { return room_waits_resumed_; }

private:
    friend class YamuxStream;
    Task<void> read_loop();
    Task<void> write_loop();
    void send(const yamux::Header& h, pelun::ByteView data = {});
    void queue_bytes(pelun::ByteView b);
    void remove(std::uint32_t id);
    void protocol_error(const std::string& why);
    void shut(std::optional<std::string> cause, bool go_away, std::uint32_t code);
    // The queue takes writers by turns. A writer may write while it holds the turn, or while no
    // one holds it, nobody waits and there is room; otherwise it joins the line's end.
    bool may_write(const YamuxStream& st) const;
    Task<void> wait_for_room(YamuxStream& st);
    // The writer holding the turn is done with it (its write ended or waits for its window).
    void end_turn(const YamuxStream& st);
    // Gives the turn to the first in line while nobody holds it and there is room: one writer is
    // woken as the queue drains, and a reset wakes only the writer of its own stream.
    void pass_turn();
    Task<pelun::Result<pelun::Unit, std::string>> handle(const yamux::Header& h);

    asio::any_io_executor ex_;
    std::shared_ptr<ByteStream> io_;
    bool client_;
    YamuxConfig cfg_;
    PeerId remote_;
    ConnectionId id_;
    std::map<std::uint32_t, std::shared_ptr<YamuxStream>> streams_;
    std::uint32_t next_id_;
    std::uint64_t granted_ = 0;  // sum of the streams' window sizes
    std::deque<pelun::Bytes> out_;  // the queue, in blocks of at most cfg_.write_block bytes
    std::size_t queued_ = 0;        // bytes in out_
    bool closed_ = false, flush_then_close_ = false;
    Signal out_sig_;
    std::list<YamuxStream*> line_;    // writers waiting for room, in order
    YamuxStream* turn_ = nullptr;     // the writer given the room
    std::uint64_t room_waits_resumed_ = 0;
    std::shared_ptr<asio::steady_timer> flush_timer_;
    std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace libp2p
