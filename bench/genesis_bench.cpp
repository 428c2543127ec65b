// Keystore key derivation at the node's parameters, carryover ingestion throughput, and the
// genesis build's time and peak memory over a large opening UTXO set.
//
// Run each benchmark on its own (--benchmark_filter=...) to read a clean peak_rss_MiB: it is the
// process's high-water mark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/src/keys.hpp"

using namespace pelun_pos;
using pelun::Hash32;
using pelun::u128;

namespace {

// ru_maxrss is counted in kilobytes on Linux, so dividing by 1024 gives MiB; the figure is the
// largest resident size the process has reached at any point, not this benchmark's own.
double peak_rss_mib() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
        // path keeps the created name, and the destructor deletes the whole tree.
        char tmpl[] = "/tmp/pelun-genesis-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

void BM_Argon2idDefault(benchmark::State& state) {
    // Times one full derivation per iteration with the same parameters a new seal uses; the fixed
    // passphrase and all-7 salt keep every run identical.
    const keys::KdfParams params = keys::KdfParams::for_new_seals();
    Hash32 salt{};
    salt.fill(7);
    for (auto _ : state) {
        auto k = params.derive(pelun::view("a reasonably long passphrase"), salt);
        benchmark::DoNotOptimize(k);
    }
    state.counters["m_cost_KiB"] = params.m_cost;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Argon2idDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

// A canonical snapshot of n lines, ascending, with its matching commitment.
struct Snapshot {
    TempDir dir;
    std::string path;
    genesis::CarryoverCommitment commitment;
};

// Each line goes to three places: the file, SHA3-256 for file_digest, and SHAKE256 for set_root,
// which squeezes 32 bytes once all lines are absorbed.
Snapshot make_snapshot(std::size_t n) {
    Snapshot s;
    s.path = s.dir.path + "/snapshot.tsv";
    std::FILE* f = std::fopen(s.path.c_str(), "wb");
    pelun_crypto::Sha3_256 digest;
    pelun_crypto::Shake256 rows;
    u128 sum = 0;
    char line[160];
    for (std::size_t i = 0; i < n; ++i) {
        // Values fall between 1,000,000 and 100,999,999; for example, i = 2 gives 1,000,000 +
        // 15,838 = 1,015,838.
        const std::uint64_t value = 1'000'000 + (i * 7919) % 100'000'000;
        // The first field is i as 16 hex digits followed by 48 zero digits, so lines come out
        // ascending as i rises; vout cycles 0 to 3.
        int len = std::snprintf(line, sizeof line, "%016zx%048x\t%zu\t%llu\t%040zx\n", i, 0, i % 4,
                                static_cast<unsigned long long>(value), i * 31);
        std::fwrite(line, 1, static_cast<std::size_t>(len), f);
        digest.update(line, static_cast<std::size_t>(len));
        rows.absorb(line, static_cast<std::size_t>(len));
        sum += value;
    }
    std::fclose(f);
    s.commitment.file_digest = digest.finish();
    rows.finalize();
    rows.squeeze(s.commitment.set_root.data(), 32);
    s.commitment.entry_count = n;
    s.commitment.total_sat = sum * 100 / 21;
    return s;
}

void BM_CarryoverIngest(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // The snapshot is written once, outside the timed loop; each iteration parses the same file
    // into a fresh Manifest.
    Snapshot snap = make_snapshot(n);
    for (auto _ : state) {
        genesis::Manifest m;
        m.slot_ms = 6000;
        // Ingestion is checked against this commitment, and any error stops the benchmark with its
        // text.
        m.carryover = snap.commitment;
        auto r = m.ingest_carryover(snap.path);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(m.carryover_entries.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CarryoverIngest)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The opening state over n carryover outputs (sorted, as ingestion leaves them) and 64 allocations.
void BM_GenesisBuild(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    genesis::Manifest m;
    m.slot_ms = 6000;
    m.bound = true;
    m.carryover = genesis::CarryoverCommitment{};
    // Only entry_count is set; the rest of the commitment stays default.
    m.carryover->entry_count = n;
    m.carryover_entries.reserve(n);
    // Entries are built in memory, so only the state build is timed, not ingestion.
    for (std::size_t i = 0; i < n; ++i) {
        genesis::EutxoEntry e;
        // The first eight txid bytes hold i big-endian; i = 258 puts 0x01 in byte 6 and 0x02 in
        // byte 7, so txid order follows i.
        for (int b = 0; b < 8; ++b) e.txid[b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
        e.vout = static_cast<std::uint32_t>(i % 4);
        e.value_sat = 1'000 + i % 1'000'000;
        e.script_hash[0] = static_cast<std::uint8_t>(i % 251);
        e.script_hash[1] = static_cast<std::uint8_t>(i % 241);
        m.carryover_entries.push_back(e);
    }
    // The 64 allocations differ only in their last field, which runs from 0 to 63.
    for (std::uint64_t a = 0; a < 64; ++a) m.allocations.push_back({0, Hash32{}, 1'000'000, a});
    const Hash32 anchor{};
    for (auto _ : state) {
        // Every iteration builds the opening state again from the same unchanged manifest and the
        // same zero anchor.
        auto s = m.state_anchored_at(anchor);
        if (!s) state.SkipWithError(s.error().text.c_str());
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_GenesisBuild)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
