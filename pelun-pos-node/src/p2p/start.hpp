// Starting the peer-to-peer thread "pelun-p2p", and the libp2p settings built from the run options.
#pragma once
#include <optional>
#include <string>

#include "common/src/io.hpp"
#include "libp2p/src/keys.hpp"
#include "pelun-pos-node/src/engine/config.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/p2p/handle.hpp"
#include "pelun-pos-node/src/p2p/lines.hpp"
#include "pelun-pos-node/src/p2p/swarm.hpp"

namespace pelun_pos::p2p {

// The largest max_peers whose doubled total still fits in 32 bits.
inline constexpr std::uint64_t MAX_PEERS_LIMIT = 2'147'483'647;

// The libp2p settings of a node run: every --p2p-listen text, then every --p2p-peer text, parsed as
// a multiaddr (invalid input "{--p2p-listen|--p2p-peer} `{}` is not a multiaddr: {}"), then
// max_peers checked (invalid input "--max-peers {} is above 2147483647, the largest this node can
// honour"). Touches nothing on disk.
pelun::Result<Config, pelun::IoError> config_from(const engine::Config& run);

struct StartOptions {
    Lines lines = Lines::standard();
    ScoringInstaller install_scoring = install_g4_scoring;
};

// Spawns the detached thread "pelun-p2p", which builds the swarm (subscribed and listening), reports,
// and runs the event loop until the command queue closes or the forwarder is gone. Blocks until the
// report: the build error unchanged, "p2p thread died before it started" (kind Other) when the
// thread ended without one (an exception before the report included), or the operating system's
// error when no thread could be made. On success prints "p2p: node identity {peer id}" and returns
// the handle. An exception after the report stops the thread with the line "p2p: the peer-to-peer
// thread stopped: {what}" on standard error and the handle's peer count at 0.
pelun::Result<Handle, pelun::IoError> start(Config config, libp2p::Ed25519Keypair identity,
                                            net::Sender<net::NetEvent> events, net::HeadSlot head_slot,
                                            StartOptions options = {});

}  // namespace pelun_pos::p2p
