// The weak-subjectivity gate and the ceremony file readers: boot with a Phase B envelope carrying
// five hybrid signatures (the steady start that keeps the stored checkpoint, and the start that adopts
// it and saves ws_latest.bin with its fsyncs), and the readers and writers on a 256-entry envelope and
// a 256-slot arrangement. The machine's load average is printed with the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-node/src/chain/ws_boot.hpp"

namespace {

namespace wb = pelun_pos::ws_boot;
namespace ws = pelun_pos_committee::ws;
using pelun::Bytes;
using pelun::Hash32;

Hash32 fill(std::uint8_t v) {
    Hash32 h;
    h.fill(v);
    return h;
}

ws::WeakSubjectivityCheckpoint genesis_anchor() {
    ws::WeakSubjectivityCheckpoint g;
    g.network_id = 7;
    g.genesis_root = fill(0x10);
    g.block_root = g.genesis_root;
    g.state_root = fill(0x22);
    g.issued_at = 1'700'000'000;
    return g;
}

ws::WeakSubjectivityCheckpoint checkpoint() {
    ws::WeakSubjectivityCheckpoint c = genesis_anchor();
    c.epoch = 2'990;
    c.block_root = fill(0x40);
    c.issued_at = 1'800'000'000;
    c.signer_set_id = 2;
    return c;
}

void write(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A data directory and the two files of a Phase B start: a 3-of-5 arrangement with three external
// slots and an envelope signed by all five.
struct PhaseB {
    std::string dir;
    wb::WsConfig cfg;
    PhaseB() {
        char tmpl[] = "/tmp/pelun-ws-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        ws::SignerSet set;
        set.threshold = 3;
        set.min_external = 2;
        set.id = 2;
        ws::CheckpointEnvelope e{checkpoint(), {}};
        for (std::uint8_t i = 0; i < 5; ++i) {
            auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
            set.members.push_back({i % 2 == 0, Bytes(pk.begin() + 4, pk.end())});
            auto sig = pelun_crypto::crypto::sign(sk.view(), e.checkpoint.ws_digest());
            e.signatures.push_back({i, Bytes(sig->begin() + 4, sig->end())});
        }
        write(dir + "/envelope.bin", wb::encode_envelope_file(e));
        write(dir + "/arrangement.bin", wb::encode_signer_set_file(set));
        cfg.checkpoint = dir + "/envelope.bin";
        cfg.signer_set = dir + "/arrangement.bin";
    }
    ~PhaseB() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    pelun::Result<wb::WsOutcome, wb::BootError> boot() const {
        return wb::boot(cfg, dir, 7, fill(0x10), genesis_anchor(), 3'000, false, {}, {},
                        [](const Hash32&) { return false; });
    }
};

const PhaseB& phase_b() {
    static PhaseB p;
    return p;
}

void require(bool ok, benchmark::State& state) {
    if (!ok) state.SkipWithError("boot did not accept the Phase B envelope");
}

// The stored checkpoint is the supplied one: read, decode, verify five signatures, keep.
void BM_BootPhaseB_Keep(benchmark::State& state) {
    const PhaseB& p = phase_b();
    require(wb::save_latest(p.dir, checkpoint()).ok(), state);
    for (auto _ : state) {
        auto r = p.boot();
        if (!r.ok() || r->log.size() != 3) {
            state.SkipWithError("unexpected outcome");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BootPhaseB_Keep)->Unit(benchmark::kMillisecond);

// The stored checkpoint is the genesis anchor: the same, then save_latest with its two fsyncs.
void BM_BootPhaseB_Adopt(benchmark::State& state) {
    const PhaseB& p = phase_b();
    for (auto _ : state) {
        state.PauseTiming();
        require(wb::save_latest(p.dir, genesis_anchor()).ok(), state);
        state.ResumeTiming();
        auto r = p.boot();
        if (!r.ok() || r->anchor_epoch != 2'990) {
            state.SkipWithError("unexpected outcome");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BootPhaseB_Adopt)->Unit(benchmark::kMillisecond);

// 256 entries of a realistic hybrid signature length (3,309 + 1,270 bytes).
Bytes envelope_256() {
    ws::CheckpointEnvelope e{checkpoint(), {}};
    for (int i = 0; i < 256; ++i) {
        Bytes sig(4'579);
        for (std::size_t j = 0; j < sig.size(); ++j) sig[j] = static_cast<std::uint8_t>(i * 31 + j);
        e.signatures.push_back({static_cast<std::uint8_t>(i), std::move(sig)});
    }
    return wb::encode_envelope_file(e);
}

void BM_DecodeEnvelope256(benchmark::State& state) {
    const Bytes file = envelope_256();
    for (auto _ : state) {
        auto r = wb::decode_envelope_file(file);
        if (!r.ok()) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_DecodeEnvelope256)->Unit(benchmark::kMicrosecond);

void BM_EncodeEnvelope256(benchmark::State& state) {
    const auto e = *wb::decode_envelope_file(envelope_256());
    std::size_t n = 0;
    for (auto _ : state) {
        Bytes b = wb::encode_envelope_file(e);
        n = b.size();
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeEnvelope256)->Unit(benchmark::kMicrosecond);

// 256 slots: the layout checks, then every pair of keys compared.
void BM_DecodeSignerSet256(benchmark::State& state) {
    ws::SignerSet set;
    set.threshold = 3;
    set.min_external = 2;
    set.id = 9;
    for (int i = 0; i < 256; ++i) {
        Bytes key(ws::MEMBER_KEY_BYTES);
        for (std::size_t j = 0; j < key.size(); ++j) key[j] = static_cast<std::uint8_t>(i * 131 + j * 7 + (j >> 8));
        set.members.push_back({i % 2 == 0, std::move(key)});
    }
    const Bytes file = wb::encode_signer_set_file(set);
    for (auto _ : state) {
        auto r = wb::decode_signer_set_file(file);
        if (!r.ok()) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_DecodeSignerSet256)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::ifstream load("/proc/loadavg");
    std::string avg;
    std::getline(load, avg);
    benchmark::AddCustomContext("loadavg", avg);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::ifstream after("/proc/loadavg");
    std::getline(after, avg);
    std::printf("loadavg after: %s\n", avg.c_str());
    return 0;
}
