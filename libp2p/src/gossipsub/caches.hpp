// The duplicate ("seen") cache of message ids and the message cache that answers IWANT and
// feeds IHAVE gossip. Only validated (or our own) messages enter the message cache.
#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/proto/rpc.pb.h"
#include "libp2p/src/gossipsub/config.hpp"
#include "libp2p/src/gossipsub/out_rpc.hpp"
#include "libp2p/src/peer_id.hpp"

namespace libp2p::gossipsub {

using MessageId = pelun::Bytes;

// Message ids remembered until their expiry; inserting a present id does not extend it.
class SeenCache {
public:
    explicit SeenCache(Millis ttl) : ttl_(ttl) {}
    // True when the id was new.
    bool add(const MessageId& id, Millis now);
    bool contains(const MessageId& id) const { return expiry_.count(id) != 0; }
    // Forgets the id at once: a copy of it is new again.
    void erase(const MessageId& id) { expiry_.erase(id); }
    void purge(Millis now);
    std::size_t size() const { return expiry_.size(); }

private:
    Millis ttl_;
    std::map<MessageId, Millis> expiry_;
    std::deque<std::pair<Millis, MessageId>> order_;
};

// Messages are kept as they are sent: encoded, shared with the RPCs that carry them.
class MessageCache {
public:
    MessageCache(std::size_t history_length, std::size_t history_gossip);
    void put(const MessageId& id, const std::string& topic, SharedMessage msg);
    SharedMessage get(const MessageId& id) const;
    // The message for an IWANT of `peer`, counting how often it was asked; none once the peer has
    // asked more than `limit` times, or when the message is not cached.
    SharedMessage get_for_peer(const MessageId& id, const PeerId& peer, std::size_t limit);
    // Ids of the topic's messages in the most recent history_gossip windows.
    std::vector<MessageId> gossip_ids(const std::string& topic) const;
    // Opens a new window and drops the oldest beyond history_length.
    void shift();

private:
    struct Entry {
        SharedMessage msg;
        std::map<PeerId, std::size_t> iwant_count;
    };
    std::size_t history_gossip_;
    std::map<MessageId, Entry> msgs_;
    std::deque<std::vector<std::pair<MessageId, std::string>>> windows_;  // front = newest
};

}  // namespace libp2p::gossipsub
