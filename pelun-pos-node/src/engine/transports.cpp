/*
 * Starts the transports that config.transport selects and wraps them in the engine's Net facade,
 * together with a line naming what bound. Both transports get the same head slot and known frames.
 * The mesh is handed the inbox and the queue budget, and the swarm is handed the events sender. A
 * failure comes back as the first IoError met, and nothing further is started after it.
 */
#include "pelun-pos-node/src/engine/transports.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "libp2p/src/identity_file.hpp"
#include "pelun-pos-node/src/net/devnet.hpp"
#include "pelun-pos-node/src/p2p/start.hpp"

namespace pelun_pos::engine {

namespace {

// Renders the libp2p listen addresses for the bound line; for example {a, b} gives "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += ", ";
        out += parts[i];
    }
    return out;
}

}  // namespace

pelun::Result<net::DevnetMesh, pelun::IoError> start_devnet(const Config& config, net::Sender<EngineEvent> inbox,
                                                           net::HeadSlot head_slot,
                                                           std::shared_ptr<net::QueueBudget> budget,
                                                           std::shared_ptr<store::KnownFrames> known) {
    // The data directory goes to the mesh as a string, and the by-value handles are moved on
    // because this function already owns its copies.
    return net::start(config.listen_addr, config.listen_port, config.peers, config.data_dir.string(),
                      std::move(known), std::move(inbox), std::move(head_slot), std::move(budget));
}

pelun::Result<p2p::Handle, pelun::IoError> start_libp2p(const Config& config, net::Sender<net::NetEvent> events,
                                                       net::HeadSlot head_slot,
                                                       std::shared_ptr<store::KnownFrames> known) {
    auto p2p_config = p2p::config_from(config);
    // A failed settings build is returned unchanged, before any directory or identity work.
    if (!p2p_config) return pelun::Err(p2p_config.error());
    // Set after config_from, so the store's record replaces whatever known_frames the built
    // settings held.
    p2p_config->known_frames = std::move(known);

    std::error_code ec;
    // The error_code overload does not throw, and a directory that already exists is not an error;
    // this must succeed before the identity file is read from it.
    std::filesystem::create_directories(config.data_dir, ec);
    // The filesystem error value becomes an IoError tagged with the directory path.
    if (ec) return pelun::Err(pelun::IoError::from_errno(ec.value(), config.data_dir.string()));

    auto identity = libp2p::load_or_create_identity(config.data_dir.string());
    if (!identity) return pelun::Err(identity.error());
    // An identity warning goes to stderr prefixed "p2p: ", and the start still continues.
    if (identity->warning) pelun::write_line(2, "p2p: " + *identity->warning);
    return p2p::start(std::move(p2p_config).value(), std::move(identity->key), std::move(events),
                      std::move(head_slot));
}

pelun::Result<StartedTransports, pelun::IoError> start_transports(const Config& config,
                                                                  const net::Sender<EngineEvent>& inbox,
                                                                  const net::Sender<net::NetEvent>& events,
                                                                  const net::HeadSlot& head_slot,
                                                                  const std::shared_ptr<net::QueueBudget>& budget,
                                                                  const std::shared_ptr<store::KnownFrames>& known) {
    // Both strings are built whatever the transport; only the dual case uses both.
    const std::string mesh = fmt::format("devnet mesh on {}:{}", config.listen_addr, config.listen_port);
    const std::string swarm = "libp2p swarm on " + joined(config.p2p_listen);
    // Any transport value other than libp2p or dual falls to the devnet default.
    switch (config.transport) {
        case TRANSPORT_LIBP2P: {
            auto handle = start_libp2p(config, events, head_slot, known);
            if (!handle) return pelun::Err(handle.error());
            return StartedTransports{Net{Net::Libp2p{std::move(handle).value()}},
                                     "transport: libp2p bound — " + swarm};
        }
        case TRANSPORT_DUAL: {
            // The mesh starts first, so a mesh bind failure returns before the swarm is touched.
            auto mesh_handle = start_devnet(config, inbox, head_slot, budget, known);
            if (!mesh_handle) return pelun::Err(mesh_handle.error());
            auto handle = start_libp2p(config, events, head_slot, known);
            if (!handle) return pelun::Err(handle.error());  // the mesh handle goes with this scope
            return StartedTransports{
                Net{Net::Dual{std::move(mesh_handle).value(), std::move(handle).value()}},
                "transport: dual bound — " + mesh + " AND " + swarm};
        }
        default: {
            auto mesh_handle = start_devnet(config, inbox, head_slot, budget, known);
            if (!mesh_handle) return pelun::Err(mesh_handle.error());
            return StartedTransports{Net{Net::Devnet{std::move(mesh_handle).value()}},
                                     "transport: devnet bound — " + mesh};
        }
    }
}

}  // namespace pelun_pos::engine
