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

#include <cstdio>

#include "libp2p/src/swarm.hpp"
#include "libp2p/tools/tool_support.hpp"

using namespace libp2p;
using libp2p::tools::out;
using pelun::Bytes;

namespace {

// The hash protocol's ID, used both by HashHandler to claim inbound streams and by the "hash"
// command to open outbound ones, so the two sides of a test speak the same protocol.
constexpr char kHashProtocol[] = "/pelun-test/hash/1";

// Joins with commas and no trailing separator, e.g. {"a","b"} gives "a,b" and an empty list gives
// "", so the "identify" line keeps one word per field.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// Hex SHA-256 of the bytes the "hash" command sent, printed next to the peer's reply so the two
// can be compared.
std::string hex_sha256(pelun::ByteView b) {
    std::uint8_t h[32];
    crypto_hash_sha256(h, b.data(), b.size());
    return pelun::to_hex(pelun::ByteView(h, 32));
}

// Serves the hash protocol. attach must run before any inbound stream arrives, because
// on_inbound_stream takes its executor from `host`.
struct HashHandler : ProtocolHandler {
    Host* host = nullptr;
    std::vector<std::string> protocols() const override { return {kHashProtocol}; }
    void attach(Host& h) override { host = &h; }
    void on_inbound_stream(StreamPtr s) override {
        // The stream handle is captured by value because the coroutine keeps running after
        // on_inbound_stream returns.
        asio::co_spawn(host->executor(), [s]() -> Task<void> {
            // Reads the whole request until the peer closes its write side, passing 64 << 20
            // (67,108,864) as the read limit.
            auto all = co_await s->read_to_end(64 << 20);
            if (!all) {
                // On a failed read the stream is reset and no digest is sent.
                s->reset();
                co_return;
            }
            std::uint8_t h[32];
            // The reply is the 32-byte digest; closing the write side afterwards is what lets the
            // dialer's read_to_end finish. Write and close results are discarded.
            crypto_hash_sha256(h, all->data(), all->size());
            (void)co_await s->write(pelun::ByteView(h, 32));
            (void)co_await s->close_write();
        }, asio::detached);
    }
};

// Short word for the "failure" line; "?" covers values outside the listed enumerators.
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
    tools::CommonOptions opts;
    SwarmConfig cfg;
    cfg.protocol_version = "/pelun-g4/1.0.0";
    std::string echo = "/pelun-test/echo/1";
    // Every option here takes a value, so an option in last place with nothing after it exits with
    // status 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "p2p-tool: missing value for " << a << "\n";
            return 2;
        }
        std::string v = argv[++i];
        if (auto t = tools::take_common_option("p2p-tool", a, v, opts); t != tools::OptionResult::NotCommon) {
            if (t == tools::OptionResult::Bad) return 2;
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
    // Without --seed each run gets a fresh random identity, so the printed peer-id changes between
    // runs.
    auto sw = Swarm::create(io, opts.key ? *opts.key : Ed25519Keypair::generate(), cfg);
    if (!sw) {
        std::cerr << "p2p-tool: " << sw.error() << "\n";
        return 1;
    }
    auto swarm = *sw;
    RequestResponseConfig rc;
    rc.protocols = {echo};
    // Request-response on the single echo protocol; `rr` is used later to answer inbound requests
    // and to send "request" commands.
    auto rr = swarm->add_request_response(rc, std::make_shared<ReadToEndCodec>());
    swarm->add_handler(std::make_shared<HashHandler>());
    if (!tools::start("p2p-tool", *swarm, opts)) return 1;

    // Set by read_commands on "quit" or end of input; the event loop checks it only after the next
    // event arrives.
    bool quit = false;
    // Events.
    asio::co_spawn(io, [&]() -> Task<void> {
        while (!quit) {
            SwarmEvent e = co_await swarm->next_event();
            // Event types that match no branch below are dropped without output.
            std::visit([&](auto& ev) {
                using T = std::decay_t<decltype(ev)>;
                if constexpr (std::is_same_v<T, NewListenAddr>) {
                    out("listening " + ev.address.to_string());
                } else if constexpr (std::is_same_v<T, ConnectionEstablished>) {
                    out("connected " + ev.peer.to_base58() + (ev.endpoint.dialer ? " dialer " : " listener ") +
                        std::to_string(ev.num_established));
                } else if constexpr (std::is_same_v<T, ConnectionClosed>) {
                    // A close with no cause is printed as "clean".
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
                    // Echo: the request bytes are sent back unchanged as the response.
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
    tools::read_commands(io, swarm, quit, [&](const std::string& cmd, std::istringstream& ls) {
        // Missing words leave `a` or `b` empty, which then fail to parse as a peer or hex and the
        // command does nothing.
        std::string a, b;
        ls >> a >> b;
        if (cmd == "dial") {
            tools::dial_command(*swarm, a);
        } else if (cmd == "request") {
            auto p = PeerId::from_base58(a);
            auto d = pelun::from_hex(b);
            if (p && d) rr->send_request(*p, *d);
        } else if (cmd == "hash") {
            auto p = PeerId::from_base58(a);
            if (!p) return;
            // The second word is a byte count, e.g. "hash <peer> 1000" sends 1000 random bytes.
            Bytes data(std::stoul(b));
            randombytes_buf(data.data(), data.size());
            // swarm, the peer and the data are captured by value because this command callback
            // returns before the stream work ends.
            asio::co_spawn(io, [swarm, peer = *p, data = std::move(data)]() -> Task<void> {
                std::vector<std::string> ps{kHashProtocol};
                auto s = co_await swarm->open_stream(peer, ps);
                if (!s) {
                    out("hash-error " + describe(s.error()));
                    co_return;
                }
                auto w = co_await (*s)->write(data);
                // The write side is closed only after a successful write, and either failure gives
                // one "hash-error" line.
                if (w) w = co_await (*s)->close_write();
                if (!w) {
                    out("hash-error " + describe(w.error()));
                    co_return;
                }
                // The reply is a 32-byte digest, so 64 is passed as the limit for this read.
                auto r = co_await (*s)->read_to_end(64);
                if (!r) {
                    out("hash-error " + describe(r.error()));
                    co_return;
                }
                // The local hash of the sent bytes comes first, then the peer's reply; they match
                // when the peer hashed exactly what was sent.
                out("hash " + hex_sha256(data) + " " + pelun::to_hex(*r));
            }, asio::detached);
        }
    });
    // Runs until read_commands stops `io` on "quit" or end of input.
    io.run();
    return 0;
}
