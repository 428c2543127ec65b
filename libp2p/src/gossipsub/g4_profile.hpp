// The pelun-g4 network's gossip settings: protocol ids, topics, sizes and timings, and the
// peer-score table with its thresholds. Settings not named here keep the router's defaults:
// D=6, D_lo=5, D_hi=12, D_out=2, D_lazy=6, D_score=4, gossip factor 0.25, history 5 windows
// with 3 gossiped, fan-out TTL 60 s, prune backoff 60 s, unsubscribe backoff 10 s, flood
// publishing on, peer exchange accepted (never sent).
#pragma once
#include <array>
#include <string>

#include "libp2p/src/gossipsub/config.hpp"

namespace libp2p::gossipsub::g4 {

inline constexpr const char* kProtocolV11 = "/pelun-g4/1.1.0";
inline constexpr const char* kProtocolV10 = "/pelun-g4/1.0.0";

inline constexpr const char* kBlocksTopic = "pelun-g4/blocks/1";
inline constexpr const char* kAttestationsTopic = "pelun-g4/attestations/1";
inline constexpr const char* kTxsTopic = "pelun-g4/txs/1";

inline constexpr std::size_t kMaxTransmitSize = 4'194'304;
// Every message id of the network is this long.
inline constexpr std::size_t kMessageIdSize = 16;

// Router configuration with the given message-id function, which gives ids of kMessageIdSize
// bytes (the node passes the first 16 bytes of SHA3-256 of the message data).
GossipsubConfig config(MessageIdFn message_id);
// The score parameters; IP colocation carries no weight when the node sits behind a proxy.
PeerScoreParams score_params(bool behind_proxy);
PeerScoreThresholds score_thresholds();

}  // namespace libp2p::gossipsub::g4
