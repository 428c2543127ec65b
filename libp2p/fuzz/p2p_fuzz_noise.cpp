// Fuzz: the Noise handshake payload and a responder reading a first and third message.
#include "libp2p/src/noise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pelun::ByteView in(data, size);
    if (auto p = libp2p::decode_noise_payload(in); p.ok()) (void)libp2p::verify_noise_payload(*p, pelun::Bytes(32, 9));
    static const auto stat = libp2p::noise::X25519Keypair::from_secret(pelun::Bytes(32, 5));
    libp2p::noise::HandshakeState resp(false, stat, libp2p::noise::X25519Keypair::from_secret(pelun::Bytes(32, 6)));
    if (resp.read_message(in).ok() && resp.write_message({}).ok()) (void)resp.read_message(in);
    return 0;
}
