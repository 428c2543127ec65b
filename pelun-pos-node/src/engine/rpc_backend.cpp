/*
 * Runs one RPC call for the server thread. getbalance and getutxos are answered on the calling
 * thread from the published state when the slot holds one. Every other call goes to the engine
 * inbox as an Rpc event with a one-shot reply channel and is awaited for engine_wait_.
 */
#include "pelun-pos-node/src/engine/rpc_backend.hpp"

#include <utility>
#include <variant>

#include "pelun-pos-node/src/rpc/views.hpp"

namespace pelun_pos::engine {

using rpc::RpcError;
using rpc::RpcRequest;

namespace {
// The code -32004 marks every case in which the engine could not be reached or did not answer in
// time.
RpcError engine_unreachable(std::string message) { return RpcError{-32004, std::move(message), std::nullopt}; }
}  // namespace

EngineBackend::EngineBackend(net::Sender<EngineEvent> inbox, std::shared_ptr<state_cell::Shared> state,
                             std::chrono::nanoseconds engine_wait)
    : inbox_(std::move(inbox)), state_(std::move(state)), engine_wait_(engine_wait) {}

RpcOutcome EngineBackend::call(RpcRequest request) {
    const auto* balance = std::get_if<RpcRequest::GetBalance>(&request.v);
    const auto* utxos = std::get_if<RpcRequest::GetUtxos>(&request.v);
    if (state_ && (balance || utxos)) {
        // The reference is taken under the slot's lock; the view is built without it. A slot that
        // holds no state yet sends the call to the engine.
        if (const auto state = state_->load()) {
            if (balance) return rpc::balance_json(state->utxos.maps(), balance->script_hash);
            return rpc::utxos_json(state->utxos.maps(), utxos->script_hash, utxos->limit);
        }
    }
    auto [reply, answer] = net::reply_channel<RpcOutcome>();
    std::optional<net::Sender<EngineEvent>> inbox;
    {
        // The sender is copied under the mutex so that concurrent calls never touch inbox_ at
        // once; the send itself happens outside the lock.
        std::lock_guard<std::mutex> l(inbox_mutex_);
        inbox.emplace(inbox_);
    }
    // A refused send, and any receive error other than a timeout, are both reported as the node
    // shutting down.
    if (!inbox->send(EngineEvent(EngineEvent::Rpc{std::move(request), std::move(reply)})).ok()) {
        return pelun::Err(engine_unreachable("node is shutting down"));
    }
    auto outcome = answer.recv_timeout(engine_wait_);
    if (outcome.ok()) return std::move(outcome).value();
    if (outcome.error() == net::RecvError::Timeout) {
        return pelun::Err(engine_unreachable("consensus thread did not answer within 10s"));
    }
    return pelun::Err(engine_unreachable("node is shutting down"));
}

}  // namespace pelun_pos::engine
