// The node's libp2p identity file: the Ed25519 key pair as a 68-byte PrivateKey protobuf
// (08 01 12 40, the 32-byte seed, the 32-byte public key).
#pragma once
#include <optional>
#include <string>

#include "common/src/io.hpp"
#include "libp2p/src/keys.hpp"

namespace libp2p {

inline constexpr char kIdentityFileName[] = "p2p_identity.bin";

struct LoadedIdentity {
    Ed25519Keypair key;
    bool created = false;
    // Set when an existing file may be read by group or others.
    std::optional<std::string> warning;
};

// Reads `<dir>/p2p_identity.bin`, or creates it with a fresh key when it does not exist. A new file
// is written to a temporary file created with mode 0600 (O_EXCL), synced and renamed into place.
// Errors: read and write errors as they are; a file that does not hold an acceptable Ed25519 key
// is refused (never replaced) with InvalidData "p2p identity: <reason>".
pelun::Result<LoadedIdentity, pelun::IoError> load_or_create_identity(const std::string& dir);

}  // namespace libp2p
