// Splitting an outgoing RPC into RPCs whose encodings fit the transmit size cap.
#pragma once
#include <cstddef>
#include <vector>

#include "libp2p/proto/rpc.pb.h"
#include "libp2p/src/gossipsub/out_rpc.hpp"

namespace libp2p::gossipsub {

// The RPC itself when it fits; otherwise its subscriptions, messages and control entries spread
// over several RPCs in their original order, long IHAVE/IWANT id lists cut into pieces. An entry
// that cannot fit on its own (a message larger than the cap) is left out.
// A piece's messages are the same shared ones.
std::vector<OutRpc> split_rpc(const OutRpc& rpc, std::size_t max_size);
// The same for a plain RPC.
std::vector<pb::RPC> split_rpc(const pb::RPC& rpc, std::size_t max_size);

}  // namespace libp2p::gossipsub
