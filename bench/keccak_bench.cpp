// Keccak-f[1600], SHA3-256 and SHAKE256: ours against OpenSSL's EVP in the same run.
// After the runs a table gives each pair's speed ratio (ours / OpenSSL, above 1 = ours faster),
// from the least CPU time seen over the repetitions (--benchmark_repetitions=N steadies it on a
// loaded machine; with --benchmark_report_aggregates_only the medians are used).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-crypto/src/keccak_dispatch.hpp"

namespace pc = pelun_crypto;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

// ---- the permutation ----

void BM_Ours_Permutation(benchmark::State& state) {
    std::uint64_t st[25];
    for (int i = 0; i < 25; ++i) st[i] = 0x0123456789abcdefULL * static_cast<std::uint64_t>(i + 1);
    for (auto _ : state) {
        pc::keccak_f1600(st);
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Ours_Permutation);

// Each compiled variant directly (the one above is whichever CPUID chose).
template <void (*Fn)(std::uint64_t*)>
void BM_Variant(benchmark::State& state) {
    std::uint64_t st[25];
    for (int i = 0; i < 25; ++i) st[i] = 0x0123456789abcdefULL * static_cast<std::uint64_t>(i + 1);
    for (auto _ : state) {
        Fn(st);
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Variant<pc::keccak_f1600_portable>)->Name("BM_Variant_Permutation/portable");
void BM_Variant_Bmi(benchmark::State& state) {
    if (!pc::keccak_bmi_available()) {
        state.SkipWithError("no BMI1/BMI2/AVX2 on this CPU");
        return;
    }
    BM_Variant<pc::keccak_f1600_bmi>(state);
}
BENCHMARK(BM_Variant_Bmi)->Name("BM_Variant_Permutation/bmi");

// ---- SHA3-256 ----

void BM_Ours_SHA3_256(benchmark::State& state) {
    auto in = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        pc::Sha3_256 h;
        h.update(in.data(), in.size());
        auto d = h.finish();
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Ours_SHA3_256)->Arg(32)->Arg(64)->Arg(136)->Arg(8192);

// One context, re-initialised per message (the cheapest way through EVP).
void BM_OpenSSL_SHA3_256(benchmark::State& state) {
    auto in = pattern(static_cast<std::size_t>(state.range(0)));
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char d[32];
    for (auto _ : state) {
        unsigned n = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, d, &n);
        benchmark::DoNotOptimize(d);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_SHA3_256)->Arg(32)->Arg(64)->Arg(136)->Arg(8192);

// ---- SHAKE256: absorb a 32-byte seed, squeeze the given length ----

void BM_Ours_SHAKE256(benchmark::State& state) {
    auto seed = pattern(32);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        pc::Shake256 s;
        s.absorb(seed.data(), seed.size());
        s.finalize();
        s.squeeze(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Ours_SHAKE256)->Arg(8192);

void BM_OpenSSL_SHAKE256(benchmark::State& state) {
    auto seed = pattern(32);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, seed.data(), seed.size());
        EVP_DigestFinalXOF(ctx, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_SHAKE256)->Arg(8192);

// A stream that keeps squeezing (committee sampling reads this way): 8 KiB per iteration from one
// long-lived sponge. OpenSSL 3.0 has no incremental squeeze, so this one has no pair.
void BM_Ours_SHAKE256_Stream(benchmark::State& state) {
    auto seed = pattern(32);
    std::vector<std::uint8_t> out(8192);
    pc::Shake256 s;
    s.absorb(seed.data(), seed.size());
    s.finalize();
    for (auto _ : state) {
        s.squeeze(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}
BENCHMARK(BM_Ours_SHAKE256_Stream);

// Console output as usual, plus the least CPU time per benchmark name for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // Single runs give their minimum; with --benchmark_report_aggregates_only only the
            // aggregates arrive, and the median stands in.
            const bool single = r.run_type == Run::RT_Iteration;
            if (!single && r.aggregate_name != "median") continue;
            double t = r.GetAdjustedCPUTime();
            auto& slot = single ? best_ : median_;
            auto [it, fresh] = slot.emplace(r.run_name.str(), t);
            if (!fresh) it->second = std::min(it->second, t);
        }
    }

    void print_ratios() {
        for (const auto& [name, t] : median_) best_.emplace(name, t);
        std::printf("\n%-28s %14s %14s %10s\n", "pair (ours vs OpenSSL)", "ours", "OpenSSL", "speed x");
        for (const auto& [name, ours] : best_) {
            const std::string prefix = "BM_Ours_";
            if (name.rfind(prefix, 0) != 0) continue;
            std::string tail = name.substr(prefix.size());
            auto other = best_.find("BM_OpenSSL_" + tail);
            if (other == best_.end()) continue;
            std::printf("%-28s %11.1f ns %11.1f ns %10.3f\n", tail.c_str(), ours, other->second,
                        other->second / ours);
        }
        std::printf("\n");
        for (const char* name : {"BM_Ours_Permutation", "BM_Variant_Permutation/portable", "BM_Variant_Permutation/bmi"}) {
            auto it = best_.find(name);
            if (it != best_.end()) std::printf("%-32s %8.1f ns/call\n", name, it->second);
        }
    }

private:
    std::map<std::string, double> best_;
    std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("keccak_f1600 runs the %s variant\n",
                pc::keccak_current_implementation() == pc::KeccakImplementation::Bmi ? "BMI" : "portable");
    RatioReporter reporter(isatty(fileno(stdout)) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
