/*
 * Wraps each engine request in a Command and queues it on the peer-to-peer thread's command queue,
 * discarding the send's result.
 */
#include "pelun-pos-node/src/p2p/handle.hpp"

namespace pelun_pos::p2p {

void Handle::broadcast(Bytes frame) { (void)commands.send(Command{Command::Broadcast{std::move(frame)}}); }

void Handle::report(Bytes message_id, libp2p::PeerId propagation_source, std::uint8_t verdict) {
    (void)commands.send(Command{Command::Report{std::move(message_id), std::move(propagation_source), verdict}});
}

}  // namespace pelun_pos::p2p
