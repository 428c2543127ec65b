// Test code shared by the RPC harness, the RPC tests and the RPC benchmark: a stub engine thread
// that answers EngineEvent::Rpc calls from its inbox, a published state with outputs locked to
// two script hashes, and a JSON description of an RpcRequest (what a recording backend records).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/engine/state_cell.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"
#include "pelun-pos-node/src/rpc/request.hpp"

namespace rpc_stub {

namespace eng = pelun_pos::engine;
namespace rpc = pelun_pos::rpc;
namespace tr = pelun_pos_committee::transition;
using rpc::Json;

// {"kind": the alternative's name, then its payload members}.
inline Json describe(const rpc::RpcRequest& r) {
    using R = rpc::RpcRequest;
    using pelun_pos::codec::hex32;
    return std::visit(
        [](const auto& q) -> Json {
            using T = std::decay_t<decltype(q)>;
            const auto kind = [](std::string_view k) { return Json::Member{"kind", Json::s(k)}; };
            if constexpr (std::is_same_v<T, R::GetChainInfo>) return Json::obj({kind("GetChainInfo")});
            else if constexpr (std::is_same_v<T, R::GetBuildInfo>) return Json::obj({kind("GetBuildInfo")});
            else if constexpr (std::is_same_v<T, R::GetBlockCount>) return Json::obj({kind("GetBlockCount")});
            else if constexpr (std::is_same_v<T, R::GetBlockBySlot>) return Json::obj({kind("GetBlockBySlot"), {"slot", Json::u(q.slot)}});
            else if constexpr (std::is_same_v<T, R::GetBlockById>) return Json::obj({kind("GetBlockById"), {"block_id", Json::s(hex32(q.block_id))}});
            else if constexpr (std::is_same_v<T, R::GetValidator>) return Json::obj({kind("GetValidator"), {"index", Json::u(q.index)}});
            else if constexpr (std::is_same_v<T, R::GetValidatorCount>) return Json::obj({kind("GetValidatorCount")});
            else if constexpr (std::is_same_v<T, R::GetValidatorByKey>) return Json::obj({kind("GetValidatorByKey"), {"pubkey_hash", Json::s(hex32(q.pubkey_hash))}});
            else if constexpr (std::is_same_v<T, R::GetValidatorAdmission>) return Json::obj({kind("GetValidatorAdmission")});
            else if constexpr (std::is_same_v<T, R::GetBalance>) return Json::obj({kind("GetBalance"), {"script_hash", Json::s(hex32(q.script_hash))}});
            else if constexpr (std::is_same_v<T, R::GetUtxos>) return Json::obj({kind("GetUtxos"), {"script_hash", Json::s(hex32(q.script_hash))}, {"limit", Json::u(q.limit)}});
            else if constexpr (std::is_same_v<T, R::GetTxOut>) return Json::obj({kind("GetTxOut"), {"txid", Json::s(hex32(q.txid))}, {"vout", Json::u(q.vout)}});
            else if constexpr (std::is_same_v<T, R::SendRawTransaction>) return Json::obj({kind("SendRawTransaction"), {"canonical", Json::s(pelun_pos::codec::hex(q.tx.canonical_bytes()))}});
            else if constexpr (std::is_same_v<T, R::GetMempoolInfo>) return Json::obj({kind("GetMempoolInfo")});
            else if constexpr (std::is_same_v<T, R::GetValidators>) return Json::obj({kind("GetValidators")});
            else return Json::obj({kind("GetTxStatus"), {"txid", Json::s(hex32(q.txid))}});
        },
        r.v);
}

inline pelun::Hash32 filled(std::uint8_t v) {
    pelun::Hash32 h{};
    h.fill(v);
    return h;
}

// Script hashes of the published state: LOCK_A holds `a_outputs` outputs of value 1,000 + i (txid
// byte 0 = i / 256, byte 1 = i % 256, vout i % 3), LOCK_B three outputs of 2^63 each.
inline const pelun::Hash32 LOCK_A = filled(0xA1);
inline const pelun::Hash32 LOCK_B = filled(0xB2);

inline std::shared_ptr<eng::state_cell::Shared> published_state(std::uint32_t a_outputs) {
    tr::CommittedState s;
    for (std::uint32_t i = 0; i < a_outputs; ++i) {
        tr::EutxoEntry e;
        e.txid = filled(0x10);
        e.txid[0] = static_cast<std::uint8_t>(i / 256);
        e.txid[1] = static_cast<std::uint8_t>(i % 256);
        e.vout = i % 3;
        e.script_hash = LOCK_A;
        e.value_sat = 1000 + i;
        s.utxos.insert(e);
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
        tr::EutxoEntry e;
        e.txid = filled(0x20);
        e.vout = i;
        e.script_hash = LOCK_B;
        e.value_sat = std::uint64_t{1} << 63;
        s.utxos.insert(e);
    }
    auto shared = std::make_shared<eng::state_cell::Shared>();
    shared->state = std::make_shared<const tr::CommittedState>(std::move(s));
    return shared;
}

// The engine's stand-in: takes calls from its inbox on its own thread. GetBlockCount answers 7;
// every other call answers its description; in error mode every call answers -32009 with data.
// While held, the calls it takes are parked unanswered (as a busy engine leaves them) until
// release(); parked() counts them, so a test can wait for a call to reach the engine. stop() drops
// the inbox's receiver.
class StubEngine {
public:
    StubEngine() {
        auto [tx, rx] = pelun_pos::net::unbounded<eng::EngineEvent>();
        sender_.emplace(std::move(tx));
        thread_ = std::thread([this, rx = std::move(rx)]() mutable { run(std::move(rx)); });
    }
    ~StubEngine() { stop(); }

    pelun_pos::net::Sender<eng::EngineEvent> sender() const { return *sender_; }

    // Every call sent after hold() returns is parked until release().
    void hold() { held_ = true; }
    void release() { held_ = false; }
    std::uint64_t parked() const { return parked_count_; }
    void error_mode(bool on) { errors_ = on; }
    // Drops replies without answering.
    void drop_mode(bool on) { drop_ = on; }
    // Returns once the receiver is gone.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t answered() const { return answered_; }

private:
    void run(pelun_pos::net::Receiver<eng::EngineEvent> rx) {
        std::vector<eng::EngineEvent::Rpc> parked;
        while (!stop_) {
            if (!held_ && !parked.empty()) {
                for (auto& call : parked) answer(call);
                parked.clear();
                parked_count_ = 0;
            }
            auto ev = rx.recv_timeout(std::chrono::milliseconds(5));
            if (!ev.ok()) continue;
            auto* call = std::get_if<eng::EngineEvent::Rpc>(&ev->v);
            if (call == nullptr) continue;
            if (held_) {
                parked.push_back(std::move(*call));
                parked_count_ = parked.size();
                continue;
            }
            answer(*call);
        }
    }

    void answer(eng::EngineEvent::Rpc& call) {
        ++answered_;
        if (drop_) return;
        if (errors_) {
            call.reply.send(pelun::Err(rpc::RpcError::tx_refused_retryable(
                "this node's proposer already had the transition refuse this transaction, so it is barred until "
                "slot 99",
                99)));
        } else if (std::holds_alternative<rpc::RpcRequest::GetBlockCount>(call.request.v)) {
            call.reply.send(Json::u(7));
        } else {
            call.reply.send(describe(call.request));
        }
    }

    std::optional<pelun_pos::net::Sender<eng::EngineEvent>> sender_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, errors_{false}, drop_{false}, held_{false};
    std::atomic<std::uint64_t> answered_{0}, parked_count_{0};
};

}  // namespace rpc_stub
