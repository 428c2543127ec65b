// Net: the engine's outbound view of the network, over the development mesh, the libp2p side, or
// both. Used on the engine's thread only; nothing here waits.
#pragma once
#include <cstdint>
#include <optional>
#include <variant>

#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/net/mesh.hpp"
#include "pelun-pos-node/src/p2p/handle.hpp"

namespace pelun_pos::engine {

using pelun::Bytes;

// Peers of each transport; a count is present only for a transport that runs.
struct PeerCounts {
    std::optional<std::uint64_t> devnet;
    std::optional<std::uint64_t> libp2p;
    bool operator==(const PeerCounts&) const = default;
};

struct Net {
    struct Devnet {
        net::DevnetMesh mesh;
    };
    struct Libp2p {
        p2p::Handle handle;
    };
    struct Dual {
        net::DevnetMesh mesh;
        p2p::Handle handle;
    };
    std::variant<Devnet, Libp2p, Dual> v;

    // Sends the frame on every running transport (dual: a copy to the mesh first). The kind byte is
    // never looked at; nothing is relayed between transports.
    void broadcast(Bytes frame);
    // Hands the verdict (0 accepted, 1 ignored, 2 rejected) on a gossip event back to the
    // peer-to-peer thread; nothing for the mesh alone or an event without origin.
    void report(const std::optional<net::GossipOrigin>& origin, std::uint8_t verdict);
    PeerCounts peer_counts() const;
};

}  // namespace pelun_pos::engine
