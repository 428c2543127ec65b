// Requests per second and p99 latency of the JSON-RPC server on loopback, with 1 and 64 concurrent
// clients, for getbalance (answered on the connection thread from a published state whose script
// hash locks 100 outputs) and getblockcount (sent through the engine inbox to a stub engine that
// answers at once), while a scraper reads /metrics of the metrics endpoint in a loop. Each client
// opens one connection per call, as the server requires. Figures depend on the machine's load,
// which is printed with them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pelun-pos-node/src/engine/rpc_backend.hpp"
#include "pelun-pos-node/src/metrics/server.hpp"
#include "pelun-pos-node/src/rpc/server.hpp"
#include "pelun-pos-node/tests/rpc_stub_engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide fixture shared by every benchmark in this binary: the stub engine and both servers
// are started once, on first use through get(), and kept for the rest of the run.
struct Servers {
    rpc_stub::StubEngine engine;
    std::uint16_t rpc_port = 0;
    std::uint16_t metrics_port = 0;

    Servers() {
        auto backend =
            std::make_shared<pelun_pos::engine::EngineBackend>(engine.sender(), rpc_stub::published_state(100));
        // Port 0 lets the system pick a free loopback port; the bound port read back here is the
        // one that requests connect to.
        rpc_port = pelun_pos::rpc::serve("127.0.0.1", 0, backend).value().port();
        metrics_port = pelun_pos::metrics::serve("127.0.0.1", 0).value().port();
    }
    static Servers& get() {
        // A function-local static, so the first benchmark that calls get() pays the startup cost
        // before its timed window opens.
        static Servers s;
        return s;
    }
};

// One exchange on a fresh connection: true when the status is 200.
bool exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect reports false, and so does a failed socket(), because connect on fd -1
    // fails; run counts either case as refused.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[8192];
    // Reads until the server closes the connection or recv fails, so the call returns only after
    // the whole reply; this depends on the server closing after one response.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // Only the first 12 bytes of the status line are checked; an empty or short reply compares
    // unequal and gives false.
    return got.compare(0, 12, "HTTP/1.1 200") == 0;
}

std::string rpc_request(std::uint16_t port, const std::string& body) {
    // Content-Length is the body's byte count; run builds the request once and resends it
    // unchanged on each new connection.
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return "load " + a + " " + b + " " + c;
}

// Sorts the caller's vector in place and takes index floor(n × 0.99), clamped to n − 1: n = 1,000
// gives index 990, and n = 50 gives 49, which is the maximum. An empty vector gives 0.
double p99(std::vector<double>& v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

void run(benchmark::State& state, const std::string& body) {
    Servers& s = Servers::get();
    const int clients = static_cast<int>(state.range(0));
    const std::string request = rpc_request(s.rpc_port, body);
    const std::string scrape = "GET /metrics HTTP/1.1\r\n\r\n";
    const auto span = std::chrono::seconds(3);
    // Each benchmark runs one iteration (Iterations(1)), so this body is a single 3-second window
    // with fresh counters.
    for (auto _ : state) {
        std::mutex m;
        std::vector<double> latencies, scrapes;
        std::atomic<std::uint64_t> refused{0};
        std::atomic<bool> stop{false};
        // The scraper keeps requesting /metrics for the whole client phase; its status is not
        // checked, and only its latencies are kept.
        std::thread scraper([&] {
            std::vector<double> mine;
            while (!stop) {
                const auto t0 = Clock::now();
                exchange(s.metrics_port, scrape);
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            std::lock_guard<std::mutex> l(m);
            scrapes = std::move(mine);
        });
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            // Every client shares start, so all of them stop issuing new calls at the same
            // instant; a call begun before the deadline still runs to completion.
            threads.emplace_back([&] {
                std::vector<double> mine;
                while (Clock::now() - start < span) {
                    const auto t0 = Clock::now();
                    if (exchange(s.rpc_port, request)) {
                        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                    } else {
                        // Any failed exchange is counted here: a refused connect or any status
                        // other than 200.
                        ++refused;
                    }
                }
                std::lock_guard<std::mutex> l(m);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        for (auto& t : threads) t.join();
        // Measured after the joins, so secs includes the last calls that ran past the 3 seconds;
        // req_per_s divides by this rather than by span.
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        // Set only after the clients have joined, so the scrapes overlap the entire client phase.
        stop = true;
        scraper.join();
        // With UseManualTime, this elapsed wall time is the reported iteration time.
        state.SetIterationTime(secs);
        state.counters["req_per_s"] = static_cast<double>(latencies.size()) / secs;
        state.counters["p99_us"] = p99(latencies);
        state.counters["refused_503"] = static_cast<double>(refused.load());
        state.counters["scrapes"] = static_cast<double>(scrapes.size());
        state.counters["scrape_p99_us"] = p99(scrapes);
    }
    // Read after the run, so the label shows the load just after the benchmark.
    state.SetLabel(load_average());
}

void BM_GetBalance(benchmark::State& state) {
    run(state, R"({"jsonrpc":"2.0","id":1,"method":"getbalance","params":["a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"]})");
}
void BM_GetBlockCount(benchmark::State& state) { run(state, R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})"); }

}  // namespace

BENCHMARK(BM_GetBalance)->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBlockCount)->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
