/*
 * Keeps the shared connection counters in step with the lifetime of each Connection record, and
 * fans broadcast frames out to the peer queues without blocking.
 */
#include "pelun-pos-node/src/net/mesh.hpp"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace pelun_pos::net {

Connection::Connection(SharedU64 pc, SharedU64 ic, int s)
    : peer_count(std::move(pc)), inbound_count(std::move(ic)), socket(s) {
    if (peer_count) peer_count->fetch_add(1);
    if (inbound_count) inbound_count->fetch_add(1);
}

Connection::~Connection() {
    if (socket >= 0) ::close(socket);
    if (peer_count) peer_count->fetch_sub(1);
    if (inbound_count) inbound_count->fetch_sub(1);
}

ConnectionHalf::~ConnectionHalf() {
    // A moved-from half holds no record. The shutdown wakes the other half from a blocking receive
    // or send.
    if (!c_) return;
    c_->closed.store(true);
    if (c_->socket >= 0) (void)::shutdown(c_->socket, SHUT_RDWR);
}

void DevnetMesh::broadcast(Bytes frame) {
    // Failures on the dialled queues are ignored, and those peers stay in the list.
    for (const FrameSender& q : outbound) (void)q.try_send(frame);

    std::lock_guard l(inbound->m);
    auto& peers = inbound->peers;
    auto gone = std::remove_if(peers.begin(), peers.end(), [&](const InboundPeer& p) {
        auto c = p.connection.lock();
        if (!c || c->closed.load()) return true;
        auto r = p.queue.try_send(frame);
        // A full queue keeps the peer; only a receiver that is gone drops it.
        return !r && r.error().kind == TrySendError<Bytes>::Disconnected;
    });
    peers.erase(gone, peers.end());
}

}  // namespace pelun_pos::net
