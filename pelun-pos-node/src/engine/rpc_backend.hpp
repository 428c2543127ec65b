// The node's RPC backend: EngineBackend answers getbalance and getutxos on the calling thread from
// the published committed state and sends every other call into the engine's inbox with a one-shot
// reply, waiting at most 10 seconds.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>

#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/engine/state_cell.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/rpc/backend.hpp"

namespace pelun_pos::engine {

class EngineBackend final : public rpc::RpcBackend {
public:
    static constexpr std::chrono::seconds ENGINE_WAIT{10};

    // state: the state cell's published slot, or null (then every call goes to the engine).
    // engine_wait: how long a forwarded call waits for the engine (tests shorten it).
    EngineBackend(net::Sender<EngineEvent> inbox, std::shared_ptr<state_cell::Shared> state,
                  std::chrono::nanoseconds engine_wait = ENGINE_WAIT);

    RpcOutcome call(rpc::RpcRequest request) override;

private:
    std::mutex inbox_mutex_;
    net::Sender<EngineEvent> inbox_;
    std::shared_ptr<state_cell::Shared> state_;
    std::chrono::nanoseconds engine_wait_;
};

}  // namespace pelun_pos::engine
