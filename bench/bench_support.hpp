// What the signature benchmarks share: PQClean's NIST signature API ("clean" variants, built
// natively by `npm ci` in interop/ and linked in when present), PQClean keygen/sign/verify
// benchmark bodies, and a run that keeps every repetition's operations per second by name, for the
// ratio tables printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"

extern "C" {
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_signature(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,
                                                   std::size_t mlen, const std::uint8_t* sk);
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_verify(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m,
                                                std::size_t mlen, const std::uint8_t* pk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,
                                                std::size_t mlen, const std::uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m,
                                             std::size_t mlen, const std::uint8_t* pk);
}

namespace pelun_bench {

// One PQClean signature scheme: its three functions and its key and signature sizes.
template <std::size_t PK, std::size_t SK, std::size_t SIG>
struct Pqclean {
    int (*keypair)(std::uint8_t* pk, std::uint8_t* sk);
    int (*signature)(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m, std::size_t mlen,
                     const std::uint8_t* sk);
    int (*verify)(const std::uint8_t* sig, std::size_t siglen, const std::uint8_t* m, std::size_t mlen,
                  const std::uint8_t* pk);

    void bench_keygen(benchmark::State& state) const {
        std::uint8_t pk[PK], sk[SK];
        for (auto _ : state) {
            keypair(pk, sk);
            benchmark::DoNotOptimize(pk);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void bench_sign(benchmark::State& state, pelun::ByteView msg) const {
        std::uint8_t pk[PK], sk[SK], sig[SIG];
        keypair(pk, sk);
        for (auto _ : state) {
            std::size_t len = 0;
            signature(sig, &len, msg.data(), msg.size(), sk);
            benchmark::DoNotOptimize(sig);
        }
        state.SetItemsProcessed(state.iterations());
    }

    // `ours`, when given, must accept the same key pair and signature (else the run fails with "mismatch").
    void bench_verify(benchmark::State& state, pelun::ByteView msg,
                      bool (*ours)(pelun::ByteView pk, pelun::ByteView msg, pelun::ByteView sig) = nullptr) const {
        std::uint8_t pk[PK], sk[SK], sig[SIG];
        std::size_t len = 0;
        keypair(pk, sk);
        signature(sig, &len, msg.data(), msg.size(), sk);
        if (ours && !ours(pelun::ByteView(pk, sizeof pk), msg, pelun::ByteView(sig, len)))
            state.SkipWithError("mismatch");
        for (auto _ : state) {
            int rc = verify(sig, len, msg.data(), msg.size(), pk);
            if (rc != 0) state.SkipWithError("verification failed");
            benchmark::DoNotOptimize(rc);
        }
        state.SetItemsProcessed(state.iterations());
    }
};

// Console output plus every repetition's operations per second by benchmark name ("name/args"
// for benchmarks with arguments).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                ops[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)].push_back(
                    it->second.value);
        }
    }
    double median(const std::string& name) const {
        auto it = ops.find(name);
        if (it == ops.end() || it->second.empty()) return 0.0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> ops;
};

// The machine's load averages (1, 5 and 15 minutes) and its processor count, printed with the
// figures: other processes on the machine slow every variant, the reference included.
inline void print_load(const char* when) {
    std::ifstream f("/proc/loadavg");
    double l1 = 0, l5 = 0, l15 = 0;
    if (f >> l1 >> l5 >> l15)
        std::printf("load average %s: %.2f %.2f %.2f on %ld processors\n", when, l1, l5, l15,
                    static_cast<long>(benchmark::CPUInfo::Get().num_cpus));
    std::fflush(stdout);
}

// Runs the registered benchmarks into `rep`. Without options: `repetitions` interleaved
// repetitions of at least `min_time` each, so that load from other processes hits every variant
// alike. False on unrecognised options.
inline bool run_benchmarks(int argc, char** argv, int repetitions, const char* min_time, RatioReporter& rep) {
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions),
                inter = "--benchmark_enable_random_interleaving=true",
                mint = std::string("--benchmark_min_time=") + min_time;
    std::vector<char*> args(argv, argv + argc);
    if (argc == 1) args.insert(args.end(), {reps.data(), inter.data(), mint.data()});
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return false;
    print_load("before the run");
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    print_load("after the run");
    return true;
}

}  // namespace pelun_bench
