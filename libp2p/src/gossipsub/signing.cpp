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

pelun::Bytes signing_bytes(const pb::Message& m) {
    pb::Message unsigned_copy(m);
    unsigned_copy.clear_signature();
    unsigned_copy.clear_key();
    std::string enc = unsigned_copy.SerializeAsString();
    pelun::Bytes out(kSignPrefix.size() + enc.size());
    std::memcpy(out.data(), kSignPrefix.data(), kSignPrefix.size());
    if (!enc.empty()) std::memcpy(out.data() + kSignPrefix.size(), enc.data(), enc.size());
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
