/*
 * Builds and parses peer ids as multihash bytes: a code varint, a length varint, then the digest.
 * from_public_key inlines the key's protobuf encoding under the identity code when it is at most
 * 42 bytes, and uses its SHA-256 otherwise. from_bytes accepts only these two codes with exact
 * lengths and keeps the input bytes as given. Base58 text is just the encoding of those bytes.
 */
#include "libp2p/src/peer_id.hpp"

#include <sodium.h>

#include "libp2p/src/base58.hpp"
#include "libp2p/src/varint.hpp"

namespace libp2p {

namespace {
constexpr std::uint64_t kIdentity = 0x00;
constexpr std::uint64_t kSha256 = 0x12;
constexpr std::size_t kMaxInlinedKey = 42;
}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
    pelun::Bytes pb = key.to_protobuf();
    PeerId id;
    // A 36-byte encoding gives 00 24 followed by the key (38 bytes). A 100-byte one gives 12 20
    // followed by a 32-byte digest.
    if (pb.size() <= kMaxInlinedKey) {
        put_uvarint(id.mh_, kIdentity);
        put_uvarint(id.mh_, pb.size());
        pelun::put_raw(id.mh_, pb);
    } else {
        put_uvarint(id.mh_, kSha256);
        put_uvarint(id.mh_, 32);
        std::uint8_t h[32];
        crypto_hash_sha256(h, pb.data(), pb.size());
        id.mh_.insert(id.mh_.end(), h, h + 32);
    }
    return id;
}

pelun::Result<PeerId, std::string> PeerId::from_bytes(pelun::ByteView mh) {
    // Each varint result gives its value and how many bytes it took, so the length is read right
    // after the code.
    auto code = read_uvarint(mh);
    if (!code) return pelun::Err{std::string("peer id multihash: ") + to_string(code.error())};
    auto len = read_uvarint(mh.subspan(code->size));
    if (!len) return pelun::Err{std::string("peer id multihash: ") + to_string(len.error())};
    std::size_t head = code->size + len->size;
    if (code->value == kIdentity) {
        if (len->value > kMaxInlinedKey) return pelun::Err{std::string("peer id: inlined key too long")};
    } else if (code->value == kSha256) {
        if (len->value != 32) return pelun::Err{std::string("peer id: sha2-256 digest must be 32 bytes")};
    } else {
        return pelun::Err{std::string("peer id: unsupported multihash code")};
    }
    // The rest must equal the declared length exactly: no trailing or missing bytes.
    if (mh.size() - head != len->value) return pelun::Err{std::string("peer id: multihash length mismatch")};
    PeerId id;
    id.mh_.assign(mh.begin(), mh.end());
    return id;
}

pelun::Result<PeerId, std::string> PeerId::from_base58(std::string_view text) {
    auto b = base58_decode(text);
    // An empty decoding is refused here, before from_bytes would have to reject it.
    if (!b || b->empty()) return pelun::Err{std::string("peer id: invalid base58 text")};
    return from_bytes(*b);
}

std::string PeerId::to_base58() const { return base58_encode(mh_); }

std::optional<PublicKey> PeerId::inlined_public_key() const {
    // An inlined key is at most 42 bytes, so its length varint is one byte and the key starts at
    // offset 2.
    if (mh_.size() < 2 || mh_[0] != kIdentity) return std::nullopt;
    auto k = PublicKey::from_protobuf(pelun::ByteView(mh_).subspan(2));
    if (!k) return std::nullopt;
    return *k;
}

}  // namespace libp2p
