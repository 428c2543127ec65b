// How many entries an RPC holds: subscriptions, messages, control entries of each kind, the
// message ids they carry and the peers offered by its PRUNEs. Every entry, however short its
// encoding (two bytes for an empty one), becomes an object when the RPC is parsed. Counted on an
// RPC's encoding before it is parsed (so that an RPC refused for its counts is never turned into
// objects) or on a parsed RPC; for every encoding that libprotobuf parses, both give the same
// counts.
#pragma once
#include <cstddef>
#include <optional>

#include "common/src/bytes.hpp"
#include "libp2p/proto/rpc.pb.h"

namespace libp2p::gossipsub {

struct RpcCounts {
    std::size_t ihave = 0, iwant = 0, graft = 0, prune = 0;  // entries
    std::size_t ihave_ids_max = 0;  // message ids in the longest IHAVE entry
    std::size_t iwant_ids = 0;      // message ids in all IWANT entries together
    std::size_t subscriptions = 0, publish = 0;  // entries outside the control part
    std::size_t px_peers = 0;                    // peers offered in all PRUNE entries together
    bool operator==(const RpcCounts&) const = default;
};

// Walks an encoded RPC without building it: entries are counted, and only control entries are
// looked into; everything else is skipped as the parser skips unknown fields. nullopt when the bytes are not a protobuf
// encoding the parser would take (a bad tag or varint, a length past the end, an unmatched or
// unterminated group, nesting deeper than the parser's limit); an encoding it takes is never
// refused here.
std::optional<RpcCounts> scan_rpc(pelun::ByteView rpc);
RpcCounts count_rpc(const pb::RPC& rpc);

}  // namespace libp2p::gossipsub
