// The node's configuration, filled by the command line and read-only in the engine.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pelun-pos-node/src/chain/ws_boot.hpp"

namespace pelun_pos::engine {

inline constexpr std::uint8_t TRANSPORT_DEVNET = 0;
inline constexpr std::uint8_t TRANSPORT_LIBP2P = 1;
inline constexpr std::uint8_t TRANSPORT_DUAL = 2;

struct Config {
    std::filesystem::path data_dir;
    std::filesystem::path genesis;              // the genesis manifest file
    std::string listen_addr;                    // development-mesh listen IP
    std::vector<std::string> peers;             // development-mesh peers (host:port)
    std::vector<std::string> p2p_listen;        // libp2p listen multiaddresses
    std::vector<std::string> p2p_peers;         // libp2p peer multiaddresses
    ws_boot::WsConfig ws;                       // weak-subjectivity inputs
    std::optional<std::filesystem::path> carryover;  // carryover snapshot file
    std::string rpc_bind;
    std::string metrics_bind;
    std::optional<std::uint64_t> stop_at_slot;  // wall slot at which the loop stops
    std::uint64_t max_peers = 64;               // libp2p connection limit
    std::optional<std::uint16_t> rpc_port;      // none: no RPC server
    std::optional<std::uint16_t> metrics_port;  // none: no metrics server
    std::uint16_t listen_port = 0;              // development-mesh listen port
    bool behind_proxy = false;
    std::uint8_t transport = TRANSPORT_DEVNET;  // TRANSPORT_*
};

}  // namespace pelun_pos::engine
