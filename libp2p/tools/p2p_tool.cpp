// p2p-tool: drives our libp2p stack from the command line for tests against other implementations.
//
//   p2p-tool [--listen MA]... [--dial MA]... [--seed HEX32] [--protocol-version V] [--echo PROTO]
//
// Prints one line per event on standard output ("peer-id", "listening", "connected", "closed",
// "identify", "dial-error", "incoming-error", "response", "failure", "hash"), answers requests on
// the echo protocol with their own bytes, answers the hash protocol ("/pelun-test/hash/1": read to
// end, reply with SHA-256) and takes commands on standard input, one per line:
//   request <peer> <hex>      a request on the echo protocol
//   hash <peer> <bytes>       sends that many random bytes on the hash protocol, prints both hashes
//   dial <multiaddr>
//   quit
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "libp2p/src/swarm.hpp"

using namespace libp2p;
using pelun::Bytes;

namespace {

constexpr char kHashProtocol[] = "/pelun-test/hash/1";

void out(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(1, l.data(), l.size());
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

std::string hex_sha256(pelun::ByteView b) {
    std::uint8_t h[32];
    crypto_hash_sha256(h, b.data(), b.size());
    return pelun::to_hex(pelun::ByteView(h, 32));
}

struct HashHandler : ProtocolHandler {
    Host* host = nullptr;
    std::vector<std::string> protocols() const override { return {kHashProtocol}; }
    void attach(Host& h) override { host = &h; }
    void on_inbound_stream(StreamPtr s) override {
        asio::co_spawn(host->executor(), [s]() -> Task<void> {
            auto all = co_await s->read_to_end(64 << 20);
            if (!all) {
                s->reset();
                co_return;
            }
            std::uint8_t h[32];
            crypto_hash_sha256(h, all->data(), all->size());
            (void)co_await s->write(pelun::ByteView(h, 32));
            (void)co_await s->close_write();
        }, asio::detached);
    }
};

std::string kind_name(OutboundFailureKind k) {
    switch (k) {
        case OutboundFailureKind::DialFailure: return "dial";
        case OutboundFailureKind::Timeout: return "timeout";
        case OutboundFailureKind::ConnectionClosed: return "connection-closed";
        case OutboundFailureKind::UnsupportedProtocols: return "unsupported";
        case OutboundFailureKind::Io: return "io";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) return 1;
    std::vector<Multiaddr> listen, dial;
    SwarmConfig cfg;
    cfg.protocol_version = "/pelun-g4/1.0.0";
    std::string echo = "/pelun-test/echo/1";
    std::optional<Ed25519Keypair> key;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "p2p-tool: missing value for " << a << "\n";
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--listen" || a == "--dial") {
            auto m = Multiaddr::parse(v);
            if (!m) {
                std::cerr << "p2p-tool: `" << v << "` is not a multiaddr: " << m.error() << "\n";
                return 2;
            }
            (a == "--listen" ? listen : dial).push_back(*m);
        } else if (a == "--seed") {
            auto b = pelun::from_hex(v);
            if (!b || b->size() != 32) return 2;
            key = Ed25519Keypair::from_seed(*b);
        } else if (a == "--protocol-version") {
            cfg.protocol_version = v;
        } else if (a == "--echo") {
            echo = v;
        } else {
            std::cerr << "p2p-tool: unknown option " << a << "\n";
            return 2;
        }
    }
    asio::io_context io;
    auto sw = Swarm::create(io, key ? *key : Ed25519Keypair::generate(), cfg);
    if (!sw) {
        std::cerr << "p2p-tool: " << sw.error() << "\n";
        return 1;
    }
    auto swarm = *sw;
    RequestResponseConfig rc;
    rc.protocols = {echo};
    auto rr = swarm->add_request_response(rc, std::make_shared<ReadToEndCodec>());
    swarm->add_handler(std::make_shared<HashHandler>());
    out("peer-id " + swarm->local_peer_id().to_base58());
    for (const auto& l : listen) {
        auto r = swarm->listen(l);
        if (!r) {
            std::cerr << "p2p-tool: " << r.error() << "\n";
            return 1;
        }
    }
    for (const auto& d : dial)
        if (auto r = swarm->dial(d); !r) out("dial-error - " + r.error());

    bool quit = false;
    // Events.
    asio::co_spawn(io, [&]() -> Task<void> {
        while (!quit) {
            SwarmEvent e = co_await swarm->next_event();
            std::visit([&](auto& ev) {
                using T = std::decay_t<decltype(ev)>;
                if constexpr (std::is_same_v<T, NewListenAddr>) {
                    out("listening " + ev.address.to_string());
                } else if constexpr (std::is_same_v<T, ConnectionEstablished>) {
                    out("connected " + ev.peer.to_base58() + (ev.endpoint.dialer ? " dialer " : " listener ") +
                        std::to_string(ev.num_established));
                } else if constexpr (std::is_same_v<T, ConnectionClosed>) {
                    out("closed " + ev.peer.to_base58() + " " + std::to_string(ev.num_established) + " " +
                        (ev.cause ? *ev.cause : "clean"));
                } else if constexpr (std::is_same_v<T, OutgoingConnectionError>) {
                    out("dial-error " + (ev.peer ? ev.peer->to_base58() : "-") + " " + ev.error);
                } else if constexpr (std::is_same_v<T, IncomingConnectionError>) {
                    out("incoming-error " + ev.error);
                } else if constexpr (std::is_same_v<T, IdentifyReceived>) {
                    out("identify " + ev.peer.to_base58() + " " + ev.info.protocol_version + " " + join(ev.info.protocols) +
                        " " + ev.info.agent_version);
                } else if constexpr (std::is_same_v<T, IdentifyError>) {
                    out("identify-error " + ev.peer.to_base58() + " " + ev.error);
                } else if constexpr (std::is_same_v<T, InboundRequest>) {
                    out("request-in " + ev.peer.to_base58() + " " + pelun::to_hex(ev.request));
                    rr->send_response(ev.channel, ev.request);
                } else if constexpr (std::is_same_v<T, ResponseReceived>) {
                    out("response " + ev.peer.to_base58() + " " + pelun::to_hex(ev.response));
                } else if constexpr (std::is_same_v<T, OutboundFailure>) {
                    out("failure " + ev.peer.to_base58() + " " + kind_name(ev.kind) + " " + describe(ev));
                }
            }, e);
        }
    }, asio::detached);
    // Commands.
    asio::posix::stream_descriptor in(io, ::dup(0));
    asio::co_spawn(io, [&]() -> Task<void> {
        std::string buf;
        for (;;) {
            asio::error_code ec;
            std::size_t n = co_await asio::async_read_until(in, asio::dynamic_buffer(buf), '\n',
                                                            asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            std::string line = buf.substr(0, n - 1);
            buf.erase(0, n);
            std::istringstream ls(line);
            std::string cmd, a, b;
            ls >> cmd >> a >> b;
            if (cmd == "quit") break;
            if (cmd == "dial") {
                auto m = Multiaddr::parse(a);
                if (!m) out("dial-error - " + m.error());
                else if (auto r = swarm->dial(*m); !r) out("dial-error - " + r.error());
            } else if (cmd == "request") {
                auto p = PeerId::from_base58(a);
                auto d = pelun::from_hex(b);
                if (p && d) rr->send_request(*p, *d);
            } else if (cmd == "hash") {
                auto p = PeerId::from_base58(a);
                if (!p) continue;
                Bytes data(std::stoul(b));
                randombytes_buf(data.data(), data.size());
                asio::co_spawn(io, [swarm, peer = *p, data = std::move(data)]() -> Task<void> {
                    std::vector<std::string> ps{kHashProtocol};
                    auto s = co_await swarm->open_stream(peer, ps);
                    if (!s) {
                        out("hash-error " + describe(s.error()));
                        co_return;
                    }
                    auto w = co_await (*s)->write(data);
                    if (w) w = co_await (*s)->close_write();
                    if (!w) {
                        out("hash-error " + describe(w.error()));
                        co_return;
                    }
                    auto r = co_await (*s)->read_to_end(64);
                    if (!r) {
                        out("hash-error " + describe(r.error()));
                        co_return;
                    }
                    out("hash " + hex_sha256(data) + " " + pelun::to_hex(*r));
                }, asio::detached);
            }
        }
        quit = true;
        swarm->shutdown();
        io.stop();
    }, asio::detached);
    io.run();
    return 0;
}
