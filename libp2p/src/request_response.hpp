// Request-response over one stream per request: the requester writes its request and closes its
// writing side, the responder reads it, answers and closes; the codec frames both messages.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "libp2p/src/per_connection.hpp"
#include "libp2p/src/protocol_handler.hpp"
#include "libp2p/src/swarm_events.hpp"

namespace libp2p {

class RequestResponseCodec {
public:
    // Told by read_request once the request's bytes have all arrived, when the codec can tell so
    // before the requester's end of stream, which may then still be on its way.
    using RequestWhole = std::function<void()>;
    virtual ~RequestResponseCodec() = default;
    virtual Task<StreamResult<pelun::Bytes>> read_request(const std::string& protocol, Stream& s,
                                                          RequestWhole whole) = 0;
    virtual Task<StreamResult<pelun::Bytes>> read_response(const std::string& protocol, Stream& s) = 0;
    virtual Task<StreamResult<pelun::Unit>> write_request(const std::string& protocol, Stream& s, pelun::Bytes req) = 0;
    virtual Task<StreamResult<pelun::Unit>> write_response(const std::string& protocol, Stream& s, pelun::Bytes resp) = 0;
};

// Messages without framing of their own: a message ends where its sender closed the stream.
class ReadToEndCodec : public RequestResponseCodec {
public:
    explicit ReadToEndCodec(std::size_t max_request = 1 << 20, std::size_t max_response = 8 << 20)
        : max_request_(max_request), max_response_(max_response) {}
    // A request here is whole only at its end: `whole` is never told.
    Task<StreamResult<pelun::Bytes>> read_request(const std::string&, Stream& s, RequestWhole whole) override;
    Task<StreamResult<pelun::Bytes>> read_response(const std::string&, Stream& s) override;
    Task<StreamResult<pelun::Unit>> write_request(const std::string&, Stream& s, pelun::Bytes req) override;
    Task<StreamResult<pelun::Unit>> write_response(const std::string&, Stream& s, pelun::Bytes resp) override;

private:
    std::size_t max_request_, max_response_;
};

// An answer written as it is produced, piece by piece, instead of from one buffer: what it holds
// while its requester does not read is its own business, not a whole answer's bytes.
class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    // The answer's next bytes; an empty piece ends it. An error resets the stream: the requester
    // gets no answer rather than one that is not whole. `room` is the stream's write_room() when
    // the piece is asked for: a body that reads ahead need not read further than the stream takes.
    virtual Task<StreamResult<pelun::Bytes>> next(std::size_t room) = 0;
};

struct RequestResponseConfig {
    std::vector<std::string> protocols;  // supported in both directions; requests use the first
    std::chrono::milliseconds request_timeout{30'000};
    std::size_t max_concurrent_streams = 2048;  // per connection, both directions
    // An inbound stream's request must have arrived within request_arrival_timeout of the stream's
    // coming (its stream is reset otherwise), and a connection may have at most
    // max_undelivered_streams inbound streams whose request has not arrived: a stream past them is
    // reset as it comes. They bound what streams that carry nothing, or part of a request, hold,
    // not streams at work.
    // A request has arrived once its bytes have, when the codec can tell (block sync: its 13
    // bytes), or else at the requester's end of stream. A requester writes its request with the
    // protocol proposal, so its bytes come a round trip or two after the stream: 10 s leaves room
    // for a loaded machine. Its end may come much later: a requester ends its side only once our
    // acceptance of the protocol has reached it, and that waits behind all we have queued toward it
    // already, the connection's queue (128 KiB) and the kernel's socket buffers, which grow to
    // megabytes (at 40 kB/s, behind a page of blocks being sent, 17 s and more). That wait measures
    // how fast our own bytes drain, not the requester, so no arrival limit runs on it: a stream
    // whose request is whole waits for its end under the request time-out alone.
    // Our sync client has at most a few requests open towards one peer that have not reached it
    // (one a get-blocks round, at most one every two slots, the first request of a connection and
    // one follow-up page at a time), js-libp2p's sync peer one at a time: 8 is room for a burst of
    // those arriving at once.
    std::chrono::milliseconds request_arrival_timeout{10'000};
    std::size_t max_undelivered_streams = 8;
    // Streams whose request is whole and whose end has not come count apart, at most
    // max_awaiting_end_streams per connection; one past them keeps its undelivered place, its
    // arrival limit running. They are not left among the undelivered 8: on a slow link every
    // request a requester has open waits so, each until its own time-out at most (a requester
    // asking every 2 s behind a page at 40 kB/s had 8 waiting at once). Our sync client asks a peer
    // once a get-blocks round (two slots, 1 s at the shortest), so up to 30 in 30 s: 32 holds
    // those. Each holds what a stream waiting for its request does (a few KB), for 30 s at most
    // instead of 10: 16 peers each keeping 32 (and 8 undelivered) left the node at +4 MiB, as
    // much as 8 undelivered each did before.
    std::size_t max_awaiting_end_streams = 32;
};

class RequestResponse : public ProtocolHandler, public std::enable_shared_from_this<RequestResponse> {
public:
    using Sink = std::function<void(SwarmEvent)>;
    RequestResponse(RequestResponseConfig cfg, std::shared_ptr<RequestResponseCodec> codec, Sink sink);

    // Sends a request to a connected peer; the answer comes as ResponseReceived or OutboundFailure
    // with the returned id.
    RequestId send_request(const PeerId& peer, pelun::Bytes request);
    // Answers an inbound request. False when the requester is no longer waiting (timed out,
    // connection gone, already answered); the response is then dropped.
    bool send_response(const ResponseChannel& channel, pelun::Bytes response);
    // The same with an answer written as its pieces come (the codec's write_response is not used).
    bool send_response_body(const ResponseChannel& channel, std::shared_ptr<ResponseBody> body);
    // Writes a body's pieces to the stream, one at a time (how an answer given as a body is written).
    static Task<StreamResult<pelun::Unit>> write_body(Stream& s, ResponseBody& body);

    std::vector<std::string> protocols() const override { return cfg_.protocols; }
    void attach(Host& host) override { host_ = &host; }
    void on_inbound_stream(StreamPtr stream) override;
    void on_connection_closed(const PeerId& peer, ConnectionId id, std::size_t remaining) override;

private:
    struct Pending {
        StreamPtr stream;
        std::optional<pelun::Bytes> response;
        bool failed = false;
        std::shared_ptr<Signal> sig;
        std::shared_ptr<ResponseBody> body;  // or an answer written piece by piece
    };
    Task<void> outbound(PeerId peer, RequestId id, pelun::Bytes request);
    Task<void> inbound(StreamPtr stream, RequestId id);
    bool take_slot(ConnectionId c);
    void release_slot(ConnectionId c);

    RequestResponseConfig cfg_;
    std::shared_ptr<RequestResponseCodec> codec_;
    Sink sink_;
    Host* host_ = nullptr;
    RequestId next_id_ = 1;
    std::map<RequestId, Pending> pending_;           // inbound requests awaiting a response
    PerConnectionCount streams_;      // open request streams
    PerConnectionCount undelivered_;  // inbound request streams whose request has not arrived
    PerConnectionCount awaiting_end_;  // inbound request streams whose request is whole, not ended
};

}  // namespace libp2p
