// What crosses between the engine and the peer-to-peer thread: the libp2p settings, the commands
// of the engine, and the handle through which the engine queues them.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "libp2p/src/mpsc.hpp"
#include "libp2p/src/multiaddr.hpp"
#include "libp2p/src/peer_id.hpp"
#include "pelun-pos-node/src/net/channel.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::p2p {

using pelun::Bytes;

// The libp2p settings; the peer-to-peer thread owns them once started.
struct Config {
    std::vector<libp2p::Multiaddr> listen;  // --p2p-listen
    std::vector<libp2p::Multiaddr> peers;   // --p2p-peer
    std::filesystem::path data_dir;         // block-sync requests are served from its block log
    std::shared_ptr<store::KnownFrames> known_frames;  // those of its frames known good (none: all)
    std::uint32_t max_peers = 0;            // built from a wider value only after a range check
    bool behind_proxy = false;
};

// Gossip verdicts of the engine.
inline constexpr std::uint8_t VERDICT_ACCEPT = 0;
inline constexpr std::uint8_t VERDICT_IGNORE = 1;
inline constexpr std::uint8_t VERDICT_REJECT = 2;

struct Command {
    // A network frame (kind byte and payload) to publish, or a get-blocks request.
    struct Broadcast {
        Bytes frame;
    };
    // The engine's verdict on one gossip message.
    struct Report {
        Bytes message_id;
        libp2p::PeerId propagation_source;
        std::uint8_t verdict = VERDICT_ACCEPT;
    };
    std::variant<Broadcast, Report> v;
};

// The engine's end of the peer-to-peer thread. Dropping the last handle closes the command queue.
struct Handle {
    libp2p::MpscSender<Command> commands;
    // Distinct peers with at least one open connection; written by the event loop only.
    net::SharedU64 peer_count;

    // Queues the frame; never waits. A closed queue drops it without a word.
    void broadcast(Bytes frame);
    // Queues a verdict; never waits. A closed queue drops it without a word.
    void report(Bytes message_id, libp2p::PeerId propagation_source, std::uint8_t verdict);
};

}  // namespace pelun_pos::p2p
