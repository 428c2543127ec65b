// The network core: engine-inbox throughput with 1 and 16 producers (bare channel, and through
// send_to_engine with the engine's release), try_reserve + release pairs uncontended and from 16
// threads, and queued_bytes of a 4 MiB block against encoding it (ratio printed at the end, with the
// machine's load average: figures taken while other work runs are noisy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/bench_support.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/net/budget.hpp"

using namespace pelun_pos;
using net::NetEvent;

namespace {

using InboxEvent = std::variant<NetEvent, std::string>;

// An attestation event; `sig` bytes of signature (4,600 is hybrid-sized).
NetEvent attestation_event(std::size_t sig = 4600) {
    codec::Attestation a;
    a.data.slot = 9;
    a.signature.assign(sig, 0x33);
    return NetEvent{NetEvent::Attestation{std::move(a), std::nullopt}};
}

// A block of about 4 MiB: 200 attestations with hybrid-sized signatures and 3,000 transactions of
// about 1 KiB.
codec::BlockEnvelope block_4mib() {
    codec::BlockEnvelope e;
    e.header.slot = 77;
    e.signature.assign(4600, 0x5A);
    for (int i = 0; i < 200; ++i) {
        codec::Attestation a;
        a.data.validator_index = static_cast<std::uint32_t>(i);
        a.signature.assign(4600, static_cast<std::uint8_t>(i));
        e.body.attestations.push_back(std::move(a));
    }
    const std::size_t left = 4 * 1024 * 1024 - codec::encode_envelope(e).size();
    for (int i = 0; i < 3000; ++i) e.body.transactions.push_back(pelun::Bytes(left / 3000 - 4, static_cast<std::uint8_t>(i)));
    return e;
}

// Producers each send their share of 64k events; the benchmark's thread is the engine and takes
// them all. With `budget`, producers go through send_to_engine and the engine releases each event.
void inbox_run(benchmark::State& state, bool budget) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int kEvents = 1 << 16;
    const int per = kEvents / producers;
    // Pre-built events with empty signatures (a move is the same whatever the payload), so that
    // only the hand-over is measured.
    std::vector<std::vector<NetEvent>> made(static_cast<std::size_t>(producers));
    auto b = net::QueueBudget::create();
    b->max_events.store(~0ull);  // nothing is shed: every event crosses
    b->max_bytes.store(1ull << 62);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& v : made) v.assign(static_cast<std::size_t>(per), attestation_event(0));
        auto [tx, rx] = net::unbounded<InboxEvent>();
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p, inbox = tx] {
                for (auto& ev : made[static_cast<std::size_t>(p)]) {
                    if (budget) {
                        net::send_to_engine(inbox, *b, std::move(ev));
                    } else {
                        (void)inbox.send(InboxEvent(std::move(ev)));
                    }
                }
            });
        }
        { auto mine = std::move(tx); }
        std::int64_t got = 0;
        for (;;) {
            auto ev = rx.recv();
            if (!ev) break;
            if (budget) b->release(net::queued_bytes(std::get<NetEvent>(*ev)));
            ++got;
        }
        for (auto& t : threads) t.join();
        if (got != static_cast<std::int64_t>(per) * producers) state.SkipWithError("lost events");
    }
    state.SetItemsProcessed(state.iterations() * per * producers);
}

void BM_Inbox(benchmark::State& state) { inbox_run(state, false); }
void BM_InboxWithBudget(benchmark::State& state) { inbox_run(state, true); }
BENCHMARK(BM_Inbox)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InboxWithBudget)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

net::QueueBudget& shared_budget() {
    static auto b = net::QueueBudget::create();
    return *b;
}

void BM_ReserveRelease(benchmark::State& state) {
    const NetEvent ev = attestation_event();
    net::QueueBudget& b = shared_budget();
    for (auto _ : state) {
        const bool ok = b.try_reserve(ev);
        benchmark::DoNotOptimize(ok);
        b.release(ev);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveRelease)->Threads(1)->Threads(16)->UseRealTime();

const codec::BlockEnvelope& big_block() {
    static const codec::BlockEnvelope e = block_4mib();
    return e;
}

void BM_QueuedBytes4MiB(benchmark::State& state) {
    const NetEvent ev{NetEvent::Block{big_block(), std::nullopt}};
    for (auto _ : state) {
        auto n = net::queued_bytes(ev);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(net::queued_bytes(ev));
}
BENCHMARK(BM_QueuedBytes4MiB);

void BM_Encode4MiB(benchmark::State& state) {
    for (auto _ : state) {
        auto n = codec::encode_envelope(big_block()).size();
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode4MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    pelun_bench::RatioReporter rep;
    if (!pelun_bench::run_benchmarks(argc, argv, 3, "0.5", rep)) return 1;
    if (getloadavg(load, 3) == 3) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    const double q = rep.median("BM_QueuedBytes4MiB"), e = rep.median("BM_Encode4MiB");
    if (q > 0 && e > 0) std::printf("queued_bytes of a 4 MiB block is %.0fx faster than encoding it\n", q / e);
    return 0;
}
