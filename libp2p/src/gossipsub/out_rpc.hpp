// An RPC on its way to a peer. Its messages are encoded once and shared: a message queued for
// many peers, or asked for again and again, is held once, and only the framing around it is each
// RPC's own. Its bytes on the wire are those of the same RPC encoded whole.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "libp2p/proto/rpc.pb.h"

namespace libp2p::gossipsub {

// One message as it is sent: its encoding, and whether we published it.
struct WireMessage {
    std::string bytes;
    bool ours = false;
};
using SharedMessage = std::shared_ptr<const WireMessage>;

SharedMessage share(const pb::Message& m, bool ours);

// Bytes of a length-delimited field (one-byte tag) whose content is `len` bytes.
std::size_t field_size(std::size_t len);

// A piece of an RPC's encoding: its own bytes, then a shared message, when there is one.
struct Piece {
    pelun::Bytes own;
    SharedMessage shared;
};

struct OutRpc {
    pb::RPC rest;                         // subscriptions and control, never messages
    std::vector<SharedMessage> messages;  // in order

    // A plain RPC; its messages are ours when their author is `local` (the bytes of our peer id).
    static OutRpc of(pb::RPC rpc, const pelun::Bytes& local = {});

    // Size of the RPC's encoding (without a length in front).
    std::size_t byte_size() const;
    bool empty() const { return byte_size() == 0; }
    // The whole RPC in one protobuf, for sinks that keep no shared queues (tests among them).
    pb::RPC materialise() const;
    // The RPC's varint length and encoding, in pieces: the messages stay shared, but those of up
    // to `inline_limit` bytes are copied into the pieces' own bytes.
    std::vector<Piece> pieces(std::size_t inline_limit) const;
};

}  // namespace libp2p::gossipsub
