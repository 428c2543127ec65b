// The node's swarm: TCP, Noise and yamux from our libp2p layer, gossipsub with the pelun-g4
// settings and peer scoring, identify, connection limits from max_peers, the three subscriptions and
// the listeners.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/src/io.hpp"
#include "libp2p/src/gossipsub/behaviour.hpp"
#include "libp2p/src/gossipsub/g4_profile.hpp"
#include "libp2p/src/request_response.hpp"
#include "libp2p/src/swarm.hpp"
#include "pelun-pos-node/src/p2p/handle.hpp"
#include "pelun-pos-node/src/p2p/lines.hpp"

namespace pelun_pos::p2p {

namespace gs = libp2p::gossipsub;

// yamux: a connection-wide receive window of 1 GiB, 4,096 streams per connection, frames of 16 KiB.
libp2p::YamuxConfig yamux_config();

// The message id: bytes 0 to 15 of SHA3-256 of the message data, and nothing else.
gs::MessageId message_id(pelun::ByteView data);

// The pelun-g4 gossip profile with the message id above.
gs::GossipsubConfig gossipsub_config();

// The behaviours the swarm runs besides identify and the limits (which live in the swarm itself):
// gossip, then block sync ("/pelun-g4/sync/1", 30-s requests, 2,048 streams per connection).
struct G4Behaviour {
    std::shared_ptr<gs::Gossipsub> gossipsub;
    std::shared_ptr<libp2p::RequestResponse> sync;
};

struct NodeSwarm {
    std::shared_ptr<libp2p::Swarm> swarm;
    G4Behaviour behaviour;
};

// Installs peer scoring; the reason when it is refused. A seam: tests refuse it.
using ScoringInstaller = std::function<std::optional<std::string>(gs::Gossipsub&, bool behind_proxy)>;
std::optional<std::string> install_g4_scoring(gs::Gossipsub& gossip, bool behind_proxy);

struct BuildOptions {
    Lines lines = Lines::standard();
    ScoringInstaller install_scoring = install_g4_scoring;
};

// Builds, subscribes and starts listening; errors are of kind Other: "gossipsub config: {}",
// "gossipsub: {}", the swarm's own text (resolver files, connection limits), "Multiaddr is not
// supported: {}" or the operating system's text for a listener. A refused scoring only prints
// "p2p: peer scoring DISABLED ({}) — rejections carry no penalty". Runs on the io_context's thread.
pelun::Result<NodeSwarm, pelun::IoError> build_swarm(asio::io_context& io, const libp2p::Ed25519Keypair& identity,
                                                     const Config& config, const BuildOptions& options = {});

}  // namespace pelun_pos::p2p
