#include "libp2p/src/gossipsub/signing.hpp"

#include <cstring>

namespace libp2p::gossipsub {

const char* to_string(SignatureCheck c) {
    switch (c) {
        case SignatureCheck::Ok: return "ok";
        case SignatureCheck::MissingFrom: return "missing from";
        case SignatureCheck::MissingSeqno: return "missing seqno";
        case SignatureCheck::MissingSignature: return "missing signature";
        case SignatureCheck::BadSeqno: return "seqno is not 8 bytes";
        case SignatureCheck::BadAuthor: return "author is not a peer id";
        case SignatureCheck::UnknownKey: return "author key unknown";
        case SignatureCheck::KeyMismatch: return "key does not match author";
        case SignatureCheck::BadSignature: return "invalid signature";
    }
    return "?";
}

pelun::Bytes seqno_bytes(std::uint64_t seqno) {
    pelun::Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(seqno >> (56 - 8 * i));
    return b;
}

namespace {
std::size_t varint_size(std::size_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}
// Encoded size of a set bytes field with a one-byte tag.
std::size_t field_size(bool set, const std::string& v) { return set ? 1 + varint_size(v.size()) + v.size() : 0; }

// The prefix, then the message encoded without signature and key, the slow way: a copy of the
// message. Only for an encoding laid out otherwise than signing_bytes expects.
pelun::Bytes signing_bytes_by_copy(const pb::Message& m) {
    pb::Message unsigned_copy(m);
    unsigned_copy.clear_signature();
    unsigned_copy.clear_key();
    std::string enc = unsigned_copy.SerializeAsString();
    pelun::Bytes out(kSignPrefix.size() + enc.size());
    std::memcpy(out.data(), kSignPrefix.data(), kSignPrefix.size());
    if (!enc.empty()) std::memcpy(out.data() + kSignPrefix.size(), enc.data(), enc.size());
    return out;
}
}  // namespace

pelun::Bytes signing_bytes(const pb::Message& m) {
    // The encoder writes the fields in number order and the unknown fields last, so the encoding
    // without signature (5) and key (6) is the whole encoding with those two fields cut out. This
    // encodes the payload once, straight after the prefix, instead of copying the message first.
    const std::size_t total = m.ByteSizeLong();
    const std::size_t cut = field_size(m.has_signature(), m.signature()) + field_size(m.has_key(), m.key());
    const std::size_t unknown = m.unknown_fields().size();
    if (total < cut + unknown) return signing_bytes_by_copy(m);
    pelun::Bytes out(kSignPrefix.size() + total);
    std::memcpy(out.data(), kSignPrefix.data(), kSignPrefix.size());
    std::uint8_t* enc = out.data() + kSignPrefix.size();
    if (!m.SerializeToArray(enc, static_cast<int>(total))) return signing_bytes_by_copy(m);
    if (cut > 0) {
        const std::size_t head = total - cut - unknown;
        if (enc[head] != (m.has_signature() ? 0x2a : 0x32)) return signing_bytes_by_copy(m);
        std::memmove(enc + head, enc + head + cut, unknown);
        out.resize(out.size() - cut);
    }
    return out;
}

pb::Message make_signed_message(const Ed25519Keypair& key, std::string topic, pelun::Bytes data,
                                std::uint64_t seqno) {
    pb::Message m;
    const PeerId author = PeerId::from_public_key(key.public_key());
    m.set_from(author.bytes().data(), author.bytes().size());
    m.set_data(data.data(), data.size());
    pelun::Bytes sq = seqno_bytes(seqno);
    m.set_seqno(sq.data(), sq.size());
    m.set_topic(std::move(topic));
    auto sig = key.sign(signing_bytes(m));
    m.set_signature(sig.data(), sig.size());
    return m;
}

SignatureCheck verify_strict(const pb::Message& m) {
    if (!m.has_from() || m.from().empty()) return SignatureCheck::MissingFrom;
    if (!m.has_seqno()) return SignatureCheck::MissingSeqno;
    if (!m.has_signature()) return SignatureCheck::MissingSignature;
    if (m.seqno().size() != 8) return SignatureCheck::BadSeqno;
    auto author = PeerId::from_bytes(pelun::view(m.from()));
    if (!author) return SignatureCheck::BadAuthor;
    std::optional<PublicKey> pk;
    if (m.has_key()) {
        auto k = PublicKey::from_protobuf(pelun::view(m.key()));
        if (!k) return SignatureCheck::UnknownKey;
        // The key must be the author's: the author's peer id is derived from it.
        if (!author->matches(*k)) return SignatureCheck::KeyMismatch;
        pk = std::move(*k);
    } else {
        pk = author->inlined_public_key();
    }
    if (!pk) return SignatureCheck::UnknownKey;
    if (!pk->verify(signing_bytes(m), pelun::view(m.signature()))) return SignatureCheck::BadSignature;
    return SignatureCheck::Ok;
}

}  // namespace libp2p::gossipsub
