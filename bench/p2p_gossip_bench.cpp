// Gossip through a line of three of our nodes (A - B - C) over TCP on 127.0.0.1, one thread:
// A publishes, B accepts and forwards, C receives. Reports messages per second for 1 KiB and
// 100 KiB and 1 MiB payloads, and the end-to-end latency of single messages.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "libp2p/src/gossipsub/behaviour.hpp"
#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/swarm.hpp"
#include "pelun-crypto/src/keccak.hpp"

namespace {

namespace gs = libp2p::gossipsub;
using namespace std::chrono_literals;

// The one topic every node subscribes to, checks its mesh on and publishes to.
const std::string kTopic = gs::g4::kBlocksTopic;

// Three nodes share one io_context and one thread. A and C dial only B, so B is the only path from
// A to C. ok is set only if all four mesh links form within 10 s.
struct Line {
    struct Node {
        std::shared_ptr<libp2p::Swarm> swarm;
        std::shared_ptr<gs::Gossipsub> gossip;
        libp2p::Multiaddr addr;
        // Counts on_message deliveries at this node. Counts carry over between benchmark
        // iterations, so each wait uses a target relative to the current count.
        std::size_t received = 0;
    };
    asio::io_context io;
    Node n[3];
    bool ok = false;

    Line() {
        for (auto& node : n) {
            auto key = libp2p::Ed25519Keypair::generate();
            node.swarm = *libp2p::Swarm::create(io, key, {});
            // The handler keeps a pointer to this array element. n is a fixed array inside Line,
            // so the address stays the same while Line lives.
            Node* self = &node;
            gs::GossipsubHandlers h;
            h.on_message = [self](const gs::Delivery& d) {
                ++self->received;
                self->gossip->report_validation(d.message_id, d.propagation_source, gs::ValidationResult::Accept);
            };
            node.gossip = std::make_shared<gs::Gossipsub>(
                gs::g4::config([](const libp2p::pb::Message& m) {
                    // The message id is the first 16 bytes of the SHA3-256 of the data alone, so
                    // equal payloads would share an id. That is why payload() stamps a counter
                    // into each one.
                    auto h = pelun_crypto::sha3_256(pelun::view(m.data()));
                    return pelun::Bytes(h.begin(), h.begin() + 16);
                }),
                key, h);
            node.gossip->install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds());
            node.swarm->add_handler(node.gossip);
            (void)node.swarm->listen(*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
            // Port 0 in the listen address lets the OS pick the port. The bound address is read
            // back here, and at(0) throws if there is none.
            node.addr = node.swarm->listen_addresses().at(0);
            node.gossip->subscribe(kTopic);
        }
        (void)n[0].swarm->dial(n[1].addr.with_p2p(n[1].swarm->local_peer_id()));
        (void)n[2].swarm->dial(n[1].addr.with_p2p(n[1].swarm->local_peer_id()));
        // Each link is checked from both ends, and both links through B must be meshed.
        ok = run_until([&] {
            return meshed(0, 1) && meshed(1, 0) && meshed(1, 2) && meshed(2, 1);
        }, 10s);
    }
    ~Line() {
        for (auto& node : n) node.swarm->shutdown();
        // Gives the handlers queued by shutdown 20 ms to run before io and the swarms are
        // destroyed.
        io.run_for(20ms);
    }
    bool meshed(int a, int b) {
        return n[a].gossip->router().mesh_peers(kTopic).count(n[b].swarm->local_peer_id()) > 0;
    }
    template <class F>
    bool run_until(F pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Runs at most one ready handler, waiting up to 1 ms. The swarm events are then
            // drained and dropped, because only the gossip callbacks are used.
            io.run_one_for(1ms);
            while (auto e = n[0].swarm->try_next_event()) {}
            while (auto e = n[1].swarm->try_next_event()) {}
            while (auto e = n[2].swarm->try_next_event()) {}
        }
        return true;
    }
};

std::uint64_t g_counter = 0;
pelun::Bytes payload(std::size_t size) {
    pelun::Bytes b(size, 0x5a);
    std::uint64_t c = ++g_counter;  // distinct data, distinct message ids
    // The counter fills the first 8 bytes; the rest of the payload stays 0x5a.
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

void BM_GossipLineThroughput(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // The batch shrinks as payloads grow: 1 MiB sends 8, 100 KiB sends 32, and 1 KiB sends 256
    // messages per iteration.
    const std::size_t batch = size >= (1u << 20) ? 8 : size >= (100u << 10) ? 32 : 256;
    Line line;
    if (!line.ok) {
        state.SkipWithError("mesh did not form");
        return;
    }
    for (auto _ : state) {
        std::size_t target = line.n[2].received + batch;
        for (std::size_t i = 0; i < batch; ++i) {
            if (line.n[0].gossip->publish(kTopic, payload(size)) != gs::PublishOutcome::Published) {
                state.SkipWithError("publish refused");
                return;
            }
        }
        // The iteration ends only when C has received the whole batch, so the time covers both
        // hops through B.
        if (!line.run_until([&] { return line.n[2].received >= target; }, 60s)) {
            state.SkipWithError("messages lost");
            return;
        }
    }
    // Items are iterations times batch. For example, 10 iterations at 1 KiB report 2,560 messages
    // and 2,621,440 bytes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}
BENCHMARK(BM_GossipLineThroughput)->Arg(1024)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GossipLineLatency(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    Line line;
    if (!line.ok) {
        state.SkipWithError("mesh did not form");
        return;
    }
    for (auto _ : state) {
        std::size_t target = line.n[2].received + 1;
        // The publish outcome is not checked here. A refused publish shows up as the 10 s wait
        // failing with "message lost".
        line.n[0].gossip->publish(kTopic, payload(size));
        if (!line.run_until([&] { return line.n[2].received >= target; }, 10s)) {
            state.SkipWithError("message lost");
            return;
        }
    }
}
BENCHMARK(BM_GossipLineLatency)->Arg(1024)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
