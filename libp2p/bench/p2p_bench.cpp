// Noise + yamux throughput on loopback (4 MiB messages, one stream each) and connection set-up
// time (TCP, multistream-select, Noise, yamux), ours to ours. The server runs on its own thread.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <thread>

#include "libp2p/src/swarm.hpp"

using namespace libp2p;

namespace {

constexpr char kSink[] = "/bench/sink/1";

// Reads a stream to its end and answers with one byte.
struct Sink : ProtocolHandler {
    Host* host = nullptr;
    std::vector<std::string> protocols() const override { return {kSink}; }
    void attach(Host& h) override { host = &h; }
    void on_inbound_stream(StreamPtr s) override {
        asio::co_spawn(host->executor(), [s]() -> Task<void> {
            for (;;) {
                auto c = co_await s->read_some(1 << 20);
                if (!c || c->empty()) break;
            }
            std::uint8_t ok = 1;
            (void)co_await s->write(pelun::ByteView(&ok, 1));
            (void)co_await s->close_write();
        }, asio::detached);
    }
};

struct Server {
    asio::io_context io;
    std::shared_ptr<Swarm> swarm;
    Multiaddr addr;
    std::thread t;
    Server() {
        swarm = *Swarm::create(io, Ed25519Keypair::generate(), {});
        swarm->add_handler(std::make_shared<Sink>());
        (void)swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
        addr = swarm->listen_addresses().at(0).with_p2p(swarm->local_peer_id());
        t = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    ~Server() {
        asio::post(io, [this] {
            swarm->shutdown();
            io.stop();
        });
        t.join();
    }
};

template <class F>
void run_until(asio::io_context& io, F done) {
    while (!done()) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
    }
}

PeerId connect(asio::io_context& io, Swarm& c, const Multiaddr& to) {
    (void)c.dial(to);
    std::optional<PeerId> peer;
    run_until(io, [&] {
        while (auto e = c.try_next_event())
            if (auto* est = std::get_if<ConnectionEstablished>(&*e)) peer = est->peer;
        return peer.has_value();
    });
    return *peer;
}

void BM_NoiseYamuxThroughput(benchmark::State& state) {
    Server server;
    asio::io_context io;
    auto client = *Swarm::create(io, Ed25519Keypair::generate(), {});
    PeerId peer = connect(io, *client, server.addr);
    pelun::Bytes msg(static_cast<std::size_t>(state.range(0)));
    randombytes_buf(msg.data(), msg.size());
    for (auto _ : state) {
        bool done = false;
        asio::co_spawn(io, [&]() -> Task<void> {
            std::vector<std::string> ps{kSink};
            auto s = co_await client->open_stream(peer, ps);
            if (s) {
                (void)co_await (*s)->write(msg);
                (void)co_await (*s)->close_write();
                (void)co_await (*s)->read_to_end(16);
            }
            done = true;
        }, asio::detached);
        run_until(io, [&] { return done; });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    client->shutdown();
    io.run_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_NoiseYamuxThroughput)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectionSetup(benchmark::State& state) {
    Server server;
    asio::io_context io;
    auto client = *Swarm::create(io, Ed25519Keypair::generate(), {});
    for (auto _ : state) {
        PeerId peer = connect(io, *client, server.addr);
        state.PauseTiming();
        client->disconnect(peer);
        run_until(io, [&] {
            while (client->try_next_event()) {
            }
            return !client->is_connected(peer);
        });
        state.ResumeTiming();
    }
    client->shutdown();
    io.run_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_ConnectionSetup)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
