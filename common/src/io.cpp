/*
 * Wraps POSIX file calls and turns errno into an IoError whose message leads with a context such
 * as the path. The read and write loops retry on EINTR and continue after short transfers.
 * durable_replace builds on write_all and fsync_dir: it writes a temporary file, flushes it,
 * renames it over the target and then flushes the directory, in that order.
 */
#include "common/src/io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelun {

IoKind io_kind_of(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EEXIST: return IoKind::AlreadyExists;
        case EINTR: return IoKind::Interrupted;
        case EADDRINUSE: return IoKind::AddrInUse;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EAGAIN: return IoKind::WouldBlock;
        default: return IoKind::Other;
    }
}

IoError IoError::from_errno(int err, const std::string& context) {
    std::string msg = context.empty() ? std::string(std::strerror(err)) : context + ": " + std::strerror(err);
    return IoError{io_kind_of(err), msg};
}

Result<Unit, IoError> write_all(int fd, ByteView b) {
    std::size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::write(fd, b.data() + done, b.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(IoError::from_errno(errno, "write"));
        }
        // A write of zero bytes makes no progress, so without this check the loop could spin
        // forever.
        if (n == 0) return Err(IoError{IoKind::Other, "write returned zero"});
        done += static_cast<std::size_t>(n);
    }
    return Unit{};
}

void write_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    (void)write_all(fd, view(line));
}

Result<Bytes, IoError> read_exact(int fd, std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out.data() + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Err(IoError::from_errno(errno, "read"));
        }
        // Zero from read means the file ended before n bytes arrived.
        if (r == 0) return Err(IoError{IoKind::UnexpectedEof, "unexpected end of file"});
        done += static_cast<std::size_t>(r);
    }
    return out;
}

Result<Bytes, IoError> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(IoError::from_errno(errno, path));
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int e = errno;
            ::close(fd);
            return Err(IoError::from_errno(e, path));
        }
        if (r == 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    ::close(fd);
    return out;
}

std::string parent_dir(const std::string& path) {
    auto pos = path.find_last_of('/');
    // For example, "a/b/c" gives "a/b", "/c" gives "/" and "c" gives ".".
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

Result<Unit, IoError> fsync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(IoError::from_errno(errno, dir));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return Err(IoError::from_errno(e, dir));
    return Unit{};
}

Result<Unit, IoError> durable_replace(const std::string& path, ByteView data, mode_t mode) {
    std::uint8_t rnd[8];
    randombytes_buf(rnd, sizeof rnd);
    // Eight random bytes give a 16-hex-digit suffix, so concurrent replaces of one path are
    // unlikely to pick the same name. O_EXCL makes open fail rather than reuse an existing file.
    std::string tmp = path + ".tmp-" + to_hex(ByteView(rnd, sizeof rnd));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Err(IoError::from_errno(errno, tmp));
    auto fail = [&](IoError e) -> Result<Unit, IoError> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Err(std::move(e));
    };
    // The mode given to open is reduced by the umask, whereas fchmod sets exactly mode.
    if (::fchmod(fd, mode) != 0) return fail(IoError::from_errno(errno, tmp));
    if (auto w = write_all(fd, data); !w) return fail(w.error());
    // The data must reach disk before the rename exposes it under path; otherwise a crash could
    // leave path naming a partial file.
    if (::fsync(fd) != 0) return fail(IoError::from_errno(errno, tmp));
    // After a failed close the descriptor is not closed again; only the temporary file is removed.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Err(IoError::from_errno(e, tmp));
    }
    // The temporary file sits in path's directory, so the rename replaces path in one step and
    // readers see either the old or the new content.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Err(IoError::from_errno(e, path));
    }
    // Flushing the directory makes the rename itself survive a crash.
    return fsync_dir(parent_dir(path));
}

}  // namespace pelun
