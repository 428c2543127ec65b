/*
 * Loads the node's Ed25519 identity from a file in the given directory, or generates and durably
 * writes a new one when the file does not exist. An existing file is read whole into secret
 * storage and decoded. Its group and other permission bits then produce a warning rather than an
 * error.
 */
#include "libp2p/src/identity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace libp2p {

using pelun::Err;
using pelun::IoError;
using pelun::IoKind;

pelun::Result<LoadedIdentity, IoError> load_or_create_identity(const std::string& dir) {
    std::string path = dir + "/" + kIdentityFileName;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Any open failure other than a missing file is returned, so an unreadable identity is
        // never replaced with a new key.
        if (errno != ENOENT) return Err{IoError::from_errno(errno, path)};
        LoadedIdentity out{Ed25519Keypair::generate(), true, std::nullopt};
        pelun::SecretBytes pb = out.key.to_private_protobuf();
        auto w = pelun::durable_replace(path, pb.view(), 0600);
        if (!w) return Err{w.error()};
        return out;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Err{IoError::from_errno(e, path)};
    }
    pelun::SecretBytes data;
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            // The stack buffer held key bytes, so it is zeroed on this exit path as well as after
            // a full read.
            sodium_memzero(buf, sizeof buf);
            return Err{IoError::from_errno(e, path)};
        }
        if (n == 0) break;
        data.append(pelun::ByteView(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    sodium_memzero(buf, sizeof buf);
    auto key = decode_private_key(data.view());
    if (!key) return Err{IoError{IoKind::InvalidData, "p2p identity: " + key.error()}};
    LoadedIdentity out{std::move(*key), false, std::nullopt};
    // Loose permissions only warn: a file with mode 0644 yields the text "0644" in the warning,
    // and the key is still returned.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out.warning = path + " may be read by group or others (mode " + mode + "); it should be 0600";
    }
    return out;
}

}  // namespace libp2p
