// What a hostile peer makes a gossip node hold. Starts p2p-gossip-tool (the victim: our layer with
// the pelun-g4 settings, in its own process) and attacks it from this process over 127.0.0.1:
//   unfinished:    one peer opens 64 gossip streams and sends on each the first 3,899,000 bytes of
//                  a 3,900,000-byte RPC, then stays connected; measured 1 s, 20 s and 40 s after
//                  the last byte, and 3 s after it leaves
//   subscriptions: 5 rounds of a new peer announcing 200,000 made-up topics in one RPC (2.8 MB),
//                  measured 2 s after the RPC and 2 s after the peer left
// Prints the victim's heap in use (glibc mallinfo2, from the tool's "heap" command) and resident
// size (VmRSS from /proc), each as the growth over the idle figure.
//
//   build/bin/p2p_gossip_memory [path of p2p-gossip-tool]   (default: next to this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "libp2p/proto/rpc.pb.h"
#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/src/varint.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

namespace {

// The victim process, driven through its standard input and output.
class Victim {
public:
    explicit Victim(const std::string& tool) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(tool.c_str(), tool.c_str(), "--listen", "/ip4/127.0.0.1/tcp/0", static_cast<char*>(nullptr));
            std::perror(tool.c_str());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        id_ = *PeerId::from_base58(line_starting("peer-id ").substr(8));
        addr_ = *Multiaddr::parse(line_starting("listening ").substr(10));
    }
    ~Victim() {
        command("quit");
        ::close(to_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const PeerId& id() const { return id_; }
    Multiaddr addr() const { return addr_.with_p2p(id_); }
    long long heap() {
        command("heap");
        return std::stoll(line_starting("heap ").substr(5));
    }
    long long rss() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        long long kib = 0;
        while (f >> key) {
            if (key == "VmRSS:") {
                f >> kib;
                break;
            }
        }
        return kib * 1024;
    }

private:
    void command(const std::string& c) {
        std::string l = c + "\n";
        (void)!::write(to_, l.data(), l.size());
    }
    // Reads lines until one starts with `prefix` (event lines in between are skipped).
    std::string line_starting(const std::string& prefix) {
        for (;;) {
            std::string l;
            char c;
            while (::read(from_, &c, 1) == 1 && c != '\n') l += c;
            if (l.empty() && c != '\n') {
                std::fprintf(stderr, "p2p_gossip_memory: the victim ended\n");
                std::exit(1);
            }
            if (l.rfind(prefix, 0) == 0) return l;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    PeerId id_;
    Multiaddr addr_;
};

// Runs the attackers' handlers for a moment (an io_context without work stops: restart it).
void step(asio::io_context& io) {
    if (io.stopped()) io.restart();
    io.run_for(5ms);
    if (io.stopped()) std::this_thread::sleep_for(5ms);
}

struct Attacker {
    asio::io_context& io;
    std::shared_ptr<Swarm> swarm;
    explicit Attacker(asio::io_context& i) : io(i), swarm(*Swarm::create(i, Ed25519Keypair::generate(), {})) {}
    ~Attacker() { swarm->shutdown(); }

    template <class F>
    bool run_until(F done, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            step(io);
        }
        return true;
    }
    bool connect(const Victim& v) {
        (void)swarm->dial(v.addr());
        return run_until([&] { return swarm->is_connected(v.id()); }, 10s);
    }
    // Opens a gossip stream to the victim and writes `bytes` on it (in the background); `done`
    // counts finished writes, whatever their outcome.
    void send(const Victim& v, std::shared_ptr<pelun::Bytes> bytes, int& done) {
        asio::co_spawn(io, [this, id = v.id(), bytes, &done]() -> Task<void> {
            std::vector<std::string> ids{gossipsub::g4::kProtocolV11};
            auto st = co_await swarm->open_stream(id, std::move(ids));
            if (st) {
                (void)co_await (*st)->write(*bytes);
                keep.push_back(*st);
            }
            ++done;
        }, asio::detached);
    }
    std::vector<StreamPtr> keep;
};

void idle(asio::io_context& io, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) step(io);
}

void row(const char* what, Victim& v, long long heap0, long long rss0) {
    std::printf("  %-34s heap %+8.1f MB   rss %+8.1f MB\n", what, (v.heap() - heap0) / 1e6, (v.rss() - rss0) / 1e6);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string tool = argc > 1 ? argv[1] : "";
    if (tool.empty()) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        tool = self.substr(0, self.rfind('/')) + "/p2p-gossip-tool";
    }
    asio::io_context io;

    {
        Victim v(tool);
        idle(io, 1s);
        const long long heap0 = v.heap(), rss0 = v.rss();
        std::printf("unfinished RPCs: idle heap %.1f MB, rss %.1f MB\n", heap0 / 1e6, rss0 / 1e6);
        Attacker a(io);
        if (!a.connect(v)) return 1;
        const std::size_t len = 3'900'000;
        auto partial = std::make_shared<pelun::Bytes>(uvarint(len));
        partial->resize(partial->size() + len - 1'000, 0x0a);
        int done = 0;
        for (int i = 0; i < 64; ++i) a.send(v, partial, done);
        a.run_until([&] { return done == 64; }, 120s);
        idle(io, 1s);
        row("1 s after the last byte", v, heap0, rss0);
        idle(io, 19s);
        row("20 s after, still connected", v, heap0, rss0);
        idle(io, 20s);
        row("40 s after, still connected", v, heap0, rss0);
        a.swarm->disconnect(v.id());
        idle(io, 3s);
        row("3 s after it left", v, heap0, rss0);
    }
    {
        Victim v(tool);
        idle(io, 1s);
        const long long heap0 = v.heap(), rss0 = v.rss();
        std::printf("subscription flood: idle heap %.1f MB, rss %.1f MB\n", heap0 / 1e6, rss0 / 1e6);
        for (int round = 1; round <= 5; ++round) {
            pb::RPC rpc;
            for (int i = 0; i < 200'000; ++i) {
                auto* s = rpc.add_subscriptions();
                s->set_subscribe(true);
                s->set_topicid("t" + std::to_string(round * 1'000'000 + i));
            }
            const std::string enc = rpc.SerializeAsString();
            auto framed = std::make_shared<pelun::Bytes>(uvarint(enc.size()));
            framed->insert(framed->end(), enc.begin(), enc.end());
            Attacker a(io);
            if (!a.connect(v)) return 1;
            int done = 0;
            a.send(v, framed, done);
            a.run_until([&] { return done == 1; }, 60s);
            idle(io, 2s);
            char what[64];
            std::snprintf(what, sizeof what, "round %d (%.1f MB), connected", round, framed->size() / 1e6);
            row(what, v, heap0, rss0);
            a.swarm->disconnect(v.id());
            idle(io, 2s);
            std::snprintf(what, sizeof what, "round %d, after it left", round);
            row(what, v, heap0, rss0);
        }
    }
    return 0;
}
