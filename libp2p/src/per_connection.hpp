// What each connection holds of one kind (streams in negotiation, request streams, ...), counted
// under a cap; a connection's entry goes when its count is back to zero.
#pragma once
#include <cstddef>
#include <map>

#include "libp2p/src/protocol_handler.hpp"

namespace libp2p {

class PerConnectionCount {
public:
    // Counts one more for `c`; false, counting nothing, when `c` holds `cap` already.
    bool take(ConnectionId c, std::size_t cap) {
        auto it = n_.find(c);
        const std::size_t n = it == n_.end() ? 0 : it->second;
        if (n >= cap) return false;
        if (it == n_.end()) n_.emplace(c, 1);
        else ++it->second;
        return true;
    }
    void release(ConnectionId c) {
        auto it = n_.find(c);
        if (it != n_.end() && --it->second == 0) n_.erase(it);
    }
    std::size_t count(ConnectionId c) const {
        auto it = n_.find(c);
        return it == n_.end() ? 0 : it->second;
    }

private:
    std::map<ConnectionId, std::size_t> n_;
};

// One count taken, given back when this goes (or at release()).
class CountHeld {
public:
    CountHeld(PerConnectionCount& counts, ConnectionId c) : counts_(&counts), c_(c) {}
    CountHeld(const CountHeld&) = delete;
    CountHeld& operator=(const CountHeld&) = delete;
    ~CountHeld() { release(); }
    void release() {
        if (counts_) counts_->release(c_);
        counts_ = nullptr;
    }

private:
    PerConnectionCount* counts_;
    ConnectionId c_;
};

}  // namespace libp2p
