// Envelope decode throughput on a realistic block, append latency with fdatasync, and the bytes
// blocks_after reads from a 200,000-frame log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/store/store.hpp"

using namespace pelun_pos;
using pelun::Bytes;

namespace {

// Creates a fresh directory under /tmp from the template, and on destruction removes it with
// everything inside.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/pelun-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// 100 attestations with hybrid-sized signatures (4,600 bytes) and 500 transactions of 250 bytes.
codec::BlockEnvelope realistic_block(std::uint64_t slot) {
    // Payload before encoding: a 4,600-byte block signature, 100 × 4,600 = 460,000 bytes of
    // attestation signatures and 500 × 250 = 125,000 bytes of transactions, 589,600 bytes in all.
    codec::BlockEnvelope e;
    e.header.slot = slot;
    e.signature.assign(4600, 0x5A);
    for (int i = 0; i < 100; ++i) {
        codec::Attestation a;
        a.data.slot = slot;
        a.data.validator_index = static_cast<std::uint32_t>(i);
        a.signature.assign(4600, static_cast<std::uint8_t>(i));
        e.body.attestations.push_back(a);
    }
    for (int i = 0; i < 500; ++i) e.body.transactions.push_back(Bytes(250, static_cast<std::uint8_t>(i)));
    return e;
}

Bytes small_encoding(std::uint64_t slot) {
    // Only the slot is set, so each frame is small and the 200,000-frame log is cheap to write.
    codec::BlockEnvelope e;
    e.header.slot = slot;
    return codec::encode_envelope(e);
}

void BM_DecodeEnvelope(benchmark::State& state) {
    // Encoded once outside the loop, so only decoding is timed.
    const Bytes enc = codec::encode_envelope(realistic_block(7));
    for (auto _ : state) {
        auto r = codec::decode_envelope(enc);
        benchmark::DoNotOptimize(r);
    }
    // Bytes processed is the iteration count times the encoded size, which gives a throughput
    // figure alongside envelope_bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * enc.size()));
    state.counters["envelope_bytes"] = static_cast<double>(enc.size());
}
BENCHMARK(BM_DecodeEnvelope);

void BM_AppendLatency(benchmark::State& state) {
    TempDir d;
    auto lock = store::DirLock::acquire(d.path);
    // The directory lock acquired just above is handed to Store::open by move.
    auto s = store::Store::open(d.path, std::move(lock).value());
    const Bytes enc = codec::encode_envelope(realistic_block(1));
    std::vector<double> us;
    for (auto _ : state) {
        // Each sample times one append_encoded call; the call's result is discarded, so a failed
        // append is timed like a successful one.
        auto t0 = std::chrono::steady_clock::now();
        (void)s->append_encoded(enc);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // With the 300 fixed iterations, p50 is index 150 and p99 is index 297 of the 300 sorted
    // samples; the min clamp keeps the index inside the vector.
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_AppendLatency)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Counts the bytes every file opened through it hands out.
class CountingEnv : public env::Env {
public:
    // Running total of the bytes returned by successful reads on every file opened through this
    // env; each F holds a reference to it, so no F may outlive the env.
    std::uint64_t bytes = 0;
    // Wraps one real file: read adds to the counter, and every other call is forwarded unchanged.
    class F : public env::File {
    public:
        F(std::unique_ptr<env::File> f, std::uint64_t& n) : File(f->path()), f_(std::move(f)), n_(n) {}
        pelun::Result<std::size_t, pelun::IoError> read(std::uint8_t* b, std::size_t n) override {
            auto r = f_->read(b, n);
            // Only a successful read adds its returned count; a failed read adds nothing.
            if (r) n_ += *r;
            return r;
        }
        pelun::Result<pelun::Unit, pelun::IoError> write(pelun::ByteView b) override { return f_->write(b); }
        pelun::Result<pelun::Unit, pelun::IoError> seek(std::uint64_t o) override { return f_->seek(o); }
        pelun::Result<std::uint64_t, pelun::IoError> seek_end() override { return f_->seek_end(); }
        pelun::Result<std::uint64_t, pelun::IoError> size() override { return f_->size(); }
        pelun::Result<pelun::Unit, pelun::IoError> truncate(std::uint64_t l) override { return f_->truncate(l); }
        pelun::Result<pelun::Unit, pelun::IoError> sync() override { return f_->sync(); }
        pelun::Result<pelun::Unit, pelun::IoError> datasync() override { return f_->datasync(); }
        pelun::Result<bool, pelun::IoError> try_lock() override { return f_->try_lock(); }
        pelun::Result<env::FileId, pelun::IoError> id() override { return f_->id(); }
        pelun::Result<pelun::Unit, pelun::IoError> close() override { return f_->close(); }

    private:
        std::unique_ptr<env::File> f_;
        std::uint64_t& n_;
    };
    pelun::Result<std::unique_ptr<env::File>, pelun::IoError> open(const std::string& p, unsigned fl, mode_t m) override {
        // Opens through the POSIX env; a failure is passed back as is, and a success is wrapped so
        // that its reads are counted.
        auto f = env::posix_env().open(p, fl, m);
        if (!f) return f;
        return std::unique_ptr<env::File>(new F(std::move(f).value(), bytes));
    }
    // Calls that do not read file contents go straight to the POSIX env and are not counted.
    pelun::Result<env::FileId, pelun::IoError> stat_id(const std::string& p) override { return env::posix_env().stat_id(p); }
    pelun::Result<std::uint64_t, pelun::IoError> file_size(const std::string& p) override { return env::posix_env().file_size(p); }
    pelun::Result<pelun::Unit, pelun::IoError> rename(const std::string& a, const std::string& b) override { return env::posix_env().rename(a, b); }
    pelun::Result<pelun::Unit, pelun::IoError> remove_file(const std::string& p) override {
        return env::posix_env().remove_file(p);
    }
    pelun::Result<pelun::Unit, pelun::IoError> sync_dir(const std::string& d) override { return env::posix_env().sync_dir(d); }
    pelun::Result<pelun::Unit, pelun::IoError> create_dirs(const std::string& d) override { return env::posix_env().create_dirs(d); }
};

void BM_BlocksAfterBytesRead(benchmark::State& state) {
    constexpr std::uint64_t kFrames = 200000;
    TempDir d;
    {
        // Writes the log by hand: each frame is a u32 length from put_u32 followed by the encoded
        // envelope, for slots 1 to 200,000.
        std::ofstream out(d.path + "/blocks.log", std::ios::binary);
        for (std::uint64_t slot = 1; slot <= kFrames; ++slot) {
            Bytes f;
            Bytes enc = small_encoding(slot);
            pelun::put_u32(f, static_cast<std::uint32_t>(enc.size()));
            f.insert(f.end(), enc.begin(), enc.end());
            out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
    }
    {
        auto lock = store::DirLock::acquire(d.path);
        // Scoped so that the store closes and the lock is released before blocks_after opens the
        // same directory.
        auto s = store::Store::open(d.path, std::move(lock).value());  // builds the index
    }
    const bool indexed = state.range(0) != 0;
    // Arg 0 deletes the index so blocks_after has to work without it; Arg 1 keeps it, and the two
    // bytes_read_per_call figures compare the cases.
    if (!indexed) std::filesystem::remove(d.path + "/blocks.idx");
    CountingEnv counting;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        // Passes kFrames / 2 = 100,000, the middle of the log, and reads through counting, so
        // counting.bytes accumulates over all iterations.
        auto page = store::Store::blocks_after(d.path, kFrames / 2, 512, counting);
        benchmark::DoNotOptimize(page);
        ++calls;
    }
    // Dividing by the call count turns the accumulated total into an average per call.
    state.counters["bytes_read_per_call"] = static_cast<double>(counting.bytes) / static_cast<double>(calls);
}
BENCHMARK(BM_BlocksAfterBytesRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
