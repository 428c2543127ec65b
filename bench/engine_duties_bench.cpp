// The slot loop's two heavy paths. Gossip attestations judged per second with 64 validators (a
// fresh pool for every batch of 64 votes, one of each validator in epoch 1, real hybrid
// signatures), one by one on the engine thread and as the loop does it (the batch's signatures
// checked on the workers first), against bare hybrid verifications on one core in the same run.
// `propose` on the 4,096-validator state of the pipeline benchmark, padded to 1,000,000 unspent
// outputs, with 4,096 (or 1,700) of its votes recorded and 256 candidate transfers pending (as many
// as the proposal's byte budget takes go into the block): the time of one whole proposal (the block
// road's ingestion of the own block included) and of each dry run, with 0 and 2 refused
// candidates (each refusal costs one more dry run, after the ten candidates before it were written
// to the clone). The load average and the state's size are printed with the figures (other work on
// the machine makes them noisy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/bench_support.hpp"
#include "bench/pipeline_fixture.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/duties.hpp"
#include "pelun-pos-node/src/engine/votes.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/tests/engine_fixture.hpp"

namespace {

using namespace engine_test;
namespace pc = pelun_pos_committee;
using Clock = std::chrono::steady_clock;
using pc::attestation::Attestation;

// ---- Gossip attestations --------------------------------------------------------------------

constexpr std::uint32_t VOTERS = 64;
constexpr std::uint64_t WALL = 63;  // the last slot of epoch 1

// An engine whose head registry holds 64 validators (sharing the fixture's four keys), its wall
// clock at slot 63, and one signed vote of every validator at its committee's slot of epoch 1.
struct Voters {
    EngineHarness h;
    std::vector<Attestation> votes;
    pc::gossip::AttestationPool empty_pool;

    Voters() {
        auto& e = *h.engine;
        tr::CommittedState s = h.genesis_state.clone();
        for (std::uint32_t v = Keys::VALIDATORS; v < VOTERS; ++v) {
            auto r = s.validators->at(v % Keys::VALIDATORS);
            r.index = v;
            s.validators.mut()[v] = r;
            s.attested[v] = false;
        }
        h.set_head(std::move(s));
        h.at_wall_slot(WALL);
        e.current_slot = WALL;
        e.live = true;
        const auto rolled = eng::rolled_to(e, 1);
        const Hash32 target = eng::target_root_for(e, 1);
        const auto seed = eng::seed_for_attestation(e, target, 1);
        if (!seed) throw std::runtime_error("no seed for epoch 1");
        const auto active = rolled->active_validators();
        for (std::uint64_t slot = 32; slot <= WALL; ++slot) {
            for (std::uint32_t v : pc::committees::committee_for_slot(*seed, slot, active)) {
                Attestation a;
                a.data.slot = slot;
                a.data.head_root = eng::head_id(e);
                a.data.source_epoch = rolled->finality.justified.epoch;
                a.data.source_root = rolled->finality.justified.root;
                a.data.target_epoch = 1;
                a.data.target_root = target;
                a.data.validator_index = v;
                a.signature = Keys::get().sign(v % Keys::VALIDATORS, a.data.signing_root());
                votes.push_back(std::move(a));
            }
        }
        if (votes.size() != VOTERS) throw std::runtime_error("not one vote per validator");
        empty_pool = e.attestations;
    }
    void reset() {
        h.engine->attestations = empty_pool;
        h.engine->recorded_votes.clear();
    }
};

void BM_HybridVerifyOneCore(benchmark::State& state) {
    const Keys& k = Keys::get();
    const Hash32 msg = h32(0x42);
    const Bytes sig = k.sign(0, msg);
    for (auto _ : state) benchmark::DoNotOptimize(pelun_crypto::crypto::verify(k.validator(0), msg, sig));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridVerifyOneCore)->Unit(benchmark::kMicrosecond);

// One by one on the engine thread with the plain hybrid verifier (with the accept-all verifier: what
// the judging costs beside the signature).
template <class Verifier>
void BM_GossipVotesOneByOne(benchmark::State& state) {
    Voters w;
    const Verifier hv;
    for (auto _ : state) {
        w.reset();
        const auto t0 = Clock::now();
        for (const auto& a : w.votes) {
            if (eng::on_gossip_attestation(*w.h.engine, a, WALL, hv) != 0) state.SkipWithError("vote not accepted");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.votes.size()));
}
BENCHMARK(BM_GossipVotesOneByOne<pelun_pos::keys::HybridVerifier>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GossipVotesOneByOne<pelun_pos::keys::ProbeVerifier>)->UseManualTime()->Unit(benchmark::kMillisecond);

// As the loop takes a batch: the signatures on the given number of workers first, then each vote.
void BM_GossipVotesBatch(benchmark::State& state) {
    Voters w;
    auto& e = *w.h.engine;
    eng::books(e).worker_count = static_cast<std::size_t>(state.range(0));
    std::vector<const Attestation*> batch;
    for (const auto& a : w.votes) batch.push_back(&a);
    for (auto _ : state) {
        w.reset();
        const auto t0 = Clock::now();
        const eng::PreverifiedVotes pre = eng::preverify_votes(e, batch, WALL);
        const eng::PreverifiedVerifier verifier{&pre.passed};
        for (const auto* a : batch) {
            if (eng::on_gossip_attestation(e, *a, WALL, verifier) != 0) state.SkipWithError("vote not accepted");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.votes.size()));
    state.counters["workers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_GossipVotesBatch)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Proposal -------------------------------------------------------------------------------

constexpr std::size_t CANDIDATES = 256;
constexpr std::size_t FILLER_OUTPUTS = 1'000'000;

// The pipeline fixture's parent state made the engine's head (its head id entered as the canonical
// tip), padded with unspent outputs, plus one coin per candidate transfer; the candidates.
struct ProposalState {
    tr::SharedState head;
    std::vector<tr::PosTransaction> good;  // spend coins of the state
    std::vector<tr::PosTransaction> bad;   // spend coins that do not exist
    std::uint32_t proposer = 0;
    std::size_t utxos = 0;

    static ProposalState& get() {
        static ProposalState p;
        return p;
    }

private:
    ProposalState() {
        auto& f = pipeline_fixture::fixture();
        tr::CommittedState s = f.parent.clone();
        proposer = f.header.header.proposer_index;
        for (std::uint32_t i = 0; i < FILLER_OUTPUTS; ++i) {
            Hash32 txid = h32(0xF0);
            for (int j = 0; j < 4; ++j) txid[j] = static_cast<std::uint8_t>(i >> (8 * j));
            s.utxos.insert(tr::EutxoEntry{txid, h32(0x66), 1000 + i % 7, 0});
        }
        const Keys& k = Keys::get();
        const std::uint64_t slot = 63;
        const auto base_fee = pc::fee_market::next_base_fee_at(s, slot / 32);
        auto pay = [&](std::uint32_t i, std::size_t w, bool exists, pelun::u128 tip) {
            Hash32 txid = h32(0xC0);
            for (int j = 0; j < 4; ++j) txid[j] = static_cast<std::uint8_t>(i >> (8 * j));
            const std::uint64_t value = 1'000'000'000'000ull;
            if (exists) s.utxos.insert(tr::EutxoEntry{txid, sha3(k.wallet(w)), value, 0});
            tr::Transfer t;
            t.inputs.push_back(tr::TransferInput{txid, 0, k.wallet(w), {}});
            t.outputs.push_back(tr::TxOutput{5000, h32(0x55)});
            t.outputs.push_back(tr::TxOutput{0, sha3(k.wallet(w))});
            t.tip_rate = tip;
            tr::PosTransaction tx = wrap(t);
            auto& tt = std::get<tr::Transfer>(tx.v);
            tt.declared_bytes = tx.canonical_bytes().size() + 5000;
            const auto c = pc::fee_market::charge(1, tt.declared_bytes, base_fee, tt.tip_rate);
            tt.outputs[1].value_sat = static_cast<std::uint64_t>(value - 5000 - c.base - c.tip);
            const Hash32 root = tx.checked_signing_root(slot / 32);
            std::get<tr::Transfer>(tx.v).inputs[0].signature = k.sign_wallet(w, root);
            return tx;
        };
        // Ten at tip 10 go first; a refused one (tip 9) follows them, so that its dry run has written
        // to the clone's outputs before it fails.
        for (std::uint32_t i = 0; i < CANDIDATES; ++i) good.push_back(pay(i, i % Keys::WALLETS, true, i < 10 ? 10 : 1 + i % 5));
        for (std::uint32_t i = 0; i < 2; ++i) bad.push_back(pay(100'000 + i, 0, false, 9));
        utxos = s.utxos.maps().entries.size();
        head = std::make_shared<const tr::CommittedState>(std::move(s));
    }
};

// One proposal on a fresh engine (its slashing protection has not signed slot 63 yet) with the
// given number of recorded votes and of refused candidates in the mempool. A block with 4,096
// hybrid-signed votes is about 19.5 MB, over the block log's 8 MiB frame cap: storing it stops the
// node ("block log append failed"), which the harness turns into an exception; the time up to
// there is still the proposal's (everything but the append), and the block_stored counter says 0.
void BM_Propose(benchmark::State& state) {
    ProposalState& p = ProposalState::get();
    auto& f = pipeline_fixture::fixture();
    const std::size_t votes = static_cast<std::size_t>(state.range(0));
    const std::size_t refused = static_cast<std::size_t>(state.range(1));
    double dry_total = 0, outside = 0;
    std::size_t dry_runs = 0, proposals = 0, txs_in_block = 0, stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pelun_pos::keys::Keystore ks;
        ks.pubkey = f.keys[p.proposer % pipeline_fixture::kKeys];
        ks.secret_key = f.secrets[p.proposer % pipeline_fixture::kKeys];
        ks.randao_seed = f.randao_seed;
        ks.index = p.proposer;
        auto h = std::make_unique<EngineHarness>(false, std::move(ks));
        auto& e = *h->engine;
        // The head (also the justified and finalized block) as the canonical tip.
        e.canonical.emplace_back(62, p.head->head);
        e.canonical_ids.insert(p.head->head);
        e.state.change_head(p.head);
        e.live = true;
        h->wall_ms = static_cast<std::int64_t>(GENESIS_MS + 63 * SLOT_MS + SLOT_MS / 2);
        e.current_slot = 63;
        for (std::size_t i = 0; i < votes && i < f.atts.size(); ++i) {
            const auto& a = f.atts[i];
            e.recorded_votes.insert_or_assign({a.data.validator_index, a.data.signing_root()}, a);
        }
        auto add = [&](const tr::PosTransaction& tx) {
            Bytes bytes = tx.canonical_bytes();
            e.admission_slots.emplace(bytes, 62);
            e.mempool.insert(std::move(bytes), tx);
        };
        for (const auto& tx : p.good) add(tx);
        for (std::size_t i = 0; i < refused; ++i) add(p.bad[i]);
        const eng::DryRun standard = eng::standard_dry_run();
        double dry = 0;
        std::size_t runs = 0;
        const eng::DryRun timed = [&](const auto& parent, const auto& header, const auto& atts, const auto& txs) {
            const auto t0 = Clock::now();
            auto r = standard(parent, header, atts, txs);
            dry += std::chrono::duration<double>(Clock::now() - t0).count();
            ++runs;
            return r;
        };
        state.ResumeTiming();
        const auto t0 = Clock::now();
        bool fatal = false;
        try {
            eng::propose_with(e, 63, timed);
        } catch (const std::runtime_error&) {
            fatal = true;  // the over-cap block could not be stored
        }
        const double whole = std::chrono::duration<double>(Clock::now() - t0).count();
        state.PauseTiming();
        const bool proposed = std::any_of(h->out.begin(), h->out.end(),
                                          [](const std::string& l) { return l.find("proposing block") != std::string::npos; });
        if (!proposed || (!fatal && e.state.current->slot != 63)) {
            for (const auto& l : h->err) std::fprintf(stderr, "err: %s\n", l.c_str());
            for (const auto& l : h->out) std::fprintf(stderr, "out: %s\n", l.c_str());
            state.SkipWithError("no proposal");
            break;
        }
        if (!fatal) {
            txs_in_block = e.blocks.at(eng::head_id(e)).body.transactions.size();
            ++stored;
        }
        dry_total += dry;
        outside += whole - dry;
        dry_runs += runs;
        ++proposals;
        if (fatal) {
            // The engine stopped half-way: its files may be half-written; leave them to the temp dir.
            h->engine.release();
        }
        h.reset();
        state.ResumeTiming();
    }
    if (proposals == 0) return;
    state.counters["votes"] = static_cast<double>(votes);
    state.counters["dry_runs"] = static_cast<double>(dry_runs) / static_cast<double>(proposals);
    state.counters["ms_per_dry_run"] = 1000.0 * dry_total / static_cast<double>(dry_runs);
    state.counters["ms_outside_dry_runs"] = 1000.0 * outside / static_cast<double>(proposals);
    state.counters["txs_in_block"] = static_cast<double>(txs_in_block);
    state.counters["block_stored"] = static_cast<double>(stored) / static_cast<double>(proposals);
    state.counters["utxos"] = static_cast<double>(p.utxos);
    state.counters["validators"] = static_cast<double>(p.head->validators->size());
}
// 4,096 votes (the block cannot be stored, see above) and 1,700 (about 8.1 MB, stored).
BENCHMARK(BM_Propose)
    ->Args({4096, 0})
    ->Args({4096, 2})
    ->Args({1700, 0})
    ->Args({1700, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(1);

// The state root of the proposal's post state alone (once per proposal).
void BM_ComputeRootProposalState(benchmark::State& state) {
    ProposalState& p = ProposalState::get();
    const tr::CommittedState s = p.head->clone();
    for (auto _ : state) benchmark::DoNotOptimize(s.compute_root());
}
BENCHMARK(BM_ComputeRootProposalState)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
    Keys::get();
    pelun_bench::RatioReporter rep;
    if (!pelun_bench::run_benchmarks(argc, argv, 3, "1", rep)) return 1;
    const double bare = rep.median("BM_HybridVerifyOneCore");
    const double one = rep.median("BM_GossipVotesOneByOne<pelun_pos::keys::HybridVerifier>");
    const double batch = rep.median("BM_GossipVotesBatch/4");
    if (bare > 0) {
        std::printf("gossip votes judged one by one: %.0f/s = %.2f of bare hybrid verification (%.0f/s, one core; target 0.8)\n",
                    one, one / bare, bare);
        const double probe = rep.median("BM_GossipVotesOneByOne<pelun_pos::keys::ProbeVerifier>");
        if (probe > 0) std::printf("judging beside the signature: %.1f us per vote\n", 1e6 / probe);
        if (batch > 0) std::printf("gossip votes judged as a batch on 4 workers: %.0f/s = %.2f of it\n", batch, batch / bare);
    }
    return 0;
}
