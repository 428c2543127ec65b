// Fuzz: identify messages and the key protobufs (public and private).
#include "libp2p/src/identify.hpp"
#include "libp2p/src/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pelun::ByteView in(data, size);
    if (auto i = libp2p::decode_identify(in); i.ok()) (void)libp2p::encode_identify(*i);
    if (auto k = libp2p::PublicKey::from_protobuf(in); k.ok()) (void)libp2p::PeerId::from_public_key(*k);
    (void)libp2p::decode_private_key(in);
    (void)libp2p::PeerId::from_bytes(in);
    return 0;
}
