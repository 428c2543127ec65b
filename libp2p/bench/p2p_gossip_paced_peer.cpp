// A peer that takes our gossip at an honest pace: two gossip peers of our layer (Swarm + Gossipsub
// with the pelun-g4 settings and scoring) in this process, A's connection to B through a relay on
// 127.0.0.1 that passes 40,000 B/s each way (2.4 times the 16 KiB/s floor rate of the gossip
// limits). The relay reads 16 KiB ahead of what it passes on, and the sockets it accepts (from A)
// get a small kernel receive buffer; A's own socket keeps the kernel's send buffer, which on
// 127.0.0.1 grows to megabytes (the "A kernel tx" column), and B's yamux window grows as B reads.
//
// A publishes on the blocks topic 300 distinct messages of 20 kB (more than the link carries in
// 30 s, so some are rightly dropped), then (--gap seconds later) one of 4,000,000 bytes and one
// small message. Runs on
// the real clock until the small message arrives, the connection closes (and 3 s more), A has
// nothing more for B (nothing queued, nothing in its kernel's send queue, B not in the middle of an
// RPC, no message for 15 s), or the limit. Prints what arrived at B and when, whether the connection closed and why (as A and B saw
// it), A's send-queue drops, and every 5 s the state of the link: bytes B has received, what A has
// queued for B, A's kernel send queue to the relay and what the relay holds.
//
//   build/bin/p2p_gossip_paced_peer [--gap S]... [--rate 40000] [--rcvbuf 16384] [--limit 900]
//   --gap: seconds between the burst and the large message, one run for each (default: 0, then
//   30: published at once, the large message waits behind the burst; published 30 s later, it
//   is being written when the burst's unsent half is dropped); --limit: seconds of each run;
//   --rcvbuf 0 leaves the kernel's default receive buffer
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libp2p/src/gossipsub/behaviour.hpp"
#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/tests/p2p_relay.hpp"
#include "pelun-crypto/src/keccak.hpp"

using namespace libp2p;
using namespace std::chrono_literals;
namespace gs = libp2p::gossipsub;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBlocks = gs::g4::kBlocksTopic;
constexpr int kBurst = 300;
constexpr std::size_t kBurstSize = 20'000;
constexpr std::size_t kBigSize = 4'000'000;
const std::string kLast = "the next block";

struct Node {
    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<gs::Gossipsub> gossip;
    std::optional<std::string> closed;  // cause of the close of its connection to the other
    std::optional<Clock::time_point> closed_at;
    const PeerId& id() const { return swarm->local_peer_id(); }
};

// What arrived at B.
struct Arrivals {
    int burst = 0;
    std::optional<Clock::time_point> burst_first, burst_last, big, last, latest;
    std::uint64_t bytes = 0;  // data of all messages
};

// The kernel's send and receive queues of a TCP socket on 127.0.0.1, from /proc/net/tcp: the one
// whose remote port is `remote` (A's socket to the relay), or whose local port is `local`.
struct Queues {
    long long tx = -1, rx = -1;
};
Queues tcp_queues(std::uint16_t local, std::uint16_t remote) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // heading
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string sl, la, ra, st, q;
        ls >> sl >> la >> ra >> st >> q;
        if (st != "01") continue;  // established only
        const auto lport = static_cast<std::uint16_t>(std::stoul(la.substr(la.find(':') + 1), nullptr, 16));
        const auto rport = static_cast<std::uint16_t>(std::stoul(ra.substr(ra.find(':') + 1), nullptr, 16));
        if ((remote && rport == remote) || (local && lport == local)) {
            const auto colon = q.find(':');
            return {std::stoll(q.substr(0, colon), nullptr, 16), std::stoll(q.substr(colon + 1), nullptr, 16)};
        }
    }
    return {};
}

pelun::Bytes sha3_message_id(const pb::Message& m) {
    pelun::Hash32 h = pelun_crypto::sha3_256(pelun::view(m.data()));
    return pelun::Bytes(h.begin(), h.begin() + 16);
}

// Every value given for the option (e.g. --gap 0 --gap 30), or the defaults.
std::vector<std::size_t> option(int argc, char** argv, const char* name, std::vector<std::size_t> dflt) {
    std::vector<std::size_t> v;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) v.push_back(std::stoul(argv[i + 1]));
    return v.empty() ? dflt : v;
}

struct Settings {
    std::size_t rate;
    int rcvbuf;
    std::chrono::seconds limit;
};

// One run with the large message published `gap` after the burst.
void run(const Settings& set, std::chrono::seconds gap) {
    const std::size_t rate = set.rate;
    const int rcvbuf = set.rcvbuf;
    const auto limit = set.limit;
    asio::io_context io;
    Node a, b;
    Arrivals got;
    for (Node* n : {&a, &b}) {
        auto key = Ed25519Keypair::generate();
        n->swarm = *Swarm::create(io, key, {});
        gs::GossipsubHandlers h;
        if (n == &b)
            h.on_message = [&got, n](const gs::Delivery& d) {
                const auto now = Clock::now();
                got.bytes += d.data.size();
                got.latest = now;
                if (d.data.size() == kBurstSize) {
                    ++got.burst;
                    if (!got.burst_first) got.burst_first = now;
                    got.burst_last = now;
                } else if (d.data.size() == kBigSize) {
                    got.big = now;
                } else if (std::string(d.data.begin(), d.data.end()) == kLast) {
                    got.last = now;
                }
                n->gossip->report_validation(d.message_id, d.propagation_source, gs::ValidationResult::Accept);
            };
        n->gossip = *gs::Gossipsub::create(gs::g4::config(sha3_message_id), key, std::move(h));
        if (auto e = n->gossip->install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds())) {
            std::fprintf(stderr, "p2p_gossip_paced_peer: scoring refused: %s\n", e->c_str());
            std::exit(1);
        }
        n->swarm->add_handler(n->gossip);
        n->gossip->subscribe(kBlocks);
    }
    if (!b.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) std::exit(1);
    // Events: each swarm's queue is drained; A notes the addresses of its connections (as the node
    // does) and both note the close.
    auto pump = [&] {
        io.run_for(10ms);
        for (Node* n : {&a, &b})
            while (auto e = n->swarm->try_next_event()) {
                if (auto* c = std::get_if<ConnectionEstablished>(&*e)) {
                    const auto& ep = c->endpoint;
                    n->gossip->note_endpoint(c->peer, ep.dialer, ep.dialer ? ep.address : ep.send_back);
                } else if (auto* c = std::get_if<ConnectionClosed>(&*e); c && c->num_established == 0 && !n->closed) {
                    n->closed = c->cause.value_or("closed cleanly");
                    n->closed_at = Clock::now();
                }
            }
    };
    auto run_until = [&](auto done, Clock::duration lim) {
        const auto end = Clock::now() + lim;
        while (!done()) {
            if (Clock::now() > end) return false;
            pump();
        }
        return true;
    };

    const std::uint16_t b_port = tcp_target(b.swarm->listen_addresses().at(0))->port;
    libp2p::testing::Relay relay(io, b_port, rate);
    if (rcvbuf > 0) relay.set_receive_buffer(rcvbuf);
    if (!a.swarm->dial(Multiaddr::from_ip_port("127.0.0.1", relay.port()).with_p2p(b.id()))) std::exit(1);
    if (!run_until([&] { return a.gossip->router().mesh_peers(kBlocks).count(b.id()) > 0; }, 120s)) {
        std::fprintf(stderr, "p2p_gossip_paced_peer: B never joined A's mesh\n");
        std::exit(1);
    }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("link A->B at %zu B/s, relay sockets' receive buffer %s, large message %lld s after the burst "
                "(load average %s)\n",
                rate, rcvbuf > 0 ? (std::to_string(rcvbuf) + " B").c_str() : "default", static_cast<long long>(gap.count()),
                load.substr(0, load.find(' ')).c_str());
    std::fflush(stdout);

    const auto start = Clock::now();
    auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
    auto next_report = start;
    auto report = [&] {
        const auto q_a = tcp_queues(0, relay.port());
        const auto q_r = tcp_queues(relay.port(), 0);
        const auto& d = a.gossip->drops();
        std::printf("  %7.1f %12llu %10d %12zu %11lld %11lld %5llu/%llu\n", secs(Clock::now()),
                    static_cast<unsigned long long>(got.bytes), got.burst + (got.big ? 1 : 0) + (got.last ? 1 : 0),
                    a.gossip->queued_bytes(b.id()), q_a.tx, q_r.rx >= 0 ? q_r.rx + static_cast<long long>(relay.held()) : -1,
                    static_cast<unsigned long long>(d.own), static_cast<unsigned long long>(d.forwarded));
        std::fflush(stdout);
    };
    auto report_due = [&] {
        if (Clock::now() >= next_report) {
            report();
            next_report += 5s;
        }
    };
    std::map<std::string, int> outcomes;
    for (int i = 0; i < kBurst; ++i) {
        pelun::Bytes m(kBurstSize);
        for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<std::uint8_t>(i * 7 + j * 131 + (j >> 8));
        std::memcpy(m.data(), &i, sizeof i);
        ++outcomes[std::string("burst ") + gs::to_string(a.gossip->publish(kBlocks, std::move(m)))];
    }
    std::printf("  %7s %12s %10s %12s %11s %11s %10s\n", "t (s)", "B got bytes", "B got msgs", "A queued B", "A kernel tx",
                "relay rx+", "A drops");
    run_until([&] {
        report_due();
        return Clock::now() >= start + gap;
    }, gap + 1s);
    pelun::Bytes big(kBigSize);
    for (std::size_t j = 0; j < big.size(); ++j) big[j] = static_cast<std::uint8_t>(j * 131 + (j >> 16));
    ++outcomes[std::string("big ") + gs::to_string(a.gossip->publish(kBlocks, std::move(big)))];
    ++outcomes[std::string("small ") + gs::to_string(a.gossip->publish(kBlocks, pelun::Bytes(kLast.begin(), kLast.end())))];
    std::printf("  published the big and the small message after %.1f s\n", secs(Clock::now()));
    std::fflush(stdout);

    // Nothing more can come once A has nothing queued for B, its kernel has sent everything, B is
    // not in the middle of an RPC from A (a large one takes minutes) and has had no message for 15 s.
    auto nothing_more = [&] {
        return a.gossip->queued_bytes(b.id()) == 0 && tcp_queues(0, relay.port()).tx == 0 &&
               !b.gossip->receiving(a.id()) && Clock::now() - got.latest.value_or(start) > 15s;
    };
    run_until([&] {
        report_due();
        return got.last.has_value() || a.closed.has_value() || b.closed.has_value() || nothing_more();
    }, limit);
    if (a.closed || b.closed) run_until([] { return false; }, 3s);  // what was on its way, and the other side's close
    report();

    const auto& d = a.gossip->drops();
    std::printf("result:\n");
    for (const auto& [k, n] : outcomes) std::printf("  publish %s: %d\n", k.c_str(), n);
    std::printf("  burst: %d of %d arrived at B", got.burst, kBurst);
    if (got.burst) std::printf(" (first after %.1f s, last after %.1f s)", secs(*got.burst_first), secs(*got.burst_last));
    std::printf("\n  big (%zu bytes): %s\n", kBigSize,
                got.big ? ("arrived after " + std::to_string(secs(*got.big)) + " s").c_str() : "did not arrive");
    std::printf("  small after it: %s\n", got.last ? ("arrived after " + std::to_string(secs(*got.last)) + " s").c_str()
                                                   : "did not arrive");
    std::printf("  connection: %s\n", !a.closed && !b.closed ? "open" : "closed");
    if (a.closed) std::printf("    A's side after %.1f s: %s\n", secs(*a.closed_at), a.closed->c_str());
    if (b.closed) std::printf("    B's side after %.1f s: %s\n", secs(*b.closed_at), b.closed->c_str());
    else if (a.closed) std::printf("    B's side: still open (what A's kernel had taken is still on its way)\n");
    std::printf("  A's drops: own %llu, forwarded %llu, bytes %llu\n", static_cast<unsigned long long>(d.own),
                static_cast<unsigned long long>(d.forwarded), static_cast<unsigned long long>(d.bytes));
    std::printf("  ended after %.1f s (%s)\n", secs(Clock::now()),
                got.last                ? "the last message arrived"
                : a.closed || b.closed  ? "the connection closed"
                : nothing_more()        ? "A had nothing more for B"
                                        : "the limit");
    std::fflush(stdout);
    for (Node* n : {&a, &b}) n->swarm->shutdown();
    io.run_for(50ms);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const Settings set{option(argc, argv, "--rate", {40'000}).back(),
                       static_cast<int>(option(argc, argv, "--rcvbuf", {16 * 1024}).back()),
                       std::chrono::seconds(option(argc, argv, "--limit", {900}).back())};
    for (std::size_t g : option(argc, argv, "--gap", {0, 30})) run(set, std::chrono::seconds(g));
    return 0;
}
