// Gossip through a line of three nodes (A - B - C) as the node runs it: each node is the
// peer-to-peer thread of p2p::start (build_swarm and run_swarm) with a stand-in engine thread that
// accepts every event at once. A broadcasts block frames; the figures are the latency from the
// broadcast on A to the emission on C, and messages per second, for payloads of 1 KiB, 100 KiB and
// 1 MiB that decode as blocks. Compare with p2p_gossip_bench (the libp2p layer's line alone).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/p2p/start.hpp"

namespace {

using namespace pelun_pos;
using namespace std::chrono_literals;

struct Node {
    std::optional<p2p::Handle> handle;
    std::string listen;
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t received = 0;
    std::thread engine;
    std::atomic<bool> stopping{false};

    explicit Node(std::vector<std::string> peers) {
        p2p::Config cfg;
        cfg.listen = {libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
        for (const auto& p : peers) cfg.peers.push_back(libp2p::Multiaddr::parse(p).value());
        cfg.max_peers = 64;
        auto [tx, rx] = net::unbounded<net::NetEvent>();
        p2p::StartOptions o;
        // The thread may still print after this node is gone: its lines go to a shared promise.
        auto first_listen = std::make_shared<std::promise<std::string>>();
        auto got = first_listen->get_future();
        o.lines.out = [first_listen, once = std::make_shared<std::once_flag>()](std::string_view l) {
            const std::string_view p = "p2p: listening on ";
            if (l.substr(0, p.size()) != p) return;
            std::call_once(*once, [&] { first_listen->set_value(std::string(l.substr(p.size()))); });
        };
        o.lines.err = [](std::string_view) {};
        handle.emplace(p2p::start(std::move(cfg), libp2p::Ed25519Keypair::generate(), std::move(tx),
                                  net::make_shared_u64(0), std::move(o))
                           .value());
        listen = got.get();
        // The stand-in engine: accepts every event at once.
        engine = std::thread([this, rx = std::move(rx), h = *handle]() mutable {
            while (!stopping) {
                auto e = rx.recv_timeout(50ms);
                if (!e) {
                    if (e.error() == net::RecvError::Timeout) continue;
                    return;
                }
                const auto& o = e.value().origin();
                h.report(o->message_id, o->propagation_source, p2p::VERDICT_ACCEPT);
                std::lock_guard g(m);
                ++received;
                cv.notify_all();
            }
        });
    }
    ~Node() {
        stopping = true;
        engine.join();   // drops the engine's handle
        handle.reset();  // the last handle: the peer-to-peer thread ends
    }
    bool wait_for(std::uint64_t n, std::chrono::seconds limit) {
        std::unique_lock g(m);
        return cv.wait_for(g, limit, [&] { return received >= n; });
    }
    std::uint64_t count() {
        std::lock_guard g(m);
        return received;
    }
};

std::uint64_t g_slot = 0;
pelun::Bytes block(std::size_t size) {
    pelun_pos_committee::header::BlockEnvelope e;
    e.header.slot = ++g_slot;  // distinct blocks, distinct message ids
    e.body.transactions.push_back(pelun::Bytes(size > 400 ? size - 400 : 1, 0x5a));
    pelun::Bytes f{net::KIND_BLOCK};
    const pelun::Bytes enc = codec::encode_envelope(e);
    f.insert(f.end(), enc.begin(), enc.end());
    return f;
}

struct Line {
    std::unique_ptr<Node> b, a, c;
    bool ok = false;
    Line() {
        b = std::make_unique<Node>(std::vector<std::string>{});
        a = std::make_unique<Node>(std::vector<std::string>{b->listen});
        c = std::make_unique<Node>(std::vector<std::string>{b->listen});
        // Until the mesh forms, send until C hears from A.
        for (int i = 0; i < 300 && !ok; ++i) {
            a->handle->broadcast(block(1024));
            ok = c->wait_for(c->count() + 1, 1s);
        }
        // Let the meshes settle past a few heartbeats, then start from a quiet line.
        std::this_thread::sleep_for(3s);
    }
    ~Line() {
        a.reset();
        c.reset();
        b.reset();
    }
};

void BM_NodeLineThroughput(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t batch = size >= (1u << 20) ? 8 : size >= (100u << 10) ? 32 : 256;
    Line line;
    if (!line.ok) {
        state.SkipWithError("mesh did not form");
        return;
    }
    for (auto _ : state) {
        const std::uint64_t target = line.c->count() + batch;
        for (std::size_t i = 0; i < batch; ++i) line.a->handle->broadcast(block(size));
        if (!line.c->wait_for(target, 60s)) {
            state.SkipWithError("messages lost");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}
BENCHMARK(BM_NodeLineThroughput)->Arg(1024)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeLineLatency(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    Line line;
    if (!line.ok) {
        state.SkipWithError("mesh did not form");
        return;
    }
    for (auto _ : state) {
        pelun::Bytes f = block(size);  // built outside the timed path would need pausing; it is cheap
        const std::uint64_t target = line.c->count() + 1;
        line.a->handle->broadcast(std::move(f));
        if (!line.c->wait_for(target, 10s)) {
            state.SkipWithError("message lost");
            return;
        }
    }
}
BENCHMARK(BM_NodeLineLatency)->Arg(1024)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
