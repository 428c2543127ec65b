// The options of `run`: the transport plan, the refusals that make no sense for it, and the
// engine configuration. Reading is pure (arguments in, plan and configuration or a failure out)
// so every option rule is testable without starting a node.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/src/result.hpp"
#include "pelun-pos-node/src/engine/config.hpp"

namespace pelun_pos {

// Which stacks run, on which addresses. Built by `run`, never seen by the engine.
struct TransportPlan {
    std::uint8_t transport = engine::TRANSPORT_DEVNET;  // engine::TRANSPORT_*
    bool defaulted = false;                             // no --transport was given
    std::uint16_t listen_port = 0;                      // development-mesh port (0 under libp2p)
    std::vector<std::string> p2p_listen;                // swarm addresses (empty under devnet)
    std::string listen_addr;                            // development-mesh listen address
    std::string summary;                                // printed after "transport: "
    std::vector<std::string> warnings;                  // printed after "transport: WARNING "
};

// A refusal of `run`: the whole standard-error line (without its newline) and the exit status.
struct RunRefusal {
    int status = 2;
    std::string line;
};

// The name of a transport kind in messages: "devnet", "libp2p" or "dual".
std::string_view transport_name(std::uint8_t transport);

// --data-dir and --genesis, both with a value, or the refusal.
pelun::Result<pelun::Unit, RunRefusal> check_required(std::span<const std::string> args);

// The transport kind, the cross-stack refusal, the devnet-only warnings, the mesh port, the swarm
// addresses, the mesh listen address and the summary text.
pelun::Result<TransportPlan, RunRefusal> plan_transport(std::span<const std::string> args);

// The rest of the options (stop slot, checkpoint inputs, ports, peers, limits, binds) and the
// plan's own values, as the engine configuration. Only the two port options can fail here.
pelun::Result<engine::Config, RunRefusal> read_config(std::span<const std::string> args,
                                                      const TransportPlan& plan);

// The list rule: cut at every ",", empty pieces dropped, the others kept in order and unchanged.
std::vector<std::string> split_list(std::string_view value);

}  // namespace pelun_pos
