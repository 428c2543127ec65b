// Starting the transports a node runs: the development mesh, the libp2p swarm, or both, and the
// facade the engine keeps. Runs once, on the main thread, before the block log is replayed.
#pragma once
#include <string>

#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-node/src/engine/config.hpp"
#include "pelun-pos-node/src/engine/engine.hpp"
#include "pelun-pos-node/src/net/budget.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/engine/net.hpp"
#include "pelun-pos-node/src/net/mesh.hpp"
#include "pelun-pos-node/src/p2p/handle.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::engine {

// Binds the mesh listener on (listen_addr, listen_port) and starts the mesh's threads, delivering
// into the inbox under the budget and answering get-blocks with the frames `known` holds good. The
// bind error when no resolved address binds.
pelun::Result<net::DevnetMesh, pelun::IoError> start_devnet(const Config& config, net::Sender<EngineEvent> inbox,
                                                           net::HeadSlot head_slot,
                                                           std::shared_ptr<net::QueueBudget> budget,
                                                           std::shared_ptr<store::KnownFrames> known);

// Builds the libp2p settings (every swarm address parsed, listen first, then peers; --max-peers
// checked), creates the data directory, loads or creates the node's libp2p identity and starts the
// peer-to-peer thread, which serves block sync with the frames `known` holds good.
pelun::Result<p2p::Handle, pelun::IoError> start_libp2p(const Config& config, net::Sender<net::NetEvent> events,
                                                       net::HeadSlot head_slot,
                                                       std::shared_ptr<store::KnownFrames> known);

// The transports `config.transport` names (dual: the mesh first; a failed swarm start drops the
// mesh), and the detail of the "transport: {} bound — {}" line. Both serve the frames of the block
// log that `known` (the store's record) holds good.
struct StartedTransports {
    Net net;
    std::string bound_line;
};
pelun::Result<StartedTransports, pelun::IoError> start_transports(const Config& config,
                                                                  const net::Sender<EngineEvent>& inbox,
                                                                  const net::Sender<net::NetEvent>& events,
                                                                  const net::HeadSlot& head_slot,
                                                                  const std::shared_ptr<net::QueueBudget>& budget,
                                                                  const std::shared_ptr<store::KnownFrames>& known);

}  // namespace pelun_pos::engine
