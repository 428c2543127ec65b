// What answers a parsed call: the interface the HTTP and JSON-RPC layers call. The node's one
// implementation, engine::EngineBackend, sits with the engine it calls.
#pragma once
#include "pelun-pos-node/src/rpc/request.hpp"

namespace pelun_pos::rpc {

// Shared by every connection thread; call may run on several threads at once and blocks its
// caller until it has an outcome.
class RpcBackend {
public:
    virtual ~RpcBackend() = default;
    virtual RpcOutcome call(RpcRequest request) = 0;
};

}  // namespace pelun_pos::rpc
