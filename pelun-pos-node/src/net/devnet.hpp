// The development mesh's start and threads: the accept thread, per accepted connection an inbound
// writer and an inbound reader (which also answers get-blocks frames from the block log under a
// request bucket), per configured peer a dialer (which writes its queue and, for at most two
// dialers, polls its peer with get-blocks frames) and per dialled connection an outbound reader.
// All threads are detached and unnamed; DevnetMesh (mesh.hpp) is what the caller keeps.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/net/budget.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/net/frame_io.hpp"
#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/net/mesh.hpp"
#include "pelun-pos-node/src/net/socket.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::net {

// Where the mesh's readers read the monotonic time for their request buckets; tests freeze it.
using MonotonicClock = std::function<MonoTime()>;
inline MonoTime steady_now() { return std::chrono::steady_clock::now(); }

// Hands one decoded event towards the engine; false when the engine inbox is gone.
using EventSink = std::function<bool(NetEvent)>;

// Get-blocks serving limits of one accepted connection.
inline constexpr double REQUEST_BUCKET_CAPACITY = 32.0;
inline constexpr double REQUEST_REFILL_PER_SECOND = 8.0;
inline constexpr std::size_t GET_BLOCKS_MAX_BLOCKS = 512;
// At most this many accepted connections are live at once.
inline constexpr std::uint64_t MAX_INBOUND = 128;
// Receive and send time-outs of every mesh socket.
inline constexpr std::chrono::seconds SOCKET_TIMEOUT{120};
// At most this many dialers hold the sync role at a time.
inline constexpr std::uint64_t SYNC_ROLES = 2;

// The per-connection get-blocks bucket: full at creation, refilled continuously, one token a request.
class RequestBucket {
public:
    explicit RequestBucket(MonoTime now) : last_refill_(now) {}
    // Refills for the time since the last refill (capped), then spends one token if there is one.
    bool take(MonoTime now);
    double tokens() const { return tokens_; }

private:
    double tokens_ = REQUEST_BUCKET_CAPACITY;
    MonoTime last_refill_;
};

// Starts the mesh on a listener already bound (listen_tcp): the accept thread, then one dialer per
// peer text in order, each with a frame queue whose sender lands in `outbound`. Peers are neither
// deduplicated nor compared with the node's own address. Get-blocks frames are answered from
// data_dir's block log with the frames `known` holds good (the store's record; none: every frame,
// tests and benchmarks). A mesh thread that cannot be started
// ends the process ("FATAL: ...", status 1). The readers of accepted connections share one budget
// of `partial_frame_budget` bytes for their partly received frames (frame_io.hpp).
DevnetMesh start_on(Fd listener, const std::vector<std::string>& peers, const std::string& data_dir,
                    std::shared_ptr<store::KnownFrames> known, EventSink sink, HeadSlot head_slot,
                    MonotonicClock clock = steady_now, std::uint64_t partial_frame_budget = PARTIAL_FRAME_BUDGET);

// The mesh start: binds (listen_addr, listen_port) and starts the mesh as start_on does, the
// readers delivering into the inbox under the budget (send_to_engine). The bind error, with nothing
// started and nothing printed. E is the inbox's event type (constructible from a NetEvent).
template <class E>
Result<DevnetMesh, IoError> start(const std::string& listen_addr, std::uint16_t listen_port,
                                  const std::vector<std::string>& peers, const std::string& data_dir,
                                  std::shared_ptr<store::KnownFrames> known, Sender<E> inbox, HeadSlot head_slot,
                                  std::shared_ptr<QueueBudget> budget, MonotonicClock clock = steady_now) {
    auto listener = listen_tcp(listen_addr, listen_port);
    if (!listener) return pelun::Err(listener.error());
    EventSink sink = [inbox = std::move(inbox), budget = std::move(budget)](NetEvent ev) {
        return send_to_engine(inbox, *budget, std::move(ev));
    };
    return start_on(std::move(listener).value(), peers, data_dir, std::move(known), std::move(sink),
                    std::move(head_slot), std::move(clock));
}

}  // namespace pelun_pos::net
