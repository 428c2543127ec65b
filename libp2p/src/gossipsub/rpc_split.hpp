// Splitting an outgoing RPC into RPCs whose encodings fit the transmit size cap.
#pragma once
#include <cstddef>
#include <vector>

#include "libp2p/proto/rpc.pb.h"

namespace libp2p::gossipsub {

// The RPC itself when it fits; otherwise its subscriptions, messages and control entries spread
// over several RPCs in their original order, long IHAVE/IWANT id lists cut into pieces. An entry
// that cannot fit on its own (a message larger than the cap) is left out.
std::vector<pb::RPC> split_rpc(const pb::RPC& rpc, std::size_t max_size);

}  // namespace libp2p::gossipsub
