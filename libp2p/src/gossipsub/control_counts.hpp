// How much an RPC's control part holds: its entries of each kind and the message ids they carry.
// Counted on an RPC's encoding before it is parsed (so that an RPC refused for its size is never
// turned into objects) or on a parsed RPC; for every encoding that libprotobuf parses, both give
// the same counts.
#pragma once
#include <cstddef>
#include <optional>

#include "common/src/bytes.hpp"
#include "libp2p/proto/rpc.pb.h"

namespace libp2p::gossipsub {

struct ControlCounts {
    std::size_t ihave = 0, iwant = 0, graft = 0, prune = 0;  // entries
    std::size_t ihave_ids_max = 0;  // message ids in the longest IHAVE entry
    std::size_t iwant_ids = 0;      // message ids in all IWANT entries together
    bool operator==(const ControlCounts&) const = default;
};

// Walks an encoded RPC without building it: only the control fields are looked into, everything
// else is skipped as the parser skips unknown fields. nullopt when the bytes are not a protobuf
// encoding the parser would take (a bad tag or varint, a length past the end, an unmatched or
// unterminated group, nesting deeper than the parser's limit); an encoding it takes is never
// refused here.
std::optional<ControlCounts> scan_control(pelun::ByteView rpc);
ControlCounts count_control(const pb::RPC& rpc);

}  // namespace libp2p::gossipsub
