// What a hostile peer makes a gossip node hold, and what our own largest message costs its
// publisher. Starts p2p-gossip-tool (the victim: our layer with the pelun-g4 settings, in its own
// process) and drives it from this process over 127.0.0.1:
//   unfinished:     one peer opens 64 gossip streams and sends on each the first 3,899,000 bytes of
//                   a 3,900,000-byte RPC, then stays connected; measured 1 s, 20 s and 40 s after
//                   the last byte, and 3 s after it leaves
//   subscriptions:  5 rounds of a new peer announcing 200,000 made-up topics in one RPC (2.8 MB),
//                   measured 2 s after the RPC and 2 s after the peer left
//   publish-fast:   64 peers, each with its own identity and source address (127.0.0.2 ...), all
//                   subscribed to the blocks topic; once every one of them gets what the victim
//                   publishes (flood publishing), the victim publishes the largest message the
//                   transmit size allows. The peers read as fast as they can
//   publish-paused: the same, but the peers read nothing for 5 s after the publish (each takes its
//                   stream's first window, 256 KiB, into its yamux buffer), then everything
//   publish:        publish-fast, then publish-paused
//   control-copy:   an honest peer B (in this process) behind a relay on 127.0.0.1 that passes
//                   40,000 B/s each way, dialled by the victim; the victim publishes a message of
//                   4,000,000 bytes and a small one after it. While B takes them, 12 identities,
//                   each from its own address, join the victim's topics, send one IHAVE of 5,000
//                   made-up ids of 777 bytes for the blocks topic and read nothing. Prints every
//                   5 s what B has taken and what the victim holds in its send queues, then when
//                   the large and the small message arrived at B, whether and when B's connection
//                   closed, and how many of the 12 are still connected. Runs on the real clock
//                   until the small message arrives, B's connection closes, or 300 s
// Prints the victim's heap in use (glibc mallinfo2, from the tool's "heap" command) and resident
// size (VmRSS from /proc), each as the growth over the idle figure. The publish scenarios sample
// both every 20 ms from a second before the publish until 3 s after the last peer has the message
// whole, with the bytes in the victim's gossip send queues (the tool's "queued" command): the
// heap beyond those is in the connections' yamux and Noise buffers (or freed and not yet reused).
//
//   build/bin/p2p_gossip_memory [SCENARIO...] [path of p2p-gossip-tool]
//   (default: unfinished and subscriptions; the tool next to this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/proto/rpc.pb.h"
#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/gossipsub/signing.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/src/varint.hpp"
#include "libp2p/tests/p2p_relay.hpp"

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
    // A command line (up to PIPE_BUF bytes, written at once: threads may send side by side).
    void command(const std::string& c) {
        std::string l = c + "\n";
        (void)!::write(to_, l.data(), l.size());
    }
    // Reads lines until one starts with `prefix`; the event lines in between are skipped, each
    // handed to `skipped` when given. One thread at a time.
    std::string line_starting(const std::string& prefix,
                              const std::function<void(const std::string&)>& skipped = nullptr) {
        for (;;) {
            std::string l;
            char c = 0;
            while (::read(from_, &c, 1) == 1 && c != '\n') l += c;
            if (l.empty() && c != '\n') {
                std::fprintf(stderr, "p2p_gossip_memory: the victim ended\n");
                std::exit(1);
            }
            if (l.rfind(prefix, 0) == 0) return l;
            if (skipped) skipped(l);
        }
    }

private:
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

// ---- The existing attacks ---------------------------------------------------------------------------

int unfinished(asio::io_context& io, const std::string& tool) {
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
    return 0;
}

int subscription_flood(asio::io_context& io, const std::string& tool) {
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
    return 0;
}

// ---- Our largest message, published to 64 peers ----------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr int kSubscribers = 64;
constexpr const char* kBlocks = gossipsub::g4::kBlocksTopic;

// The largest data whose published RPC still fits the transmit size. The envelope (author, sequence
// number, topic, signature, field headers) has the same size for every Ed25519 author.
std::size_t largest_data() {
    const std::size_t limit = gossipsub::g4::kMaxTransmitSize;
    auto rpc_size = [](std::size_t n) {
        pb::RPC rpc;
        *rpc.add_publish() = gossipsub::make_signed_message(Ed25519Keypair::generate(), kBlocks, pelun::Bytes(n), 1);
        return rpc.ByteSizeLong();
    };
    std::size_t n = limit - 200;
    n = limit - (rpc_size(n) - n);
    while (rpc_size(n) > limit) --n;  // only when a length's varint grew
    return n;
}

// The victim's gossip streams to one subscriber, in the order they came.
class Inbox : public ProtocolHandler {
public:
    explicit Inbox(const asio::any_io_executor& ex) : arrived(ex) {}
    std::vector<std::string> protocols() const override {
        return {gossipsub::g4::kProtocolV11, gossipsub::g4::kProtocolV10};
    }
    void on_inbound_stream(StreamPtr s) override {
        streams.push_back(std::move(s));
        arrived.notify();
    }
    std::deque<StreamPtr> streams;
    Signal arrived;
};

// One of the 64: its own identity and swarm, dialling from its own loopback address (the victim's
// scoring weighs peers of one address as colocated), subscribed to the blocks topic, and reading
// what the victim sends it, unless paused. Small RPCs are decoded (the probes); an RPC above
// kLarge is counted as it comes, not kept.
struct Subscriber {
    static constexpr std::size_t kLarge = 1 << 20;

    std::shared_ptr<Swarm> swarm;
    std::shared_ptr<Inbox> inbox;
    StreamPtr joined;  // ours to the victim, carrying the subscription
    bool paused = false, stopped = false;
    Signal wake;
    std::set<int> probes;  // numbers of the probe messages received
    std::optional<Clock::time_point> whole_at;  // the large RPC has arrived whole
    std::size_t large_size = 0;
    std::optional<std::string> closed;  // the cause of the close, as our side saw it
    std::uint64_t taken = 0;            // bytes read

    Subscriber(asio::io_context& io, int n) : wake(io.get_executor()) {
        SwarmConfig cfg;
        cfg.dial_from = asio::ip::address_v4(0x7F000002u + static_cast<std::uint32_t>(n));
        swarm = *Swarm::create(io, Ed25519Keypair::generate(), cfg);
        inbox = std::make_shared<Inbox>(io.get_executor());
        swarm->add_handler(inbox);
    }
    void set_paused(bool p) {
        paused = p;
        wake.notify();
    }
    void stop() {
        stopped = true;
        wake.notify();
        inbox->arrived.notify();
        swarm->shutdown();
    }
    // Takes the swarm's events (the queue would grow), noting a close.
    void pump() {
        while (auto e = swarm->try_next_event())
            if (auto* c = std::get_if<ConnectionClosed>(&*e); c && c->num_established == 0 && !closed)
                closed = c->cause.value_or("closed cleanly");
    }

    static Task<void> join(std::shared_ptr<Subscriber> self, PeerId victim, bool& ok) {
        pb::RPC rpc;
        auto* sub = rpc.add_subscriptions();
        sub->set_subscribe(true);
        sub->set_topicid(kBlocks);
        const std::string enc = rpc.SerializeAsString();
        pelun::Bytes frame = uvarint(enc.size());
        frame.insert(frame.end(), enc.begin(), enc.end());
        std::vector<std::string> ids{gossipsub::g4::kProtocolV11};
        auto st = co_await self->swarm->open_stream(victim, std::move(ids));
        if (st && co_await (*st)->write(frame)) {
            self->joined = *st;
            ok = true;
        }
    }

    static Task<void> read(std::shared_ptr<Subscriber> self) {
        while (!self->stopped) {
            if (self->inbox->streams.empty()) {
                co_await self->inbox->arrived.wait();
                continue;
            }
            StreamPtr s = self->inbox->streams.front();
            self->buf_.clear();  // a new stream starts with a new RPC
            self->large_left_ = 0;
            while (!self->stopped) {
                if (self->paused) {
                    co_await self->wake.wait();
                    continue;
                }
                auto got = co_await s->read_some(1 << 20);
                if (!got || got->empty()) break;
                self->taken += got->size();
                self->feed(*got);
            }
            self->inbox->streams.pop_front();
        }
    }

private:
    void feed(const pelun::Bytes& b) {
        std::size_t pos = 0;
        if (large_left_ > 0) {
            pos = std::min(large_left_, b.size());
            large_left_ -= pos;
            if (large_left_ == 0) whole_at = Clock::now();
        }
        if (pos == b.size()) return;
        buf_.insert(buf_.end(), b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
        for (;;) {
            auto len = read_uvarint(pelun::ByteView(buf_));
            if (!len) return;  // more to come
            const std::size_t have = buf_.size() - len->size;
            if (len->value > kLarge) {
                large_size = len->value;
                if (have < len->value) {
                    large_left_ = len->value - have;
                    buf_.clear();
                    return;
                }
                whole_at = Clock::now();
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len->size + len->value));
                continue;
            }
            if (have < len->value) return;
            pb::RPC rpc;
            if (rpc.ParseFromArray(buf_.data() + len->size, static_cast<int>(len->value)))
                for (const auto& m : rpc.publish())
                    if (m.data().rfind("probe ", 0) == 0) probes.insert(std::atoi(m.data().c_str() + 6));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len->size + len->value));
        }
    }
    pelun::Bytes buf_;
    std::size_t large_left_ = 0;
};

// Runs the handlers, taking the subscribers' events, until done() holds; false once `limit` has
// passed first.
template <class F>
bool run_subscribers_until(asio::io_context& io, const std::vector<std::shared_ptr<Subscriber>>& subs, F done,
                           std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        step(io);
        for (auto& s : subs) s->pump();
    }
    return true;
}

// Stops the subscribers; `rc`.
int stop_subscribers(asio::io_context& io, const std::vector<std::shared_ptr<Subscriber>>& subs, int rc) {
    for (auto& s : subs) s->stop();
    idle(io, 200ms);
    return rc;
}

// Samples the victim while a publish runs: VmRSS every 20 ms on one thread; heap and gossip
// queues on another, each as soon as the victim answers the one before (at most every 20 ms).
// The second thread reads all the victim's output meanwhile and notes its "published" line.
class Sampler {
public:
    struct Rss {
        double t;  // seconds from the publish
        long long rss;
    };
    struct Heap {
        double t;
        long long heap, queued;
        std::string drops;  // the tool's drop counters: forwarded own bytes
    };

    Sampler(Victim& v, Clock::time_point zero) : v_(v), zero_(zero) {
        rss_thread_ = std::thread([this] {
            for (auto next = Clock::now(); !stop_; next += 20ms) {
                const long long r = v_.rss();
                {
                    std::lock_guard<std::mutex> l(m_);
                    rss_.push_back({secs(Clock::now()), r});
                }
                std::this_thread::sleep_until(next + 20ms);
            }
        });
        heap_thread_ = std::thread([this] {
            for (auto next = Clock::now(); !stop_; next += 20ms) {
                v_.command("heap");
                v_.command("queued");
                long long heap = 0, queued = 0;
                std::string drops;
                for (int answers = 0; answers < 2;) {
                    const std::string l = v_.line_starting("");
                    if (l.rfind("heap ", 0) == 0) {
                        heap = std::stoll(l.substr(5));
                        ++answers;
                    } else if (l.rfind("queued ", 0) == 0) {
                        const std::size_t sp = l.find(' ', 7);
                        queued = std::stoll(l.substr(7, sp - 7));
                        drops = l.substr(sp + 1);
                        ++answers;
                    } else if (l.rfind("published ", 0) == 0) {
                        std::lock_guard<std::mutex> g(m_);
                        published_ = l.substr(10, l.find(' ', 10) - 10);
                        published_at_ = secs(Clock::now());
                    } else if (l.rfind("closed ", 0) == 0) {
                        std::lock_guard<std::mutex> g(m_);
                        ++closes_;
                    }
                }
                {
                    std::lock_guard<std::mutex> l(m_);
                    heap_.push_back({secs(Clock::now()), heap, queued, drops});
                }
                std::this_thread::sleep_until(std::max(next + 20ms, Clock::now()));
            }
        });
    }
    ~Sampler() { stop(); }
    void stop() {
        stop_ = true;
        if (rss_thread_.joinable()) rss_thread_.join();
        if (heap_thread_.joinable()) heap_thread_.join();
    }
    // After stop().
    const std::vector<Rss>& rss() const { return rss_; }
    const std::vector<Heap>& heap() const { return heap_; }
    std::optional<std::pair<std::string, double>> published() {
        std::lock_guard<std::mutex> l(m_);
        if (published_.empty()) return std::nullopt;
        return std::make_pair(published_, published_at_);
    }
    int closes() {
        std::lock_guard<std::mutex> l(m_);
        return closes_;
    }

private:
    double secs(Clock::time_point t) const { return std::chrono::duration<double>(t - zero_).count(); }
    Victim& v_;
    Clock::time_point zero_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Rss> rss_;
    std::vector<Heap> heap_;
    std::string published_;
    double published_at_ = 0;
    int closes_ = 0;
    std::thread rss_thread_, heap_thread_;
};

int publish_to_64(asio::io_context& io, const std::string& tool, bool paused) {
    const std::size_t size = largest_data();
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("publish to %d peers, %s: %zu bytes of data (load average %s)\n", kSubscribers,
                paused ? "they read nothing for 5 s, then everything" : "they read as fast as they can", size,
                load.substr(0, load.find(' ')).c_str());
    std::fflush(stdout);
    Victim v(tool);
    std::vector<std::shared_ptr<Subscriber>> subs;
    auto run_until = [&](auto done, std::chrono::milliseconds limit) {
        return run_subscribers_until(io, subs, done, limit);
    };
    auto finish = [&](int rc) { return stop_subscribers(io, subs, rc); };

    for (int i = 0; i < kSubscribers; ++i) {
        subs.push_back(std::make_shared<Subscriber>(io, i));
        (void)subs.back()->swarm->dial(v.addr());
    }
    if (!run_until([&] { return std::all_of(subs.begin(), subs.end(), [&](auto& s) { return s->swarm->is_connected(v.id()); }); }, 60s)) {
        std::fprintf(stderr, "p2p_gossip_memory: not every peer connected\n");
        return finish(1);
    }
    int joined = 0;
    for (std::size_t i = 0; i < subs.size(); ++i) {
        asio::co_spawn(io, [s = subs[i], id = v.id(), &joined]() -> Task<void> {
            bool ok = false;
            co_await Subscriber::join(s, id, ok);
            joined += ok;
        }, asio::detached);
        asio::co_spawn(io, [s = subs[i]] { return Subscriber::read(s); }, asio::detached);
    }
    if (!run_until([&] { return joined == kSubscribers; }, 60s)) {
        std::fprintf(stderr, "p2p_gossip_memory: not every peer subscribed\n");
        return finish(1);
    }
    // A small message every half second until one reaches all 64: they are all among the targets
    // of the victim's own messages.
    int ready_probe = -1;
    for (int probe = 0; probe < 120 && ready_probe < 0; ++probe) {
        const std::string text = "probe " + std::to_string(probe);
        v.command(std::string("publish ") + kBlocks + " " + pelun::to_hex(pelun::Bytes(text.begin(), text.end())));
        run_until([&] { return false; }, 500ms);
        for (int p = 0; p <= probe; ++p)
            if (std::all_of(subs.begin(), subs.end(), [&](auto& s) { return s->probes.count(p) != 0; })) ready_probe = p;
    }
    if (ready_probe < 0) {
        std::fprintf(stderr, "p2p_gossip_memory: no probe reached every peer within 60 s\n");
        return finish(1);
    }
    run_until([&] { return false; }, 2s);
    const long long heap0 = v.heap(), rss0 = v.rss();
    std::printf("  all %d peers receive the victim's messages (probe %d); idle heap %.1f MB, rss %.1f MB\n",
                kSubscribers, ready_probe, heap0 / 1e6, rss0 / 1e6);
    std::fflush(stdout);

    if (paused)
        for (auto& s : subs) s->set_paused(true);
    const auto zero = Clock::now() + 1s;
    Sampler sampler(v, zero);
    run_until([&] { return Clock::now() >= zero; }, 2s);
    v.command(std::string("publish-fill ") + kBlocks + " " + std::to_string(size));
    bool resumed = !paused;
    auto all_whole = [&] {
        if (!resumed && Clock::now() >= zero + 5s) {
            for (auto& s : subs) s->set_paused(false);
            resumed = true;
        }
        return std::all_of(subs.begin(), subs.end(), [](auto& s) { return s->whole_at.has_value() || s->closed; });
    };
    const bool delivered = run_until(all_whole, 300s);
    const auto last = Clock::now();
    run_until([&] { return false; }, 3s);
    sampler.stop();

    auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - zero).count(); };
    int whole = 0, closed = 0;
    double first_at = 1e9, last_at = 0;
    for (auto& s : subs) {
        if (s->whole_at) {
            ++whole;
            first_at = std::min(first_at, secs(*s->whole_at));
            last_at = std::max(last_at, secs(*s->whole_at));
        }
        if (s->closed) ++closed;
    }
    if (auto p = sampler.published())
        std::printf("  publish: %s, answered %.3f s after the command\n", p->first.c_str(), p->second);
    else
        std::printf("  publish: no answer\n");
    std::printf("  whole at %d of %d peers (RPC %zu bytes)%s; first after %.2f s, last after %.2f s; %d closed\n",
                whole, kSubscribers, subs.front()->large_size, delivered ? "" : " before the limit",
                whole ? first_at : 0.0, last_at, closed);
    for (auto& s : subs)
        if (s->closed) std::printf("    closed: %s\n", s->closed->c_str());

    // Peaks, and a line every 250 ms: rss and heap growth over idle, bytes in the gossip queues.
    const auto& rs = sampler.rss();
    const auto& hs = sampler.heap();
    Sampler::Rss peak_rss{0, rss0};
    for (const auto& r : rs)
        if (r.rss > peak_rss.rss) peak_rss = r;
    Sampler::Heap peak_heap{0, heap0, 0, ""}, peak_queued{0, 0, 0, ""};
    for (const auto& h : hs) {
        if (h.heap > peak_heap.heap) peak_heap = h;
        if (h.queued > peak_queued.queued) peak_queued = h;
    }
    std::printf("  peak growth: rss %+.1f MB at %.2f s, heap %+.1f MB at %.2f s; gossip queues peak %.1f MB at %.2f s\n",
                (peak_rss.rss - rss0) / 1e6, peak_rss.t, (peak_heap.heap - heap0) / 1e6, peak_heap.t,
                peak_queued.queued / 1e6, peak_queued.t);
    if (!rs.empty() && !hs.empty())
        std::printf("  3 s after the last: rss %+.1f MB, heap %+.1f MB, gossip queues %.1f MB, drops (fwd own bytes) %s\n",
                    (rs.back().rss - rss0) / 1e6, (hs.back().heap - heap0) / 1e6, hs.back().queued / 1e6,
                    hs.back().drops.c_str());
    // Each row: the latest samples taken by then; a heap figure marked * is older than 100 ms (the
    // victim had not answered since: its event loop was busy).
    std::printf("  %8s %10s %11s %10s %12s\n", "t (s)", "rss MB", "heap MB", "queued MB", "heap-queued");
    std::size_t ri = 0, hi = 0;
    for (double t = -0.5; t <= secs(last) + 3.0; t += 0.25) {
        while (ri + 1 < rs.size() && rs[ri + 1].t <= t) ++ri;
        while (hi + 1 < hs.size() && hs[hi + 1].t <= t) ++hi;
        if (rs.empty() || hs.empty() || rs[ri].t > t || hs[hi].t > t) continue;
        const auto& h = hs[hi];
        std::printf("  %8.2f %+10.1f %+10.1f%c %10.1f %+12.1f\n", t, (rs[ri].rss - rss0) / 1e6, (h.heap - heap0) / 1e6,
                    t - h.t > 0.1 ? '*' : ' ', h.queued / 1e6, (h.heap - heap0 - h.queued) / 1e6);
    }
    std::printf("  (%zu rss samples, %zu heap samples; the victim printed %d closes)\n", rs.size(), hs.size(),
                sampler.closes());
    std::fflush(stdout);
    return finish(delivered ? 0 : 1);
}

// ---- Control a peer makes the victim queue, and who pays for it ----------------------------------

constexpr std::size_t kLinkRate = 40'000;
constexpr std::size_t kBigMessage = 4'000'000;
constexpr int kCopiers = 12;
constexpr std::size_t kMadeUpIds = 5'000, kMadeUpIdSize = 777;

// One RPC: subscriptions to the three topics, or an IHAVE of `n` made-up ids of `size` bytes for the
// blocks topic; with its length in front.
std::shared_ptr<pelun::Bytes> framed_rpc(const pb::RPC& rpc) {
    const std::string enc = rpc.SerializeAsString();
    auto out = std::make_shared<pelun::Bytes>(uvarint(enc.size()));
    out->insert(out->end(), enc.begin(), enc.end());
    return out;
}
pb::RPC join_topics() {
    pb::RPC rpc;
    for (const char* t : {gossipsub::g4::kBlocksTopic, gossipsub::g4::kAttestationsTopic, gossipsub::g4::kTxsTopic}) {
        auto* sub = rpc.add_subscriptions();
        sub->set_subscribe(true);
        sub->set_topicid(t);
    }
    return rpc;
}
pb::RPC made_up_ihave(int who, std::size_t n, std::size_t size) {
    pb::RPC rpc;
    auto* ih = rpc.mutable_control()->add_ihave();
    ih->set_topicid(kBlocks);
    for (std::size_t i = 0; i < n; ++i) {
        std::string id(size, static_cast<char>(who));
        std::memcpy(id.data() + 1, &i, sizeof i);
        ih->add_messageids(std::move(id));
    }
    return rpc;
}

int control_copy(asio::io_context& io, const std::string& tool) {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("control copy: B behind %zu B/s; %d identities each send an IHAVE of %zu made-up ids of %zu bytes "
                "(load average %s)\n",
                kLinkRate, kCopiers, kMadeUpIds, kMadeUpIdSize, load.substr(0, load.find(' ')).c_str());
    std::fflush(stdout);
    Victim v(tool);
    auto b = std::make_shared<Subscriber>(io, 0);
    std::vector<std::shared_ptr<Subscriber>> copiers, everyone{b};
    std::optional<Clock::time_point> victim_closed_b;  // the victim's "closed" line for B
    auto note = [&](const std::string& l) {
        if (l == "closed " + b->swarm->local_peer_id().to_base58() && !victim_closed_b) victim_closed_b = Clock::now();
    };
    auto run_until = [&](auto done, std::chrono::milliseconds limit) {
        return run_subscribers_until(io, everyone, done, limit);
    };
    auto finish = [&](int rc) { return stop_subscribers(io, everyone, rc); };
    auto queued = [&] {
        v.command("queued");
        return v.line_starting("queued ", note).substr(7);
    };

    // B listens; the victim dials it through the relay, whose sockets from the victim take little
    // ahead of what it passes on (as the paced-peer benchmark does).
    if (!b->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) return finish(1);
    libp2p::testing::Relay relay(io, tcp_target(b->swarm->listen_addresses().at(0))->port, kLinkRate);
    relay.set_receive_buffer(16 * 1024);
    v.command("dial " + Multiaddr::from_ip_port("127.0.0.1", relay.port()).with_p2p(b->swarm->local_peer_id()).to_string());
    if (!run_until([&] { return b->swarm->is_connected(v.id()); }, 60s)) {
        std::fprintf(stderr, "p2p_gossip_memory: the victim did not reach B through the relay\n");
        return finish(1);
    }
    bool joined = false;
    asio::co_spawn(io, [b, id = v.id(), &joined]() -> Task<void> { co_await Subscriber::join(b, id, joined); },
                   asio::detached);
    asio::co_spawn(io, [b] { return Subscriber::read(b); }, asio::detached);
    int probe = 0;
    for (; probe < 60 && b->probes.empty(); ++probe) {
        const std::string text = "probe " + std::to_string(probe);
        v.command(std::string("publish ") + kBlocks + " " + pelun::to_hex(pelun::Bytes(text.begin(), text.end())));
        run_until([&] { return false; }, 1s);
    }
    if (!joined || b->probes.empty()) {
        std::fprintf(stderr, "p2p_gossip_memory: B gets none of the victim's messages\n");
        return finish(1);
    }

    const auto zero = Clock::now();
    auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - zero).count(); };
    v.command(std::string("publish-fill ") + kBlocks + " " + std::to_string(kBigMessage));
    const int last = probe;
    const std::string text = "probe " + std::to_string(last);
    v.command(std::string("publish ") + kBlocks + " " + pelun::to_hex(pelun::Bytes(text.begin(), text.end())));
    std::optional<Clock::time_point> last_at;
    auto arrived = [&] {
        if (!last_at && b->probes.count(last)) last_at = Clock::now();
        return last_at.has_value();
    };
    run_until(arrived, 2s);

    // The copiers connect, join, and send their IHAVE.
    const auto join = framed_rpc(join_topics());
    int sent = 0;
    for (int i = 0; i < kCopiers; ++i) {
        copiers.push_back(std::make_shared<Subscriber>(io, 1 + i));
        everyone.push_back(copiers.back());
        copiers.back()->set_paused(true);  // reads nothing
        (void)copiers.back()->swarm->dial(v.addr());
    }
    run_until([&] { return std::all_of(copiers.begin(), copiers.end(), [&](auto& c) { return c->swarm->is_connected(v.id()); }); }, 30s);
    for (int i = 0; i < kCopiers; ++i) {
        auto ihave = framed_rpc(made_up_ihave(i + 1, kMadeUpIds, kMadeUpIdSize));
        asio::co_spawn(io, [c = copiers[static_cast<std::size_t>(i)], id = v.id(), join, ihave, &sent]() -> Task<void> {
            std::vector<std::string> ids{gossipsub::g4::kProtocolV11};
            auto st = co_await c->swarm->open_stream(id, std::move(ids));
            if (st && co_await (*st)->write(*join) && co_await (*st)->write(*ihave)) {
                c->joined = *st;
                ++sent;
            }
        }, asio::detached);
    }
    std::printf("  %d identities connected after %.1f s\n",
                static_cast<int>(std::count_if(copiers.begin(), copiers.end(), [&](auto& c) { return c->swarm->is_connected(v.id()); })),
                secs(Clock::now()));
    std::printf("  %7s %12s %22s %10s\n", "t (s)", "B took", "victim queued (bytes)", "copiers");
    std::fflush(stdout);
    auto report = [&] {
        const int connected = static_cast<int>(
            std::count_if(copiers.begin(), copiers.end(), [&](auto& c) { return c->swarm->is_connected(v.id()); }));
        const std::string q = queued();
        std::printf("  %7.1f %12llu %22s %10d\n", secs(Clock::now()), static_cast<unsigned long long>(b->taken),
                    q.substr(0, q.find(' ')).c_str(), connected);
        std::fflush(stdout);
    };
    auto next = Clock::now();
    run_until([&] {
        if (Clock::now() >= next) {
            report();
            next += 5s;
        }
        return arrived() || b->closed.has_value();
    }, 300s);
    if (b->closed) run_until([] { return false; }, 3s);
    report();
    const std::string q = queued();  // also takes the victim's lines so far
    std::printf("result:\n  IHAVE RPCs written: %d of %d (%zu bytes each)\n", sent, kCopiers,
                made_up_ihave(1, kMadeUpIds, kMadeUpIdSize).ByteSizeLong());
    std::printf("  large message (%zu bytes): %s\n", kBigMessage,
                b->whole_at ? ("arrived after " + std::to_string(secs(*b->whole_at)) + " s").c_str() : "did not arrive");
    std::printf("  small one after it: %s\n", last_at ? ("arrived after " + std::to_string(secs(*last_at)) + " s").c_str()
                                                     : "did not arrive");
    std::printf("  B's connection: %s\n", b->closed ? ("closed (" + *b->closed + ")").c_str() : "open");
    if (victim_closed_b) std::printf("    the victim printed its close after %.1f s\n", secs(*victim_closed_b));
    std::printf("  identities still connected: %d of %d\n",
                static_cast<int>(std::count_if(copiers.begin(), copiers.end(), [&](auto& c) { return c->swarm->is_connected(v.id()); })),
                kCopiers);
    std::printf("  victim: queued bytes, drops (forwarded own bytes): %s\n", q.c_str());
    std::fflush(stdout);
    return finish(last_at && b->whole_at && !b->closed ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string tool;
    std::vector<std::string> scenarios;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "unfinished" || a == "subscriptions" || a == "publish-fast" || a == "publish-paused" ||
            a == "control-copy") {
            scenarios.push_back(a);
        } else if (a == "publish") {
            scenarios.push_back("publish-fast");
            scenarios.push_back("publish-paused");
        } else {
            tool = a;
        }
    }
    if (scenarios.empty()) scenarios = {"unfinished", "subscriptions"};
    if (tool.empty()) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        tool = self.substr(0, self.rfind('/')) + "/p2p-gossip-tool";
    }
    asio::io_context io;
    int rc = 0;
    for (const auto& s : scenarios) {
        int r = s == "unfinished"      ? unfinished(io, tool)
                : s == "subscriptions" ? subscription_flood(io, tool)
                : s == "control-copy"  ? control_copy(io, tool)
                                       : publish_to_64(io, tool, s == "publish-paused");
        if (r != 0) rc = r;
    }
    return rc;
}
