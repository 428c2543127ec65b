// mesh-harness: test driver for the development mesh (test code, not part of the node).
//
//   mesh-harness make-log --dir D --count N [--first-slot S] [--slot-step K] [--sig-bytes B]
//       writes N blocks (slots S, S+K, ...; a signature of B bytes each) into D/blocks.log through
//       the block store, which also writes D/blocks.idx.
//   mesh-harness serve --dir D [--listen HOST] [--port P] [--peer HOST:PORT]... [--head N] [--manual-clock]
//                      [--served N]
//       starts a mesh over D (get-blocks answered from the frames that end within the first N bytes
//       of D/blocks.log with --served, known good as the store would know them, from all of it
//       without) and prints one JSON line per event on standard output:
//         {"event":"listening","port":P}
//         {"event":"block","slot":S,"len":L,"sha3":"<hex of SHA3-256 of the envelope encoding>"}
//         {"event":"attestation","len":L,"sha3":"..."} / {"event":"transaction","len":L,"sha3":"..."}
//       and reads commands on standard input, one a line, each answered with one JSON line:
//         broadcast <hex frame>   -> {"reply":"broadcast"}
//         head <slot>             -> {"reply":"head"}
//         advance <ms>            -> {"reply":"advance"}   (moves the manual clock)
//         served <n>              -> {"reply":"served"}    (the bound of --served; needs --served)
//         status                  -> {"reply":"status","peers":N,"inbound":M,"rss_kib":R,"hwm_kib":H}
//         drop                    -> {"reply":"drop"}      (drops the mesh handle)
//       End of input ends the process with status 0. SIGPIPE keeps its default action on purpose.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/net/devnet.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace {

using namespace pelun_pos;
using pelun::Bytes;

[[noreturn]] void usage(const std::string& why) {
    pelun::write_line(2, "mesh-harness: " + why);
    std::exit(2);
}

std::optional<std::string> opt(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return std::nullopt;
}

std::uint64_t num(const std::vector<std::string>& args, const std::string& name, std::uint64_t dflt) {
    auto v = opt(args, name);
    return v ? std::stoull(*v) : dflt;
}

void emit(const std::string& line) { pelun::write_line(1, line); }

std::string hash_hex(pelun::ByteView b) { return pelun::to_hex(pelun_crypto::sha3_256(b)); }

// The frames of dir's blocks.log that end within `bound` bytes become the known ones.
void know_within(store::KnownFrames& known, const std::string& dir, std::uint64_t bound) {
    Bytes log;
    if (auto b = env::read_file(env::posix_env(), env::join(dir, "blocks.log"))) log = std::move(*b);
    std::vector<store::KnownFrames::Frame> frames;
    std::uint64_t at = 0;
    while (log.size() - at >= 4) {
        const std::uint64_t end = at + 4 + pelun::le32(log.data() + at);
        if (end > log.size() || end > bound || end - at - 4 < 304) break;
        frames.push_back({at, store::block_id_of(pelun::ByteView(log.data() + at + 4, end - at - 4))});
        at = end;
    }
    known.cut(0);
    known.refill(frames, at);
}

// A proposer-less envelope of the given slot with a signature field of sig_bytes bytes.
Bytes envelope_bytes(std::uint64_t slot, std::size_t sig_bytes) {
    pelun_pos_committee::header::BlockEnvelope e;
    e.header.slot = slot;
    e.header.version = 0x7E3A0005;
    e.signature.assign(sig_bytes, 0);
    for (std::size_t i = 0; i < sig_bytes; ++i) e.signature[i] = static_cast<std::uint8_t>(slot * 31 + i * 7);
    return codec::encode_envelope(e);
}

int make_log(const std::vector<std::string>& args) {
    auto dir = opt(args, "--dir");
    if (!dir) usage("make-log needs --dir");
    const std::uint64_t count = num(args, "--count", 0);
    const std::uint64_t first = num(args, "--first-slot", 1);
    const std::uint64_t step = num(args, "--slot-step", 1);
    const std::uint64_t sig = num(args, "--sig-bytes", 64);
    if (auto c = env::posix_env().create_dirs(*dir); !c) usage(c.error().message);
    auto lock = store::DirLock::acquire(*dir);
    if (!lock) usage(lock.error().message);
    auto st = store::Store::open(*dir, std::move(lock).value());
    if (!st) usage(st.error().message);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (auto a = st->append_encoded(envelope_bytes(first + i * step, sig)); !a) usage(a.error().message);
    }
    return 0;
}

std::uint64_t status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(want, 0) == 0) return std::strtoull(line.c_str() + want.size(), nullptr, 10);
    return 0;
}

std::string event_line(const net::NetEvent& ev) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, net::NetEvent::Block>) {
                Bytes b = codec::encode_envelope(e.envelope);
                return fmt::format(R"({{"event":"block","slot":{},"len":{},"sha3":"{}"}})", e.envelope.header.slot,
                                   b.size(), hash_hex(b));
            } else if constexpr (std::is_same_v<T, net::NetEvent::Attestation>) {
                Bytes b;
                codec::encode_attestation(b, e.attestation);
                return fmt::format(R"({{"event":"attestation","len":{},"sha3":"{}"}})", b.size(), hash_hex(b));
            } else {
                Bytes b = e.tx.canonical_bytes();
                return fmt::format(R"({{"event":"transaction","len":{},"sha3":"{}"}})", b.size(), hash_hex(b));
            }
        },
        ev.v);
}

int serve(const std::vector<std::string>& args) {
    auto dir = opt(args, "--dir");
    if (!dir) usage("serve needs --dir");
    std::vector<std::string> peers;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--peer") peers.push_back(args[i + 1]);
    bool manual_clock = false;
    for (const auto& a : args) manual_clock = manual_clock || a == "--manual-clock";

    auto listener = net::listen_tcp(opt(args, "--listen").value_or("127.0.0.1"),
                                    static_cast<std::uint16_t>(num(args, "--port", 0)));
    if (!listener) usage("listen: " + listener.error().message);
    const std::uint16_t port = net::local_port(listener->get());

    // The manual clock stands still until told to move.
    auto offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto base = std::chrono::steady_clock::now();
    net::MonotonicClock clock = net::steady_now;
    if (manual_clock)
        clock = [offset_ms, base] { return base + std::chrono::milliseconds(offset_ms->load()); };

    auto head = net::make_shared_u64(num(args, "--head", 0));
    std::shared_ptr<store::KnownFrames> known;
    if (opt(args, "--served")) {
        known = std::make_shared<store::KnownFrames>();
        know_within(*known, *dir, num(args, "--served", 0));
    }
    auto budget = net::QueueBudget::create();
    auto [inbox, events] = net::unbounded<net::NetEvent>();
    net::EventSink sink = [inbox = inbox, budget](net::NetEvent ev) {
        return net::send_to_engine(inbox, *budget, std::move(ev));
    };
    std::optional<net::DevnetMesh> mesh =
        net::start_on(std::move(listener).value(), peers, *dir, known, std::move(sink), head, clock);
    const net::SharedU64 peer_count = mesh->peer_count;
    const std::shared_ptr<net::InboundList> inbound_list = mesh->inbound;
    emit(fmt::format(R"({{"event":"listening","port":{}}})", port));

    std::thread([events = std::move(events), budget]() mutable {
        for (;;) {
            auto ev = events.recv();
            if (!ev) return;
            budget->release(*ev);
            emit(event_line(*ev));
        }
    }).detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        auto sp = line.find(' ');
        const std::string cmd = line.substr(0, sp);
        const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (cmd == "broadcast") {
            auto frame = pelun::from_hex(arg);
            if (!frame) usage("broadcast: bad hex");
            if (mesh) mesh->broadcast(std::move(*frame));
        } else if (cmd == "head") {
            head->store(std::stoull(arg));
        } else if (cmd == "advance") {
            offset_ms->fetch_add(std::stoll(arg));
        } else if (cmd == "served") {
            if (!known) usage("served needs --served");
            know_within(*known, *dir, std::stoull(arg));
        } else if (cmd == "status") {
            std::size_t inbound = 0;
            {
                std::lock_guard l(inbound_list->m);
                inbound = inbound_list->peers.size();
            }
            emit(fmt::format(R"({{"reply":"status","peers":{},"inbound":{},"rss_kib":{},"hwm_kib":{}}})",
                             peer_count->load(), inbound, status_kib("VmRSS"), status_kib("VmHWM")));
            continue;
        } else if (cmd == "drop") {
            mesh.reset();
        } else if (cmd.empty()) {
            continue;
        } else {
            usage("unknown command " + cmd);
        }
        emit(fmt::format(R"({{"reply":"{}"}})", cmd));
    }
    std::fflush(stdout);
    ::_exit(0);  // the mesh's threads are detached and run until the process ends
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage("make-log | serve");
    if (args[0] == "make-log") return make_log(args);
    if (args[0] == "serve") return serve(args);
    usage("unknown mode " + args[0]);
}
