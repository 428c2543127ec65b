// The development mesh on loopback: frames per second and bytes per second from one mesh's
// broadcast to another mesh's inbox (1 KiB and 1 MiB block frames), and the time to serve one
// 512-block get-blocks answer of 100 KiB blocks, with the block index and from a full scan of the log.
// Google Benchmark prints the machine's load average with the figures; other work on the machine
// makes them noisy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/net/devnet.hpp"
#include "pelun-pos-node/src/store/store.hpp"

using namespace pelun_pos;
using namespace pelun_pos::net;
using pelun::Bytes;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/pelun-mesh-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

Bytes envelope_of(std::uint64_t slot, std::size_t total) {
    codec::BlockEnvelope e;
    e.header.version = 0x7E3A0005;
    e.header.slot = slot;
    e.signature.assign(total > 316 ? total - 316 : 0, static_cast<std::uint8_t>(slot));
    return codec::encode_envelope(e);
}

// A frame of about `size` bytes, every bit of it decoded on the receiving side.
Bytes frame_of_size(std::size_t size) {
    Bytes f{KIND_BLOCK};
    pelun::put_raw(f, envelope_of(7, size - 1));
    return f;
}

void BM_MeshBroadcastToInbox(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    TempDir b_dir;  // an empty block log answers A's get-blocks polls with nothing
    std::ofstream(b_dir.path + "/blocks.log").close();
    // Frames in flight stay below the 256-frame queue and the queue budget's 64 MiB, so none is lost.
    const int kBatch = static_cast<int>(std::clamp<std::size_t>((48u << 20) / size, 1, 128));
    auto budget = QueueBudget::create();
    auto [inbox_a, events_a] = unbounded<NetEvent>();
    auto [inbox_b, events_b] = unbounded<NetEvent>();
    auto listener = listen_tcp("127.0.0.1", 0);
    const std::string b_addr = "127.0.0.1:" + std::to_string(local_port(listener->get()));
    EventSink sink = [inbox = inbox_b, budget](NetEvent ev) { return send_to_engine(inbox, *budget, std::move(ev)); };
    DevnetMesh b = start_on(std::move(listener).value(), {}, b_dir.path, nullptr, sink, make_shared_u64());
    auto a = start<NetEvent>("127.0.0.1", 0, {b_addr}, "/nonexistent", nullptr, inbox_a, make_shared_u64(),
                             QueueBudget::create());
    const Bytes frame = frame_of_size(size);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) a->broadcast(frame);
        for (int i = 0; i < kBatch; ++i) {
            auto ev = events_b.recv_timeout(std::chrono::seconds(60));
            if (!ev) {
                state.SkipWithError("a frame did not arrive");
                return;
            }
            budget->release(*ev);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_MeshBroadcastToInbox)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,024 blocks of 100 KiB; answers are asked for after the 512th, so the scan passes 512 first.
struct ServedLog {
    TempDir indexed, unindexed;
    ServedLog() {
        {
            std::ofstream out(indexed.path + "/blocks.log", std::ios::binary);
            for (std::uint64_t slot = 1; slot <= 1024; ++slot) {
                Bytes f;
                const Bytes enc = envelope_of(slot, 100 * 1024);
                pelun::put_u32(f, static_cast<std::uint32_t>(enc.size()));
                pelun::put_raw(f, enc);
                out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
            }
        }
        std::filesystem::copy_file(indexed.path + "/blocks.log", unindexed.path + "/blocks.log");
        auto lock = store::DirLock::acquire(indexed.path);
        auto st = store::Store::open(indexed.path, std::move(lock).value());  // writes blocks.idx
    }
};

void BM_GetBlocksAnswer(benchmark::State& state) {
    static ServedLog log;
    const std::string& dir = state.range(0) ? log.indexed.path : log.unindexed.path;
    // Each request finds the bucket refilled: the mesh's clock moves a second per reading.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    MonotonicClock clock = [ticks] { return MonoTime{} + std::chrono::seconds(ticks->fetch_add(1)); };
    auto listener = listen_tcp("127.0.0.1", 0);
    const std::uint16_t port = local_port(listener->get());
    DevnetMesh mesh = start_on(std::move(listener).value(), {}, dir, nullptr, [](NetEvent) { return true; },
                               make_shared_u64(), clock);
    auto conn = connect_tcp("127.0.0.1:" + std::to_string(port));
    if (!conn) {
        state.SkipWithError("connect failed");
        return;
    }
    const Bytes request = length_prefixed(get_blocks_frame(512));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        if (!send_all(conn->get(), request)) {
            state.SkipWithError("send failed");
            return;
        }
        for (int i = 0; i < 512; ++i) {
            auto f = read_frame(conn->get());
            if (!f) {
                state.SkipWithError(f.error().message.c_str());
                return;
            }
            bytes += static_cast<std::int64_t>(f->size()) + 4;
        }
    }
    state.SetItemsProcessed(state.iterations() * 512);
    state.SetBytesProcessed(bytes);
    state.SetLabel(state.range(0) ? "with the index" : "full scan");
}
BENCHMARK(BM_GetBlocksAnswer)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
