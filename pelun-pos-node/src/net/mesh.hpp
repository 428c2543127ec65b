// The development mesh as the engine holds it: one bounded frame queue per dialled peer, the list
// of accepted peers, and the live-connection counter. The mesh's threads feed and drain these.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-node/src/net/channel.hpp"

namespace pelun_pos::net {

using pelun::Bytes;

// Frames waiting for one peer connection's writer (frames, not bytes).
inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 256;
using FrameSender = BoundedSender<Bytes>;
using FrameReceiver = Receiver<Bytes>;
inline std::pair<FrameSender, FrameReceiver> frame_queue() { return bounded<Bytes>(FRAME_QUEUE_CAPACITY); }

// The shared state of one TCP connection, held by the connection's two halves. Creating it counts
// the connection in `peer_count` (and `inbound_count` when given); destroying the last reference
// closes `socket` and takes the counts back.
struct Connection {
    // socket: a descriptor this record owns, or -1; inbound_count: null for a dialled connection.
    Connection(SharedU64 peer_count, SharedU64 inbound_count, int socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SharedU64 peer_count;
    SharedU64 inbound_count;
    int socket;
    std::atomic<bool> closed{false};
};

// Owned by each of the two threads that serve a connection. Destroying it marks the connection
// closed and shuts its socket down, so the other thread notices.
class ConnectionHalf {
public:
    explicit ConnectionHalf(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    ~ConnectionHalf();
    ConnectionHalf(ConnectionHalf&&) noexcept = default;
    ConnectionHalf(const ConnectionHalf&) = delete;
    ConnectionHalf& operator=(const ConnectionHalf&) = delete;
    ConnectionHalf& operator=(ConnectionHalf&&) = delete;
    Connection& connection() const { return *c_; }

private:
    std::shared_ptr<Connection> c_;
};

// One accepted connection as broadcast sees it.
struct InboundPeer {
    FrameSender queue;
    std::weak_ptr<Connection> connection;  // does not keep the connection alive
};

struct InboundList {
    std::mutex m;
    std::vector<InboundPeer> peers;
};

struct DevnetMesh {
    std::vector<FrameSender> outbound;                                  // one per configured peer, in order
    std::shared_ptr<InboundList> inbound = std::make_shared<InboundList>();
    SharedU64 peer_count = make_shared_u64();                          // live connections, both directions

    // Offers a copy of the frame to every peer without waiting; a full queue loses it for that peer.
    // Accepted peers whose connection is gone or closed, or whose writer is gone, are removed.
    void broadcast(Bytes frame);
};

}  // namespace pelun_pos::net
