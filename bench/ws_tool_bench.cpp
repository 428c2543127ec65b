// The checkpoint ceremony tools: ws-checkpoint's worst-case boundary search (1,024 empty slots, so
// 1,026 JSON-RPC round trips on fresh loopback connections to a stand-in node) and ws-verify of a
// Phase B envelope (five hybrid signatures probed one by one, then the whole envelope verified). The
// machine's load average is printed with the figures; other work on the machine makes them noisy.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/src/chain/ws_boot.hpp"
#include "pelun-pos-node/src/ws_tool/ws_tool.hpp"

namespace {

namespace wb = pelun_pos::ws_boot;
namespace wt = pelun_pos::ws_tool;
namespace ws = pelun_pos_committee::ws;
using pelun::Bytes;
using pelun::Hash32;

// A node that has finalized epoch 100 and holds no block but the genesis block: every other slot
// answers the "no canonical block" error.
class EmptyChainNode {
public:
    // Binds a loopback socket to port 0, reads the chosen port back with getsockname and aborts on
    // any failure; the serving thread starts only after endpoint_ is set.
    EmptyChainNode() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        endpoint_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown wakes the accept4 blocked in serve, which fails, rechecks stop_ and exits; close
    // comes after the join, once no thread uses fd_.
    ~EmptyChainNode() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    const std::string& endpoint() const { return endpoint_; }

private:
    // Content-Length plus Connection: close, because each connection carries one answer and is
    // closed right after it.
    static std::string response(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }
    void serve() {
        // The three answers are built once; root is 64 'a' characters and serves as both block
        // root and state root.
        const std::string root(64, 'a');
        const std::string info = response(R"({"jsonrpc":"2.0","id":1,"result":{"finalized":{"epoch":100,"root":")" +
                                          root + "\"}}}");
        const std::string genesis =
            response(R"({"jsonrpc":"2.0","id":1,"result":{"block_id":")" + root + "\",\"state_root\":\"" + root +
                     "\",\"finalized\":true}}");
        const std::string missing =
            response(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32007,"message":"no canonical block"}})");
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, including the one that shutdown causes, loops back to check stop_.
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // The client sends headers and body and then waits: read until the body's closing brace.
            while (req.empty() || req.back() != '}') {
                const ssize_t n = ::read(c, buf, sizeof buf);
                // End of stream or a read error also ends reading, and the request is answered
                // with whatever arrived.
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            // getchaininfo is checked first; a request whose params are [0] gets the genesis
            // block, and every other request gets error -32007, so every slot above genesis reads
            // as empty.
            const std::string& answer = req.find("getchaininfo") != std::string::npos ? info
                                        : req.find("\"params\":[0]") != std::string::npos ? genesis
                                                                                            : missing;
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }
    // stop_ is atomic because the destructor writes it while the serving thread reads it.
    int fd_ = -1;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_BoundarySearchWorstCase(benchmark::State& state) {
    // One node per benchmark run; its thread serves the round trips of every iteration.
    EmptyChainNode node;
    for (auto _ : state) {
        auto r = wt::view_of(node.endpoint(), 40);  // slots 1,279 down to 256, all empty
        // The search must fail with this message; a success or any other error stops the
        // benchmark.
        if (r.ok() || r.error().find("no block in the 1024 slots") == std::string::npos) {
            state.SkipWithError("unexpected outcome of the search");
            break;
        }
    }
    // A fixed figure stated in this file, not counted from the node's traffic.
    state.counters["round_trips"] = 1'026;
}
// Real time, because the work is spread over the node's thread and time spent waiting on sockets.
BENCHMARK(BM_BoundarySearchWorstCase)->Unit(benchmark::kMillisecond)->UseRealTime();

void write(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A Phase B arrangement (3 of 5, two external), an envelope signed by all five and its manifest.
struct PhaseB {
    std::string dir;
    PhaseB() {
        char tmpl[] = "/tmp/pelun-ws-tool-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        pelun_pos::genesis::Manifest m;
        // Only these two manifest fields are set; the encoded bytes are both written to
        // genesis.bin and hashed for the network id.
        m.genesis_time_ms = 1'700'000'000'000;
        m.slot_ms = 30'000;
        const Bytes manifest = m.encode();
        write(dir + "/genesis.bin", manifest);
        const Hash32 digest = pelun_crypto::sha3_256(manifest);
        ws::WeakSubjectivityCheckpoint c;
        // network_id is the digest's first four bytes read little-endian: bytes 01 02 03 04 give
        // 0x04030201.
        c.network_id = static_cast<std::uint32_t>(digest[0] | digest[1] << 8 | digest[2] << 16 | digest[3] << 24);
        // The genesis root is the manifest's own genesis id, so the checkpoint names the same
        // genesis as genesis.bin.
        c.genesis_root = *m.try_genesis_id();
        c.epoch = 2'048;
        c.block_root.fill(0x40);
        c.state_root.fill(0x41);
        c.issued_at = 1'800'000'000;
        c.signer_set_id = 2;
        ws::SignerSet set;
        set.threshold = 3;
        set.min_external = 2;
        // adopted_epoch 2,000 comes before the checkpoint's epoch 2,048, and the --now-epoch 2100
        // passed below comes after both.
        set.adopted_epoch = 2'000;
        set.id = 2;
        ws::CheckpointEnvelope e{c, {}};
        for (std::uint8_t i = 0; i < 5; ++i) {
            auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
            // Members 0 and 1 carry the true flag; the first 4 bytes of each generated public key
            // and signature are dropped before they are stored.
            set.members.push_back({i < 2, Bytes(pk.begin() + 4, pk.end())});
            // All five members sign the checkpoint's ws_digest, two more than the threshold of 3.
            auto sig = pelun_crypto::crypto::sign(sk.view(), c.ws_digest());
            e.signatures.push_back({i, Bytes(sig->begin() + 4, sig->end())});
        }
        write(dir + "/envelope.bin", wb::encode_envelope_file(e));
        write(dir + "/arrangement.bin", wb::encode_signer_set_file(set));
    }
    ~PhaseB() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_VerifyPhaseB(benchmark::State& state) {
    PhaseB p;
    const std::vector<std::string> args{"--envelope", p.dir + "/envelope.bin", "--signer-set",
                                        p.dir + "/arrangement.bin", "--genesis", p.dir + "/genesis.bin",
                                        "--now-epoch", "2100"};
    // The command's report goes to /dev/null while it runs.
    std::fflush(stdout);
    // The flush just above keeps earlier output from going to /dev/null; fd 1 is saved here and
    // restored after the loop.
    const int saved = ::dup(1);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 1);
    bool ok = true;
    // The loop stops at the first refusal, which then marks the benchmark as failed below.
    for (auto _ : state) {
        ok = wt::ws_verify(args).ok();
        if (!ok) break;
    }
    // Flushed again so that the command's buffered report goes to /dev/null before fd 1 is
    // restored.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(devnull);
    if (!ok) state.SkipWithError("ws-verify refused the Phase B envelope");
}
BENCHMARK(BM_VerifyPhaseB)->Unit(benchmark::kMillisecond);

}  // namespace

// The load average is read before and after the benchmarks, so both readings appear with the
// figures.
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
