/*
 * Converts identify information to and from its protobuf encoding, with the public key in its own
 * protobuf form and addresses as multiaddr bytes.
 */
#include "libp2p/src/identify.hpp"

#include "libp2p/proto/identify.pb.h"

namespace libp2p {

using pelun::Bytes;
using pelun::Err;

Bytes encode_identify(const IdentifyInfo& info) {
    pb::Identify m;
    m.set_protocolversion(info.protocol_version);
    m.set_agentversion(info.agent_version);
    Bytes key = info.public_key.to_protobuf();
    m.set_publickey(key.data(), key.size());
    for (const auto& a : info.listen_addrs) {
        Bytes b = a.to_bytes();
        m.add_listenaddrs(b.data(), b.size());
    }
    if (info.observed_addr) {
        Bytes b = info.observed_addr->to_bytes();
        m.set_observedaddr(b.data(), b.size());
    }
    for (const auto& p : info.protocols) m.add_protocols(p);
    std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

pelun::Result<IdentifyInfo, std::string> decode_identify(pelun::ByteView b) {
    pb::Identify m;
    // Parse failure, a missing key, a bad key and too many entries each end with an error before
    // any IdentifyInfo is filled.
    if (!m.ParseFromArray(b.data(), static_cast<int>(b.size()))) return Err{std::string("identify: malformed message")};
    if (!m.has_publickey()) return Err{std::string("identify: no public key")};
    auto key = PublicKey::from_protobuf(pelun::view(m.publickey()));
    if (!key) return Err{"identify: " + key.error()};
    // Listen addresses and protocols are each limited to kMaxIdentifyEntries.
    if (m.listenaddrs_size() > int(kMaxIdentifyEntries) || m.protocols_size() > int(kMaxIdentifyEntries))
        return Err{std::string("identify: too many entries")};
    IdentifyInfo info;
    info.public_key = std::move(*key);
    info.protocol_version = m.protocolversion();
    info.agent_version = m.agentversion();
    for (const auto& a : m.listenaddrs()) {
        // An address that does not decode is dropped instead of failing the whole message; the
        // observed address is treated the same way.
        auto ma = Multiaddr::from_bytes(pelun::view(a));
        if (ma) info.listen_addrs.push_back(std::move(*ma));
    }
    for (const auto& p : m.protocols()) info.protocols.push_back(p);
    if (m.has_observedaddr()) {
        auto ma = Multiaddr::from_bytes(pelun::view(m.observedaddr()));
        if (ma) info.observed_addr = std::move(*ma);
    }
    return info;
}

}  // namespace libp2p
