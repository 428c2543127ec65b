// Publishing one payload on one gossip topic; fire and forget.
#pragma once
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"
#include "libp2p/src/gossipsub/behaviour.hpp"
#include "pelun-pos-node/src/p2p/lines.hpp"

namespace pelun_pos::p2p {

// The largest block payload whose gossip message fits the 4,194,304-byte transmit size (the blocks
// topic, our signed message); a larger one is refused as too large.
inline constexpr std::uint64_t MAX_BLOCK_PAYLOAD = 4'194'159;

// Published: "p2p: → published {} bytes on {}" when tracing. Duplicate: nothing. Any other refusal:
// "p2p: publish {label}: {refusal}" on `lines.err`.
void publish(libp2p::gossipsub::Gossipsub& gossip, const std::string& topic, pelun::Bytes payload,
             std::string_view label, const Lines& lines);

}  // namespace pelun_pos::p2p
