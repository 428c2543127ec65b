// p2p-gossip-tool: a node of the pelun-g4 gossip network driven from the command line, for tests
// against other gossipsub implementations.
//
//   p2p-gossip-tool [--listen MA]... [--dial MA]... [--seed HEX32] [--manual] [--topic T]...
//
// Subscribes to the given topics (default: the three pelun-g4 topics) with the pelun-g4 settings,
// score table and message id (first 16 bytes of SHA3-256 of the data). Prints one line per event:
//   peer-id <id> | listening <ma> | connected <peer> <dialer|listener> | closed <peer>
//   message <id-hex> <source> <author> <seqno> <topic> <data-hex>
//   published <outcome> <id-hex> | reported <id-hex> <held 0|1> | score <peer> <value>
//   mesh <topic> <peers,...> | heap <bytes> | queued <bytes> <forwarded> <own> <dropped-bytes>
// Without --manual every message is accepted at once; with it, commands decide. Commands, one per line:
//   publish <topic> <hex> | publish-fill <topic> <n> (n bytes of a fixed pattern, for large messages)
//   report <id-hex> <source> accept|ignore|reject | score <peer> | mesh <topic> | dial <ma>
//   heap (bytes the allocator has handed out and not had back)
//   queued (bytes in the gossip send queues of all peers, and the messages and bytes they dropped) | quit
#include <malloc.h>
#include <signal.h>
#include <sodium.h>

#include <cstdio>

#include "libp2p/src/gossipsub/behaviour.hpp"
#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/swarm.hpp"
#include "libp2p/tools/tool_support.hpp"
#include "pelun-crypto/src/keccak.hpp"

using namespace libp2p;
using libp2p::tools::out;
namespace gs = libp2p::gossipsub;

namespace {

pelun::Bytes sha3_message_id(const pb::Message& m) {
    pelun::Hash32 h = pelun_crypto::sha3_256(pelun::view(m.data()));
    return pelun::Bytes(h.begin(), h.begin() + 16);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) return 1;
    tools::CommonOptions opts;
    std::vector<std::string> topics;
    bool manual = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--manual") {
            manual = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "p2p-gossip-tool: missing value for " << a << "\n";
            return 2;
        }
        std::string v = argv[++i];
        if (auto t = tools::take_common_option("p2p-gossip-tool", a, v, opts); t != tools::OptionResult::NotCommon) {
            if (t == tools::OptionResult::Bad) return 2;
        } else if (a == "--topic") {
            topics.push_back(v);
        } else {
            std::cerr << "p2p-gossip-tool: unknown option " << a << "\n";
            return 2;
        }
    }
    if (topics.empty()) topics = {gs::g4::kBlocksTopic, gs::g4::kAttestationsTopic, gs::g4::kTxsTopic};
    Ed25519Keypair identity = opts.key ? *opts.key : Ed25519Keypair::generate();

    asio::io_context io;
    SwarmConfig cfg;
    cfg.protocol_version = "/pelun-g4/1.0.0";
    auto sw = Swarm::create(io, identity, cfg);
    if (!sw) {
        std::cerr << "p2p-gossip-tool: " << sw.error() << "\n";
        return 1;
    }
    auto swarm = *sw;

    std::shared_ptr<gs::Gossipsub> gossip;
    gs::GossipsubHandlers handlers;
    handlers.on_message = [&](const gs::Delivery& d) {
        out("message " + pelun::to_hex(d.message_id) + " " + d.propagation_source.to_base58() + " " +
            d.author.to_base58() + " " + std::to_string(d.seqno) + " " + d.topic + " " + pelun::to_hex(d.data));
        if (!manual) gossip->report_validation(d.message_id, d.propagation_source, gs::ValidationResult::Accept);
    };
    gossip = std::make_shared<gs::Gossipsub>(gs::g4::config(sha3_message_id), identity, handlers);
    if (auto e = gossip->install_scoring(gs::g4::score_params(false), gs::g4::score_thresholds()))
        std::cerr << "p2p-gossip-tool: peer scoring DISABLED (" << *e << ")\n";
    swarm->add_handler(gossip);
    for (const auto& t : topics) gossip->subscribe(t);

    if (!tools::start("p2p-gossip-tool", *swarm, opts)) return 1;

    bool quit = false;
    asio::co_spawn(io, [&]() -> Task<void> {
        while (!quit) {
            SwarmEvent e = co_await swarm->next_event();
            if (auto* l = std::get_if<NewListenAddr>(&e)) {
                out("listening " + l->address.to_string());
            } else if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
                const auto& ep = c->endpoint;
                gossip->note_endpoint(c->peer, ep.dialer, ep.dialer ? ep.address : ep.send_back);
                out("connected " + c->peer.to_base58() + (ep.dialer ? " dialer" : " listener"));
            } else if (auto* cl = std::get_if<ConnectionClosed>(&e)) {
                if (cl->num_established == 0) out("closed " + cl->peer.to_base58());
            } else if (auto* oe = std::get_if<OutgoingConnectionError>(&e)) {
                out("dial-error " + (oe->peer ? oe->peer->to_base58() : "-") + " " + oe->error);
            }
        }
    }, asio::detached);

    std::uint8_t first = 0;  // where publish-fill's pattern starts: each call a different message
    tools::read_commands(io, swarm, quit, [&](const std::string& cmd, std::istringstream& ls) {
        std::string a, b, c;
        ls >> a >> b >> c;
        if (cmd == "publish") {
            auto data = pelun::from_hex(b);
            if (!data) return;
            gs::MessageId id;
            gs::PublishOutcome o = gossip->publish(a, *data, &id);
            out(std::string("published ") + gs::to_string(o) + " " + pelun::to_hex(id));
        } else if (cmd == "publish-fill") {
            std::size_t n = 0;
            try {
                n = std::stoul(b);
            } catch (const std::exception&) {
                return;
            }
            pelun::Bytes data(n);
            for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(first + i * 131 + (i >> 16));
            ++first;
            gs::MessageId id;
            gs::PublishOutcome o = gossip->publish(a, std::move(data), &id);
            out(std::string("published ") + gs::to_string(o) + " " + pelun::to_hex(id));
        } else if (cmd == "report") {
            auto id = pelun::from_hex(a);
            auto src = PeerId::from_base58(b);
            if (!id || !src) return;
            gs::ValidationResult r = c == "accept" ? gs::ValidationResult::Accept
                                     : c == "reject" ? gs::ValidationResult::Reject
                                                     : gs::ValidationResult::Ignore;
            bool held = gossip->report_validation(*id, *src, r);
            out("reported " + a + (held ? " 1" : " 0"));
        } else if (cmd == "score") {
            auto p = PeerId::from_base58(a);
            if (p) out("score " + a + " " + std::to_string(gossip->router().score(*p)));
        } else if (cmd == "mesh") {
            std::string peers;
            for (const auto& p : gossip->router().mesh_peers(a)) peers += (peers.empty() ? "" : ",") + p.to_base58();
            out("mesh " + a + " " + (peers.empty() ? "-" : peers));
        } else if (cmd == "dial") {
            tools::dial_command(*swarm, a);
        } else if (cmd == "heap") {
            const struct mallinfo2 m = mallinfo2();
            out("heap " + std::to_string(m.uordblks + m.hblkhd));
        } else if (cmd == "queued") {
            const auto& d = gossip->drops();
            out("queued " + std::to_string(gossip->queued_bytes()) + " " + std::to_string(d.forwarded) + " " +
                std::to_string(d.own) + " " + std::to_string(d.bytes));
        }
    });
    io.run();
    return 0;
}
