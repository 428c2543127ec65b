// Block sync between two nodes in process: a serving node (the peer-to-peer thread of p2p::start)
// with a block log of N blocks, and a fresh node whose stand-in engine takes each block at once and
// raises the shared head slot to it, so the node keeps chasing full pages; when blocks stop coming
// for 100 ms (the server's bucket of 32 requests, 8 more per second, refused a page) it asks again
// with a get-blocks frame from its head, as the engine does when it finds itself behind. Figures:
// blocks/s and bytes/s from the dial to the last block, for devnet-sized blocks and for 60,000-byte
// blocks. Compare with p2p_bench's raw stream throughput (one stream per 4 MiB message).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/p2p/start.hpp"

namespace {

using namespace pelun_pos;
using namespace std::chrono_literals;

std::string temp_dir() {
    char tmpl[] = "/tmp/pelun-sync-bench-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    if (!p) std::abort();
    return p;
}

// A log of `count` blocks of about `size` bytes each, slots 1..count; its total size in bytes.
std::uint64_t write_log(const std::string& dir, std::uint64_t count, std::size_t size) {
    std::ofstream out(dir + "/blocks.log", std::ios::binary);
    std::uint64_t total = 0;
    for (std::uint64_t s = 1; s <= count; ++s) {
        pelun_pos_committee::header::BlockEnvelope e;
        e.header.slot = s;
        e.body.transactions.push_back(pelun::Bytes(size > 400 ? size - 400 : 1, static_cast<std::uint8_t>(s)));
        const pelun::Bytes enc = codec::encode_envelope(e);
        pelun::Bytes frame;
        pelun::put_u32(frame, static_cast<std::uint32_t>(enc.size()));
        pelun::put_raw(frame, enc);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        total += enc.size();
    }
    return total;
}

struct Started {
    std::optional<p2p::Handle> handle;
    std::string listen;
    std::optional<net::Receiver<net::NetEvent>> events;
};

Started start_node(const std::string& dir, std::vector<std::string> peers, net::HeadSlot head) {
    p2p::Config cfg;
    cfg.listen = {libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    for (const auto& p : peers) cfg.peers.push_back(libp2p::Multiaddr::parse(p).value());
    cfg.max_peers = 64;
    cfg.data_dir = dir;
    auto [tx, rx] = net::unbounded<net::NetEvent>();
    p2p::StartOptions o;
    auto first_listen = std::make_shared<std::promise<std::string>>();
    auto got = first_listen->get_future();
    o.lines.out = [first_listen, once = std::make_shared<std::once_flag>()](std::string_view l) {
        const std::string_view p = "p2p: listening on ";
        if (l.substr(0, p.size()) != p) return;
        std::call_once(*once, [&] { first_listen->set_value(std::string(l.substr(p.size()))); });
    };
    o.lines.err = [](std::string_view) {};
    Started s;
    s.handle.emplace(p2p::start(std::move(cfg), libp2p::Ed25519Keypair::generate(), std::move(tx), std::move(head),
                                std::move(o))
                         .value());
    s.listen = got.get();
    s.events.emplace(std::move(rx));
    return s;
}

void BM_SyncFromOneServer(benchmark::State& state) {
    const std::uint64_t count = static_cast<std::uint64_t>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1));
    const std::string served = temp_dir();
    const std::uint64_t bytes = write_log(served, count, size);
    Started server = start_node(served, {}, net::make_shared_u64(count));
    for (auto _ : state) {
        const std::string empty = temp_dir();
        auto head = net::make_shared_u64(0);
        Started client = start_node(empty, {server.listen}, head);
        std::uint64_t got = 0;
        while (got < count) {
            auto e = client.events->recv_timeout(100ms);
            if (!e) {
                if (e.error() != net::RecvError::Timeout) break;
                pelun::Bytes frame{net::KIND_GET_BLOCKS};
                pelun::put_u64(frame, head->load());
                client.handle->broadcast(std::move(frame));
                continue;
            }
            const auto* b = std::get_if<net::NetEvent::Block>(&e.value().v);
            if (!b) continue;
            // The stand-in engine: takes the block at once and moves the head to it.
            if (b->envelope.header.slot > head->load()) head->store(b->envelope.header.slot);
            ++got;
        }
        state.PauseTiming();
        client.handle.reset();
        std::filesystem::remove_all(empty);
        state.ResumeTiming();
        if (got < count) {
            state.SkipWithError("the client's thread ended");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    server.handle.reset();
    std::filesystem::remove_all(served);
}
// Devnet-sized blocks (about 1 KB) and 60,000-byte blocks (a page of 128 stays under the byte budget).
BENCHMARK(BM_SyncFromOneServer)
    ->Args({20'000, 1'000})
    ->Args({5'000, 60'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void print_load(const char* when) {
    std::ifstream f("/proc/loadavg");
    double l1 = 0, l5 = 0, l15 = 0;
    if (f >> l1 >> l5 >> l15) std::printf("load average %s: %.2f %.2f %.2f\n", when, l1, l5, l15);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_load("before the run");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_load("after the run");
    return 0;
}
