#include "pelun-pos-node/src/p2p/swarm.hpp"

#include <fmt/format.h>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/p2p/sync.hpp"

namespace pelun_pos::p2p {

namespace {

pelun::IoError other(std::string message) { return pelun::IoError{pelun::IoKind::Other, std::move(message)}; }

}  // namespace

libp2p::YamuxConfig yamux_config() {
    libp2p::YamuxConfig c;
    c.connection_receive_window = 1'073'741'824;
    c.max_streams = 4'096;
    c.max_frame_data = 16'384;
    return c;
}

gs::MessageId message_id(pelun::ByteView data) {
    const pelun::Hash32 h = pelun_crypto::sha3_256(data);
    return gs::MessageId(h.begin(), h.begin() + 16);
}

gs::GossipsubConfig gossipsub_config() {
    return gs::g4::config([](const libp2p::pb::Message& m) { return message_id(pelun::view(m.data())); });
}

std::optional<std::string> install_g4_scoring(gs::Gossipsub& gossip, bool behind_proxy) {
    return gossip.install_scoring(gs::g4::score_params(behind_proxy), gs::g4::score_thresholds());
}

pelun::Result<NodeSwarm, pelun::IoError> build_swarm(asio::io_context& io, const libp2p::Ed25519Keypair& identity,
                                                     const Config& config, const BuildOptions& options) {
    // 1. Gossip: configuration, behaviour with signing by the identity key, scoring.
    gs::GossipsubConfig gcfg = gossipsub_config();
    if (auto e = gs::validate(gcfg)) return pelun::Err(other("gossipsub config: " + *e));
    // No message handler: received messages wait in the behaviour's per-peer queues, and the event
    // loop takes them one at a time, one peer after another (Gossipsub::next_delivery).
    gs::GossipsubHandlers handlers;
    auto gossip = gs::Gossipsub::create(std::move(gcfg), identity, std::move(handlers));
    if (!gossip) return pelun::Err(other("gossipsub: " + gossip.error()));
    if (auto e = options.install_scoring(**gossip, config.behind_proxy))
        options.lines.err(fmt::format("p2p: peer scoring DISABLED ({}) — rejections carry no penalty", *e));

    // 2–8. Limits from max_peers, transport, identify and the swarm itself.
    auto limits = libp2p::limits_from_max_peers(config.max_peers);
    if (!limits) return pelun::Err(other(limits.error()));
    libp2p::SwarmConfig scfg;
    scfg.limits = *limits;
    scfg.yamux = yamux_config();
    scfg.protocol_version = "/pelun-g4/1.0.0";
    scfg.setup_timeout = std::chrono::seconds(10);
    scfg.idle_timeout = std::chrono::seconds(300);
    auto swarm = libp2p::Swarm::create(io, identity, std::move(scfg));
    if (!swarm) return pelun::Err(other(swarm.error()));
    (*swarm)->add_handler(*gossip);
    auto sync = (*swarm)->add_request_response(
        libp2p::RequestResponseConfig{{SYNC_PROTOCOL}, std::chrono::seconds(30), 2048}, std::make_shared<SyncCodec>());

    // 9. Subscriptions, in this order.
    for (const char* t : {gs::g4::kBlocksTopic, gs::g4::kAttestationsTopic, gs::g4::kTxsTopic}) (*gossip)->subscribe(t);

    // 10. Listeners, in order; the first refusal ends the build and drops the swarm with its
    // listeners.
    for (const auto& addr : config.listen) {
        if (auto l = (*swarm)->listen(addr); !l) {
            (*swarm)->shutdown();
            return pelun::Err(other(l.error()));
        }
    }
    return NodeSwarm{*swarm, G4Behaviour{*gossip, std::move(sync)}};
}

}  // namespace pelun_pos::p2p
