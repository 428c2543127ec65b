#include "pelun-pos-node/src/p2p/start.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "pelun-pos-node/src/p2p/event_loop.hpp"

namespace pelun_pos::p2p {

pelun::Result<Config, pelun::IoError> config_from(const engine::Config& run) {
    Config c;
    auto parse = [](const char* option, const std::vector<std::string>& texts, std::vector<Multiaddr>& out)
        -> std::optional<pelun::IoError> {
        for (const auto& t : texts) {
            auto a = Multiaddr::parse(t);
            if (!a)
                return pelun::IoError{pelun::IoKind::InvalidInput,
                                      fmt::format("{} `{}` is not a multiaddr: {}", option, t, a.error())};
            out.push_back(std::move(a).value());
        }
        return std::nullopt;
    };
    if (auto e = parse("--p2p-listen", run.p2p_listen, c.listen)) return pelun::Err(std::move(*e));
    if (auto e = parse("--p2p-peer", run.p2p_peers, c.peers)) return pelun::Err(std::move(*e));
    if (run.max_peers > MAX_PEERS_LIMIT)
        return pelun::Err(pelun::IoError{
            pelun::IoKind::InvalidInput,
            fmt::format("--max-peers {} is above 2147483647, the largest this node can honour", run.max_peers)});
    c.data_dir = run.data_dir;
    c.max_peers = static_cast<std::uint32_t>(run.max_peers);
    c.behind_proxy = run.behind_proxy;
    return c;
}

namespace {

using Report = std::optional<pelun::IoError>;  // none: built and listening

// Everything the thread takes over. The io_context is declared first so that it goes last: the
// queue's receiving end and every timer must go while it still exists.
struct ThreadInputs {
    std::shared_ptr<asio::io_context> io;
    net::ReplySender<Report> report;
    std::optional<libp2p::MpscReceiver<Command>> commands;
    net::Sender<net::NetEvent> events;
    Config config;
    net::HeadSlot head_slot;
    net::SharedU64 peer_count;
    libp2p::Ed25519Keypair identity;
    StartOptions options;
};

// The libp2p side has stopped after its start was reported: the peer count falls to 0 (the engine
// reads it for its metrics, health and RPC answers; nothing raises it again) and one line says why.
// The command queue's receiver is gone by now, so the engine's later commands are dropped.
void report_stopped(const ThreadInputs& in, const std::string& why) noexcept {
    in.peer_count->store(0);
    try {
        in.options.lines.err("p2p: the peer-to-peer thread stopped: " + why);
    } catch (...) {
    }
}

std::string describe(const std::exception_ptr& e) noexcept {
    try {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            return x.what();
        }
    } catch (...) {
    }
    return "unknown exception";
}

void thread_main(ThreadInputs in) noexcept {
    pthread_setname_np(pthread_self(), "pelun-p2p");
    bool reported = false;
    try {
        asio::io_context& io = *in.io;
        // Blocking work of the loop (block-log reads for sync serving) runs here, never on the loop.
        asio::thread_pool blocking(2);
        const BuildOptions build{in.options.lines, in.options.install_scoring};
        auto built = build_swarm(io, in.identity, in.config, build);
        if (!built) {
            (void)in.report.send(Report(std::move(built.error())));
            blocking.join();
            return;
        }
        reported = true;
        (void)in.report.send(Report());
        std::exception_ptr failure;
        BlockingRunner runner = [ex = blocking.get_executor()](std::function<void()> job) {
            asio::post(ex, std::move(job));
        };
        asio::co_spawn(io,
                       run_swarm(std::move(built).value(), std::move(in.events), std::move(in.config),
                                 std::move(*in.commands), std::move(in.head_slot), in.peer_count, std::move(runner),
                                 in.options.lines),
                       [&io, &failure](std::exception_ptr e) {
                           failure = e;
                           io.stop();
                       });
        in.commands.reset();
        io.run();
        blocking.join();
        if (failure) report_stopped(in, describe(failure));
    } catch (...) {
        // Before the report: the report channel closes with `in`, and start() fails with "p2p thread
        // died before it started".
        if (reported) report_stopped(in, describe(std::current_exception()));
    }
}

// A gossip message of up to 4 MiB passes through several buffers of its size on each hop. By
// default glibc gives the freed pages back after every message (its trim threshold follows the
// largest freed block, about twice the message) and the next message faults them in and zeroes them
// again: a fifth of the time of a hop at 1 MiB. The heap keeps up to 64 MiB of freed memory instead,
// and blocks up to 32 MiB come from it rather than from their own mappings. Every arena keeps its
// freed memory so (and free blocks between used ones stay resident whatever the threshold): the
// event loop hands it back every 10 s (give_back_free_memory on its redial tick), and the mesh reads
// large frames into mappings of their own.
void keep_message_buffers() {
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_BYTES));
        return true;
    }();
    (void)done;
}

}  // namespace

pelun::Result<Handle, pelun::IoError> start(Config config, libp2p::Ed25519Keypair identity,
                                            net::Sender<net::NetEvent> events, net::HeadSlot head_slot,
                                            StartOptions options) {
    keep_message_buffers();
    // 1. The peer id, for the identity line.
    const PeerId peer_id = PeerId::from_public_key(identity.public_key());
    // 2. The command queue (waited on by the thread's io_context), the peer count, the report.
    auto io = std::make_shared<asio::io_context>(1);
    auto [tx, rx] = libp2p::make_mpsc<Command>(io->get_executor());
    net::SharedU64 peer_count = net::make_shared_u64(0);
    auto [report_tx, report_rx] = net::reply_channel<Report>();
    Lines lines = options.lines;
    // 3–4. The detached thread; refused, everything meant for it goes with the error.
    try {
        ThreadInputs in{io,           std::move(report_tx), std::move(rx), std::move(events), std::move(config),
                        std::move(head_slot), peer_count,   std::move(identity), std::move(options)};
        std::thread(thread_main, std::move(in)).detach();
    } catch (const std::system_error& e) {
        return pelun::Err(pelun::IoError{pelun::io_kind_of(e.code().value()), e.code().message()});
    }
    // 5. The report, without a time-out.
    auto r = report_rx.recv();
    if (!r) return pelun::Err(pelun::IoError{pelun::IoKind::Other, "p2p thread died before it started"});
    if (Report failure = std::move(r).value()) return pelun::Err(std::move(*failure));
    // 6.
    lines.out("p2p: node identity " + peer_id.to_base58());
    return Handle{std::move(tx), std::move(peer_count)};
}

}  // namespace pelun_pos::p2p
