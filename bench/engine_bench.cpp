// Engine benchmarks: admission of one-input transfers with real hybrid signatures at 4,000 pending
// against one bare hybrid verification in the same run; packing and the upkeep after a block with
// 4,096 pending; rolling the head state forward 1 and 10 epochs with 1,000 validators; the proposer
// schedule check of a network block at 1,000 validators. The load average of the machine is printed with the figures (other work on the machine makes them noisy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "pelun-pos-committee/src/schedule.hpp"
#include "pelun-pos-node/src/engine/duties.hpp"
#include "pelun-pos-node/tests/engine_fixture.hpp"

namespace {

using namespace engine_test;

// Puts n unsigned one-input transfers of distinct sources straight into the mempool.
void fill(EngineHarness& h, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        tr::Transfer t;
        Bytes key = Keys::get().wallet(0);
        for (int j = 0; j < 4; ++j) key[8 + j] = static_cast<std::uint8_t>(i >> (8 * j));
        t.inputs.push_back(tr::TransferInput{h32(0x30), static_cast<std::uint32_t>(i), key, Bytes(4627, 1)});
        t.outputs.push_back(tr::TxOutput{5000, h32(0x55)});
        t.declared_bytes = 9000;
        t.tip_rate = 1 + i % 97;
        auto tx = wrap(t);
        Bytes bytes = tx.canonical_bytes();
        h.engine->admission_slots.emplace(bytes, 0);
        h.engine->mempool.insert(std::move(bytes), std::move(tx));
    }
}

void BM_HybridVerify(benchmark::State& state) {
    const Keys& k = Keys::get();
    const Hash32 msg = h32(0x42);
    const Bytes sig = k.sign_wallet(0, msg);
    for (auto _ : state) benchmark::DoNotOptimize(pelun_crypto::crypto::verify(k.wallet(0), msg, sig));
}
BENCHMARK(BM_HybridVerify)->Unit(benchmark::kMicrosecond);

// Each admitted transfer is taken out again (outside the timing) so 4,000 stay pending.
void BM_AdmitTransferAt4000Pending(benchmark::State& state) {
    EngineHarness h;
    fill(h, 4000);
    std::vector<tr::PosTransaction> txs;
    for (std::uint32_t i = 0; i < 256; ++i) txs.push_back(simple_transfer(i % 3, 0x60, i, 50));
    h.fund(coins(0x60, 256));
    std::size_t next = 0;
    for (auto _ : state) {
        const tr::PosTransaction& tx = txs[next++ % txs.size()];
        const auto t0 = std::chrono::steady_clock::now();
        auto r = eng::on_transaction(*h.engine, tx);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r.ok()) state.SkipWithError(r.error().debug().c_str());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        const Bytes key = tx.canonical_bytes();
        h.engine->mempool.erase(key);
        h.engine->admission_slots.erase(key);
        h.frames();
    }
}
BENCHMARK(BM_AdmitTransferAt4000Pending)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SelectTransactions4096(benchmark::State& state) {
    EngineHarness h;
    fill(h, 4096);
    for (auto _ : state) benchmark::DoNotOptimize(eng::select_transactions(*h.engine, 0));
}
BENCHMARK(BM_SelectTransactions4096)->Unit(benchmark::kMicrosecond);

// Steps 1-4 of the upkeep after a block that includes none of the 4,096 pending.
void BM_UpkeepAfterBlock4096(benchmark::State& state) {
    EngineHarness h;
    fill(h, 4096);
    pelun_pos_committee::header::BlockEnvelope block;
    block.header.slot = 1;
    for (auto _ : state) eng::mempool_after_block(*h.engine, block, {});
    if (h.engine->mempool.size() != 4096) state.SkipWithError("the upkeep dropped transactions");
}
BENCHMARK(BM_UpkeepAfterBlock4096)->Unit(benchmark::kMicrosecond);

// The stale-input sweep of a new head epoch over 4,096 pending whose inputs are all present.
void BM_StaleInputSweep4096(benchmark::State& state) {
    EngineHarness h;
    fill(h, 4096);
    tr::CommittedState head = h.genesis_state.clone();
    for (std::uint32_t i = 0; i < 4096; ++i) head.utxos.insert(tr::EutxoEntry{h32(0x30), h32(0x55), 5000, i});
    h.set_head(head);
    for (auto _ : state) {
        h.engine->last_sweep_epoch = 99;  // a new head epoch every time
        eng::stale_input_sweep(*h.engine);
    }
    if (h.engine->mempool.size() != 4096 || !h.engine->stale_suspects.empty()) state.SkipWithError("swept");
}
BENCHMARK(BM_StaleInputSweep4096)->Unit(benchmark::kMicrosecond);

// A head state with 1,000 validators of equal stake, at epoch 3.
tr::CommittedState thousand_validators(const tr::CommittedState& genesis) {
    tr::CommittedState s = genesis.clone();
    auto& reg = s.validators.mut();
    auto& idx = s.key_hash_index.mut();
    for (std::uint32_t v = 0; v < 1000; ++v) {
        pelun_pos_committee::interfaces::ValidatorRecord r;
        r.index = v;
        r.own_stake_sat = 4'000'000'000'000ull;
        r.activation_epoch = 0;
        r.pubkey = Bytes(48, static_cast<std::uint8_t>(v));
        r.pubkey[1] = static_cast<std::uint8_t>(v >> 8);
        r.withdrawal_credentials = Bytes(32, 0x11);
        r.randao_commitment = h32(static_cast<std::uint8_t>(v));
        idx[sha3(r.pubkey)] = v;
        s.randao_reveals_used[v] = 0;
        s.attested[v] = v % 3 != 0;
        reg.insert_or_assign(v, std::move(r));
    }
    s.slot = 3 * 32;
    s.epoch = 3;
    return s;
}

void BM_RolledTo1000Validators(benchmark::State& state) {
    EngineHarness h;
    const auto head = std::make_shared<const tr::CommittedState>(thousand_validators(h.genesis_state));
    const std::uint64_t epochs = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        h.engine->state.change_head(head);  // a new version: nothing cached
        benchmark::DoNotOptimize(eng::rolled_to(*h.engine, 3 + epochs));
    }
}
BENCHMARK(BM_RolledTo1000Validators)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// What ingestion adds to a network block whose parent's state is at hand: the epoch's roster and
// seed, and the proposer the schedule names for the block's slot.
void BM_ProposerScheduleCheck1000Validators(benchmark::State& state) {
    EngineHarness h;
    const tr::CommittedState s = thousand_validators(h.genesis_state);
    std::uint64_t slot = s.slot + 1;
    for (auto _ : state) {
        const eng::DutyBasis basis = eng::duty_basis(s, s.epoch);
        benchmark::DoNotOptimize(pelun_pos_committee::schedule::proposer(basis.seed, slot++, basis.roster));
    }
}
BENCHMARK(BM_ProposerScheduleCheck1000Validators)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::ifstream load("/proc/loadavg");
    std::string line;
    std::getline(load, line);
    benchmark::AddCustomContext("loadavg", line);
    Keys::get();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
