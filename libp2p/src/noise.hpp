// The libp2p Noise secure channel: the XX handshake with the libp2p handshake payload (identity key
// and its signature over the static Noise key), then 2-byte length-prefixed transport messages.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "libp2p/src/byte_stream.hpp"
#include "libp2p/src/keys.hpp"
#include "libp2p/src/noise_state.hpp"
#include "libp2p/src/peer_id.hpp"

namespace libp2p {

inline constexpr char kNoiseProtocol[] = "/noise";
inline constexpr char kNoiseSignaturePrefix[] = "noise-libp2p-static-key:";
inline constexpr std::size_t kNoiseMaxPlaintext = noise::kMaxMessage - noise::kTagSize;

struct NoisePayload {
    PublicKey identity_key;
    pelun::Bytes identity_sig;
    std::vector<std::string> stream_muxers;  // from the extensions; read and otherwise ignored
};
pelun::Bytes encode_noise_payload(const Ed25519Keypair& id, pelun::ByteView static_pub);
pelun::Result<NoisePayload, std::string> decode_noise_payload(pelun::ByteView b);
// Checks the signature over the remote static key and returns the remote peer id.
pelun::Result<PeerId, std::string> verify_noise_payload(const NoisePayload& p, pelun::ByteView remote_static);

class NoiseChannel : public ByteStream {
public:
    NoiseChannel(std::shared_ptr<ByteStream> io, noise::CipherState send, noise::CipherState recv)
        : io_(std::move(io)), send_(std::move(send)), recv_(std::move(recv)) {}
    Task<StreamResult<pelun::Unit>> write(pelun::ByteView data) override;
    Task<StreamResult<pelun::Unit>> close_write() override { return io_->close_write(); }
    void reset() override { io_->reset(); }
    ByteStream& inner() { return *io_; }

protected:
    Task<StreamResult<pelun::Bytes>> read_chunk() override;

private:
    std::shared_ptr<ByteStream> io_;
    noise::CipherState send_, recv_;
};

struct SecuredConnection {
    std::shared_ptr<NoiseChannel> channel;
    PeerId remote;
};

// Runs the handshake over `io`. When `expected` is set, a remote with another peer id fails it.
Task<StreamResult<SecuredConnection>> noise_handshake(std::shared_ptr<ByteStream> io, bool initiator,
                                                      const Ed25519Keypair& identity,
                                                      std::optional<PeerId> expected);

}  // namespace libp2p
