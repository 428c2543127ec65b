// Peer ids: the multihash of a public key's protobuf encoding (identity hash up to 42 bytes,
// SHA-256 beyond), shown as base58 text.
#pragma once
#include <algorithm>
#include <compare>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "libp2p/src/keys.hpp"

namespace libp2p {

class PeerId {
public:
    static PeerId from_public_key(const PublicKey& key);
    // Validates the multihash (identity or sha2-256, exact length).
    static pelun::Result<PeerId, std::string> from_bytes(pelun::ByteView multihash);
    // Base58 multihash text ("12D3KooW...", "Qm...").
    static pelun::Result<PeerId, std::string> from_base58(std::string_view text);

    const pelun::Bytes& bytes() const { return mh_; }
    std::string to_base58() const;
    // The public key inlined in an identity multihash, if any.
    std::optional<PublicKey> inlined_public_key() const;
    // True when the key hashes to this id.
    bool matches(const PublicKey& key) const { return from_public_key(key) == *this; }

    // Byte-wise order of the multihashes, a shorter one first when it is a prefix of the other.
    std::strong_ordering operator<=>(const PeerId& o) const {
        const std::size_t n = std::min(mh_.size(), o.mh_.size());
        if (n != 0) {
            if (const int c = std::memcmp(mh_.data(), o.mh_.data(), n); c != 0) return c <=> 0;
        }
        return mh_.size() <=> o.mh_.size();
    }
    bool operator==(const PeerId&) const = default;

private:
    pelun::Bytes mh_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::PeerId> {
    std::size_t operator()(const libp2p::PeerId& p) const noexcept {
        return pelun::fnv1a(p.bytes());
    }
};
