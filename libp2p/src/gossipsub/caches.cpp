/*
 * Bounds two id-keyed stores, one by time and one by heartbeat windows. SeenCache keeps each id's
 * expiry in a map and also queues it in a deque, so purge pops expired ids from the front without
 * a scan. MessageCache stores each message once and lists its id in the newest window. shift
 * evicts the messages of the oldest window.
 */
#include "libp2p/src/gossipsub/caches.hpp"

namespace libp2p::gossipsub {

bool SeenCache::add(const MessageId& id, Millis now) {
    // A present id keeps its first expiry and is not queued a second time.
    auto [it, fresh] = expiry_.try_emplace(id, now + ttl_);
    if (fresh) order_.emplace_back(now + ttl_, id);
    return fresh;
}

void SeenCache::purge(Millis now) {
    // Expiries are appended in time order (the clock never goes back), so the front expires first.
    while (!order_.empty() && order_.front().first <= now) {
        auto it = expiry_.find(order_.front().second);
        // An id that was erased and added again has a later expiry in the map; this check keeps it
        // when its stale queue entry comes up.
        if (it != expiry_.end() && it->second <= now) expiry_.erase(it);
        order_.pop_front();
    }
}

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : history_gossip_(history_gossip), windows_(history_length) {}

void MessageCache::put(const MessageId& id, const std::string& topic, SharedMessage msg) {
    if (msgs_.count(id)) return;
    msgs_.try_emplace(id, Entry{std::move(msg), {}});
    windows_.front().emplace_back(id, topic);
}

SharedMessage MessageCache::get(const MessageId& id) const {
    auto it = msgs_.find(id);
    return it == msgs_.end() ? nullptr : it->second.msg;
}

SharedMessage MessageCache::get_for_peer(const MessageId& id, const PeerId& peer, std::size_t limit) {
    auto it = msgs_.find(id);
    if (it == msgs_.end()) return nullptr;
    // The ask is counted even when it is refused: with limit 3, the fourth ask gets none.
    std::size_t& n = it->second.iwant_count[peer];
    ++n;
    if (n > limit) return nullptr;
    return it->second.msg;
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
    std::vector<MessageId> out;
    for (std::size_t w = 0; w < history_gossip_ && w < windows_.size(); ++w) {
        for (const auto& [id, t] : windows_[w]) {
            if (t == topic) out.push_back(id);
        }
    }
    return out;
}

void MessageCache::shift() {
    for (const auto& [id, t] : windows_.back()) msgs_.erase(id);
    windows_.pop_back();
    windows_.emplace_front();
}

}  // namespace libp2p::gossipsub
