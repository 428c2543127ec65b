// EngineBackend over a stub engine thread and a published state: which calls stay on the calling
// thread, what a forwarded call answers when the engine is late, gone, silent or refusing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "pelun-pos-node/src/engine/rpc_backend.hpp"
#include "rpc_stub_engine.hpp"

namespace {

namespace rpc = pelun_pos::rpc;
using rpc::Json;
using rpc::RpcRequest;
using namespace std::chrono_literals;

std::string text(const rpc::RpcOutcome& o) {
    if (o.ok()) return o->to_string();
    return std::to_string(o.error().code) + " " + o.error().message + (o.error().data ? " " + o.error().data->to_string() : "");
}

// A forwarded call that the engine answers gets its answer however loaded the machine is; one the
// held engine never answers gives up after SHORT.
constexpr auto LONG = std::chrono::minutes(5);
constexpr auto SHORT = 300ms;

const std::string A = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string B = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";

TEST(RpcBackend, StateQueriesStayOnTheCallingThread) {
    rpc_stub::StubEngine engine;
    pelun_pos::engine::EngineBackend backend(engine.sender(), rpc_stub::published_state(5), LONG);
    // 1000 + ... + 1004; three times 2^63.
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetBalance{rpc_stub::LOCK_A}})),
              "{\"script_hash\":\"" + A + "\",\"balance_sat\":\"5010\",\"utxo_count\":5}");
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetBalance{rpc_stub::LOCK_B}})),
              "{\"script_hash\":\"" + B + "\",\"balance_sat\":\"27670116110564327424\",\"utxo_count\":3}");
    const std::string page = text(backend.call(RpcRequest{RpcRequest::GetUtxos{rpc_stub::LOCK_B, 2}}));
    const std::string head = "{\"script_hash\":\"" + B + "\",\"total\":3,\"returned\":2,\"truncated\":true,\"utxos\":[{\"";
    EXPECT_EQ(page.substr(0, head.size()), head);
    EXPECT_EQ(engine.answered(), 0u);
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetBlockCount{}})), "7");
    EXPECT_EQ(engine.answered(), 1u);
}

TEST(RpcBackend, WithoutAStateSlotEverythingGoesToTheEngine) {
    rpc_stub::StubEngine engine;
    pelun_pos::engine::EngineBackend backend(engine.sender(), nullptr, LONG);
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetBalance{rpc_stub::LOCK_B}})),
              "{\"kind\":\"GetBalance\",\"script_hash\":\"" + B + "\"}");
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetUtxos{rpc_stub::LOCK_B, 9}})),
              "{\"kind\":\"GetUtxos\",\"script_hash\":\"" + B + "\",\"limit\":9}");
    EXPECT_EQ(engine.answered(), 2u);
}

TEST(RpcBackend, LateSilentGoneAndRefusingEngines) {
    rpc_stub::StubEngine engine;
    auto state = rpc_stub::published_state(3);
    pelun_pos::engine::EngineBackend backend(engine.sender(), state, LONG), impatient(engine.sender(), state, SHORT);

    // Held past the wait: the forwarded call gives up, the state query is answered meanwhile.
    engine.hold();
    auto late = std::async(std::launch::async, [&] { return text(impatient.call(RpcRequest{RpcRequest::GetBlockCount{}})); });
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetBalance{rpc_stub::LOCK_A}})),
              "{\"script_hash\":\"" + A + "\",\"balance_sat\":\"3003\",\"utxo_count\":3}");
    EXPECT_EQ(late.get(), "-32004 consensus thread did not answer within 10s");
    // The call reaches the held engine, however late its thread takes it from the inbox.
    while (engine.parked() < 1) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(engine.parked(), 1u);
    EXPECT_EQ(engine.answered(), 0u);
    // The engine answers the abandoned call once released; that answer is dropped.
    engine.release();
    while (engine.answered() < 1) std::this_thread::sleep_for(1ms);

    engine.error_mode(true);
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetValidator{4}})),
              "-32009 this node's proposer already had the transition refuse this transaction, so it is barred until "
              "slot 99 {\"retryable\":true,\"until_slot\":99}");
    engine.error_mode(false);

    engine.drop_mode(true);
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetMempoolInfo{}})), "-32004 node is shutting down");
    engine.drop_mode(false);

    engine.stop();
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetChainInfo{}})), "-32004 node is shutting down");
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetBalance{rpc_stub::LOCK_A}})),
              "{\"script_hash\":\"" + A + "\",\"balance_sat\":\"3003\",\"utxo_count\":3}");
}

TEST(RpcBackend, ConcurrentStateQueriesSeeTheStateTheyTook) {
    rpc_stub::StubEngine engine;
    auto slot = rpc_stub::published_state(200);
    pelun_pos::engine::EngineBackend backend(engine.sender(), slot, SHORT);
    engine.hold();  // nothing below may wait for the engine
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            return text(backend.call(RpcRequest{RpcRequest::GetBalance{i % 2 ? rpc_stub::LOCK_A : rpc_stub::LOCK_B}}));
        }));
    }
    // A new state published meanwhile: later calls see it, earlier ones their own.
    {
        auto next = rpc_stub::published_state(1);
        std::lock_guard<std::mutex> l(slot->mutex);
        slot->state = next->state;
    }
    for (int i = 0; i < 8; ++i) {
        const std::string got = calls[i].get();
        if (i % 2) {
            // 200 outputs: 200,000 + 19,900; or 1 output: 1,000.
            EXPECT_TRUE(got == "{\"script_hash\":\"" + A + "\",\"balance_sat\":\"219900\",\"utxo_count\":200}" ||
                        got == "{\"script_hash\":\"" + A + "\",\"balance_sat\":\"1000\",\"utxo_count\":1}")
                << got;
        } else {
            EXPECT_EQ(got, "{\"script_hash\":\"" + B + "\",\"balance_sat\":\"27670116110564327424\",\"utxo_count\":3}");
        }
    }
    EXPECT_EQ(text(backend.call(RpcRequest{RpcRequest::GetBalance{rpc_stub::LOCK_A}})),
              "{\"script_hash\":\"" + A + "\",\"balance_sat\":\"1000\",\"utxo_count\":1}");
    EXPECT_EQ(engine.parked(), 0u);
    EXPECT_EQ(engine.answered(), 0u);
}

}  // namespace
