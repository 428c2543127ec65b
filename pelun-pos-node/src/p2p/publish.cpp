/*
 * Publishes a payload through gossip and turns the outcome into a line, staying silent on
 * duplicates.
 */
#include "pelun-pos-node/src/p2p/publish.hpp"

#include <fmt/format.h>

#include "pelun-pos-node/src/p2p/trace.hpp"

namespace pelun_pos::p2p {

void publish(libp2p::gossipsub::Gossipsub& gossip, const std::string& topic, pelun::Bytes payload,
             std::string_view label, const Lines& lines) {
    using libp2p::gossipsub::PublishOutcome;
    // The size is read here, before the move below leaves payload in a moved-from state.
    const std::size_t n = payload.size();
    const PublishOutcome o = gossip.publish(topic, std::move(payload));
    switch (o) {
        case PublishOutcome::Published:
            if (trace::ON()) lines.err(fmt::format("p2p: → published {} bytes on {}", n, label));
            return;
        case PublishOutcome::Duplicate:
            return;
        // Every other outcome is written whether or not tracing is on.
        default:
            lines.err(fmt::format("p2p: publish {}: {}", label, libp2p::gossipsub::to_string(o)));
    }
}

}  // namespace pelun_pos::p2p
