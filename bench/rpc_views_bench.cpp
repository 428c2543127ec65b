// RPC answer benchmarks: balance_json and utxos_json (limit 1,000) for a lock with 10,000 outputs
// in a state of 1,000,000 outputs (the views only read the shared maps); chain_info_json and the
// getvalidators answer with 100,000 validators, beside the duty roster alone. The load average of
// the machine is printed with the figures (other work on the machine makes them noisy).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "pelun-pos-node/src/engine/rpc_answers.hpp"
#include "pelun-pos-node/src/rpc/chain_views.hpp"
#include "pelun-pos-node/src/rpc/views.hpp"
#include "pelun-pos-node/tests/engine_fixture.hpp"

namespace {

using namespace engine_test;
namespace rpc = pelun_pos::rpc;

constexpr std::size_t OUTPUTS = 1'000'000;
constexpr std::size_t LOCKED = 10'000;

// Hashes h32(tag) with its first 8 bytes replaced by i in little-endian order, so distinct i under
// one tag give distinct inputs; tag 0x01 makes txids and tag 0x02 makes script hashes.
Hash32 counter_hash(std::uint64_t i, std::uint8_t tag) {
    Hash32 h = h32(tag);
    for (int j = 0; j < 8; ++j) h[j] = static_cast<std::uint8_t>(i >> (8 * j));
    return sha3(h);
}

// 1,000,000 outputs, 10,000 of them under the lock h32(0xAA), the rest spread over 1,000 locks.
const tr::EutxoSet& big_set() {
    // Built once on first use, before any timed loop, and kept for the life of the process; the
    // benchmarks only read it.
    static const tr::EutxoSet set = [] {
        tr::EutxoMaps maps;
        u128 total = 0;
        for (std::size_t i = 0; i < OUTPUTS; ++i) {
            pelun_pos_committee::state_root::EutxoEntry e;
            e.txid = counter_hash(i, 0x01);
            // vout cycles through 0, 1 and 2; each output has its own txid, so no two outpoints
            // collide.
            e.vout = static_cast<std::uint32_t>(i % 3);
            e.value_sat = 1'000 + i;
            // Outputs 0 to 9,999 share lock 0xAA; the other 990,000 use counter_hash(i % 1000), so
            // each of those 1,000 locks holds 990 outputs.
            e.script_hash = i < LOCKED ? h32(0xAA) : counter_hash(i % 1000, 0x02);
            const tr::OutPoint op{e.txid, e.vout};
            maps.by_script_hash[e.script_hash].insert(op);
            maps.entries.emplace(op, e);
            // total ends at the sum of 1,000 + i over all outputs: 1,000,000,000 + 499,999,500,000
            // = 500,999,500,000 sat, held in a u128.
            total += e.value_sat;
        }
        // An empty Smt is passed with the maps, so no tree is built here; the views below read
        // only the maps.
        return tr::EutxoSet::from_parts(pelun_pos_committee::state_root::Smt(), total, std::move(maps));
    }();
    return set;
}

void BM_BalanceJson10kOf1M(benchmark::State& state) {
    const auto& maps = big_set().maps();
    // Balance of the 10,000 outputs under lock 0xAA, while 990,000 other outputs sit in the same
    // maps.
    for (auto _ : state) benchmark::DoNotOptimize(rpc::balance_json(maps, h32(0xAA)));
    state.SetLabel("10,000 of 1,000,000 outputs");
}
BENCHMARK(BM_BalanceJson10kOf1M)->Unit(benchmark::kMicrosecond);

void BM_UtxosJsonLimit1000(benchmark::State& state) {
    const auto& maps = big_set().maps();
    // Asks for at most 1,000 of the 10,000 outputs under lock 0xAA.
    for (auto _ : state) benchmark::DoNotOptimize(rpc::utxos_json(maps, h32(0xAA), 1000));
    state.SetLabel("10,000 of 1,000,000 outputs");
}
BENCHMARK(BM_UtxosJsonLimit1000)->Unit(benchmark::kMicrosecond);

// A head state with 100,000 active validators of equal stake and full-size hybrid keys, at epoch 3.
std::shared_ptr<const tr::CommittedState> many_validators(const tr::CommittedState& genesis) {
    tr::CommittedState s = genesis.clone();
    auto& reg = s.validators.mut();
    auto& idx = s.key_hash_index.mut();
    for (std::uint32_t v = 0; v < 100'000; ++v) {
        pelun_pos_committee::interfaces::ValidatorRecord r;
        r.index = v;
        r.own_stake_sat = 4'000'000'000'000ull;
        r.activation_epoch = 0;
        // Each key is 3,749 bytes of 0x5A with bytes 4 to 7 set to v in little-endian order, so
        // every key differs and so does its sha3 entry in idx.
        r.pubkey = Bytes(3749, 0x5A);
        for (int j = 0; j < 4; ++j) r.pubkey[4 + j] = static_cast<std::uint8_t>(v >> (8 * j));
        r.withdrawal_credentials = Bytes(32, 0x11);
        r.commission_bps = 500;
        idx[sha3(r.pubkey)] = v;
        reg.insert_or_assign(v, std::move(r));
    }
    // Slot 100 (3 × 32 + 4), together with epoch 3.
    s.slot = 3 * 32 + 4;
    s.epoch = 3;
    return std::make_shared<const tr::CommittedState>(std::move(s));
}

EngineHarness& validator_engine() {
    // Allocated once and never deleted, so the harness and its state stay alive until the process
    // exits and no destructor runs at exit.
    static EngineHarness* h = [] {
        auto* e = new EngineHarness();
        // change_head makes the 100,000-validator state current; the benchmarks below read it
        // through state.current.
        e->engine->state.change_head(many_validators(e->genesis_state));
        return e;
    }();
    return *h;
}

void BM_DutyRoster100k(benchmark::State& state) {
    const tr::CommittedState& s = *validator_engine().engine->state.current;
    // The roster alone, as a baseline for the chain_info_json and getvalidators figures.
    for (auto _ : state) benchmark::DoNotOptimize(s.duty_roster_at(s.epoch));
}
BENCHMARK(BM_DutyRoster100k)->Unit(benchmark::kMillisecond);

void BM_ChainInfoJson100k(benchmark::State& state) {
    const tr::CommittedState& s = *validator_engine().engine->state.current;
    for (auto _ : state) {
        // The validator count passed is the registry's size, 100,000; the other arguments are
        // fixed values.
        benchmark::DoNotOptimize(rpc::chain_info_json(s, h32(1), h32(2), 100, 90, 110, s.validators->size(), 0, 100,
                                                      "devnet", 3, std::nullopt));
    }
}
BENCHMARK(BM_ChainInfoJson100k)->Unit(benchmark::kMillisecond);

void BM_GetValidators100k(benchmark::State& state) {
    eng::Engine& e = *validator_engine().engine;
    for (auto _ : state) {
        // Calls the engine's RPC answer directly, with no server or socket in the path.
        auto r = eng::serve_rpc(e, pelun_pos::rpc::RpcRequest{pelun_pos::rpc::RpcRequest::GetValidators{}});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GetValidators100k)->Unit(benchmark::kMillisecond);

void BM_GetValidators100kWritten(benchmark::State& state) {
    eng::Engine& e = *validator_engine().engine;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = eng::serve_rpc(e, pelun_pos::rpc::RpcRequest{pelun_pos::rpc::RpcRequest::GetValidators{}});
        // Unlike BM_GetValidators100k, the timed loop here also writes the answer out as JSON
        // text; the label reports the size from the last iteration.
        bytes = r->to_string().size();
    }
    state.SetLabel(std::to_string(bytes) + " bytes of JSON");
}
BENCHMARK(BM_GetValidators100kWritten)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Read once before any benchmark runs and attached to the report's context.
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    benchmark::AddCustomContext("loadavg", line);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
