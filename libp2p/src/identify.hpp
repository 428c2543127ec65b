// The identify protocol: each side of a connection opens a stream to the other and reads its
// Identify message (varint length-prefixed protobuf), written by the responder, which then closes.
#pragma once
#include "libp2p/src/swarm_events.hpp"

namespace libp2p {

inline constexpr char kIdentifyProtocol[] = "/ipfs/id/1.0.0";
inline constexpr std::size_t kMaxIdentifyMessage = 64 * 1024;
inline constexpr std::size_t kMaxIdentifyEntries = 1024;  // listen addresses or protocols

pelun::Bytes encode_identify(const IdentifyInfo& info);
// Refuses malformed protobuf, a missing or malformed public key and more than 1,024 addresses or
// protocols; unparsable addresses are skipped.
pelun::Result<IdentifyInfo, std::string> decode_identify(pelun::ByteView b);

}  // namespace libp2p
