// StrictSign message authenticity: every message carries its author (`from`), an 8-byte big-endian
// sequence number and an Ed25519 signature over "libp2p-pubsub:" followed by the encoded message
// without its `signature` and `key` fields.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"
#include "libp2p/proto/rpc.pb.h"
#include "libp2p/src/keys.hpp"
#include "libp2p/src/peer_id.hpp"

namespace libp2p::gossipsub {

inline constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

enum class SignatureCheck {
    Ok,
    MissingFrom,
    MissingSeqno,
    MissingSignature,
    BadSeqno,      // not 8 bytes
    BadAuthor,     // `from` is not a peer id
    UnknownKey,    // no `key` field and `from` inlines no key, or `key` is malformed
    KeyMismatch,   // `key` present but not the key of `from`
    BadSignature,
};
const char* to_string(SignatureCheck c);

// The bytes that are signed: prefix + message encoded without `signature` and `key`.
pelun::Bytes signing_bytes(const pb::Message& m);

// A message authored and signed by `key`. `key` is not attached: an Ed25519 key is inlined in
// the author's peer id.
pb::Message make_signed_message(const Ed25519Keypair& key, std::string topic, pelun::Bytes data,
                                std::uint64_t seqno);

// StrictSign check of a received message.
SignatureCheck verify_strict(const pb::Message& m);

pelun::Bytes seqno_bytes(std::uint64_t seqno);

}  // namespace libp2p::gossipsub
