/*
 * Implements the Env and File interfaces over POSIX system calls, plus helpers that work on any
 * Env. PosixEnv::open maps the OpenFlag bits to open(2) flags and wraps the descriptor in a
 * PosixFile that owns it; every PosixFile call retries on EINTR and turns errno into an IoError
 * naming the path. BufReader puts an 8 KiB buffer in front of a File and tracks the file position
 * just past its buffered bytes, so skip and seek can go around the buffer. replace_file_with runs
 * a fixed sequence: write the temporary file, fsync it, close it, rename it over the target, then
 * fsync the directory.
 */
#include "pelun-pos-node/src/store/env.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelun_pos::env {

namespace {

IoError os_err(int e, const std::string& path) { return IoError::from_errno(e, path); }

// Owns fd_; fd_ becomes -1 once close() has run, so the destructor does not close the descriptor a
// second time.
class PosixFile final : public File {
public:
    PosixFile(std::string path, int fd) : File(std::move(path)), fd_(fd) {}
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Makes a single read(2) and returns a short count as it is; only EINTR causes another
    // attempt.
    Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) override {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) return pelun::Err(os_err(errno, path_));
        }
    }
    // Loops because write(2) may accept fewer bytes than asked: 10000 bytes taken as 4096 and then
    // 5904 move done to 4096 and then to 10000.
    Result<Unit, IoError> write(ByteView b) override {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return pelun::Err(os_err(errno, path_));
            }
            // Without this check, a zero return would make the loop spin forever with no progress.
            if (n == 0) return pelun::Err(IoError{IoKind::Other, path_ + ": write returned zero"});
            done += static_cast<std::size_t>(n);
        }
        return Unit{};
    }
    Result<Unit, IoError> seek(std::uint64_t offset) override {
        // off_t is signed, so an offset above INT64_MAX would turn negative in the cast below.
        if (offset > static_cast<std::uint64_t>(INT64_MAX))
            return pelun::Err(IoError{IoKind::InvalidData, path_ + ": seek beyond the largest offset"});
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return pelun::Err(os_err(errno, path_));
        return Unit{};
    }
    Result<std::uint64_t, IoError> seek_end() override {
        off_t r = ::lseek(fd_, 0, SEEK_END);
        if (r < 0) return pelun::Err(os_err(errno, path_));
        return static_cast<std::uint64_t>(r);
    }
    Result<std::uint64_t, IoError> size() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return pelun::Err(os_err(errno, path_));
        return static_cast<std::uint64_t>(st.st_size);
    }
    Result<Unit, IoError> truncate(std::uint64_t len) override {
        while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
            if (errno != EINTR) return pelun::Err(os_err(errno, path_));
        }
        return Unit{};
    }
    Result<Unit, IoError> sync() override {
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) return pelun::Err(os_err(errno, path_));
        }
        return Unit{};
    }
    Result<Unit, IoError> datasync() override {
        while (::fdatasync(fd_) != 0) {
            if (errno != EINTR) return pelun::Err(os_err(errno, path_));
        }
        return Unit{};
    }
    Result<bool, IoError> try_lock() override {
        for (;;) {
            // LOCK_NB makes flock fail at once instead of waiting; EWOULDBLOCK means the lock is
            // held through another open file description.
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return false;
            return pelun::Err(os_err(errno, path_));
        }
    }
    Result<FileId, IoError> id() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return pelun::Err(os_err(errno, path_));
        return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    Result<Unit, IoError> close() override {
        // A second close is reported as an error instead of closing a descriptor number that may
        // since have been reused.
        if (fd_ < 0) return pelun::Err(IoError{IoKind::Other, path_ + ": already closed"});
        int fd = fd_;
        // fd_ is cleared before ::close, so even a failed close leaves nothing for the destructor
        // to close.
        fd_ = -1;
        // EINTR from close is counted as closed and not retried, since a retry could close a
        // reused descriptor number.
        if (::close(fd) != 0 && errno != EINTR) return pelun::Err(os_err(errno, path_));
        return Unit{};
    }

private:
    int fd_;
};

class PosixEnv final : public Env {
public:
    Result<std::unique_ptr<File>, IoError> open(const std::string& path, unsigned flags, mode_t mode) override {
        // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
        int oflags = O_CLOEXEC;
        // kAppend counts as write access. kAppend alone opens O_WRONLY|O_APPEND, kRead|kAppend
        // opens O_RDWR|O_APPEND, and no read or write flag at all opens O_RDONLY.
        bool rd = flags & kRead, wr = flags & (kWrite | kAppend);
        oflags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
        if (flags & kAppend) oflags |= O_APPEND;
        if (flags & kCreate) oflags |= O_CREAT;
        if (flags & kExclusive) oflags |= O_EXCL;
        if (flags & kTruncate) oflags |= O_TRUNC;
        int fd;
        do {
            fd = ::open(path.c_str(), oflags, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return pelun::Err(os_err(errno, path));
        return std::unique_ptr<File>(new PosixFile(path, fd));
    }
    Result<FileId, IoError> stat_id(const std::string& path) override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return pelun::Err(os_err(errno, path));
        return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    Result<std::uint64_t, IoError> file_size(const std::string& path) override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return pelun::Err(os_err(errno, path));
        return static_cast<std::uint64_t>(st.st_size);
    }
    Result<Unit, IoError> rename(const std::string& from, const std::string& to) override {
        // The error names the destination path, not the source.
        if (::rename(from.c_str(), to.c_str()) != 0) return pelun::Err(os_err(errno, to));
        return Unit{};
    }
    Result<Unit, IoError> remove_file(const std::string& path) override {
        if (::unlink(path.c_str()) != 0) return pelun::Err(os_err(errno, path));
        return Unit{};
    }
    Result<Unit, IoError> sync_dir(const std::string& dir) override { return pelun::fsync_dir(dir); }
    Result<Unit, IoError> create_dirs(const std::string& dir) override {
        if (dir.empty()) return Unit{};
        std::string cur;
        std::size_t i = 0;
        // Using <= lets the component after the last slash be created too. For "a/b/c" the loop
        // calls mkdir on "a", "a/b" and "a/b/c"; a leading "/" yields an empty prefix, which is
        // skipped.
        while (i <= dir.size()) {
            std::size_t j = dir.find('/', i);
            if (j == std::string::npos) j = dir.size();
            cur = dir.substr(0, j);
            i = j + 1;
            if (cur.empty()) continue;
            // EEXIST is accepted, so directories that already exist pass through without error.
            if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return pelun::Err(os_err(errno, cur));
        }
        struct stat st;
        // mkdir also reports EEXIST when the name is a regular file, so a final stat rejects any
        // non-directory with ENOTDIR.
        if (::stat(dir.c_str(), &st) != 0) return pelun::Err(os_err(errno, dir));
        if (!S_ISDIR(st.st_mode)) return pelun::Err(os_err(ENOTDIR, dir));
        return Unit{};
    }
};

}  // namespace

Env& posix_env() {
    // A function-local static: one PosixEnv is built on first use, and C++ makes that first
    // initialisation thread-safe.
    static PosixEnv env;
    return env;
}

Result<std::size_t, IoError> BufReader::read(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (pos_ == len_) {
            // Large reads go straight to the caller's memory.
            if (n - got >= kBufSize) {
                auto r = f_.read(out + got, n - got);
                if (!r) return pelun::Err(r.error());
                // A zero-byte read means end of file, so the count read so far is returned short.
                if (*r == 0) break;
                // pos_ and len_ are still equal here, so fpos_ keeps marking the end of the
                // (empty) buffered bytes.
                fpos_ += *r;
                got += *r;
                continue;
            }
            auto r = f_.read(buf_, kBufSize);
            if (!r) return pelun::Err(r.error());
            if (*r == 0) break;
            fpos_ += *r;
            pos_ = 0;
            len_ = *r;
        }
        std::size_t take = std::min(n - got, len_ - pos_);
        std::memcpy(out + got, buf_ + pos_, take);
        pos_ += take;
        got += take;
    }
    return got;
}

Result<std::size_t, IoError> BufReader::read_append(Bytes& out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // Grows out in 64 KiB steps, so a huge n such as read_file's default SIZE_MAX never
        // allocates everything up front.
        std::size_t chunk = std::min<std::size_t>(n - got, 64 * 1024);
        std::size_t base = out.size();
        out.resize(base + chunk);
        auto r = read(out.data() + base, chunk);
        if (!r) {
            // Only the failed chunk is removed; bytes appended by earlier chunks stay in out.
            out.resize(base);
            return pelun::Err(r.error());
        }
        out.resize(base + *r);
        got += *r;
        // read returns fewer bytes only at end of file, so a short chunk ends the loop.
        if (*r < chunk) break;
    }
    return got;
}

Result<Unit, IoError> BufReader::skip(std::uint64_t n) {
    // When the skip lies inside the buffered bytes, no system call is needed.
    if (n <= len_ - pos_) {
        pos_ += static_cast<std::size_t>(n);
        return Unit{};
    }
    // The file position is at the end of the buffered bytes.
    std::uint64_t ahead = n - (len_ - pos_);
    // The buffer is dropped before seeking. With 100 bytes buffered ahead, skip(1000) seeks to
    // fpos_ + 900.
    pos_ = len_ = 0;
    // Rejects a target offset that would wrap past UINT64_MAX.
    if (ahead > UINT64_MAX - fpos_) return pelun::Err(IoError{IoKind::InvalidData, f_.path() + ": seek overflow"});
    return seek(fpos_ + ahead);
}

Result<Unit, IoError> BufReader::seek(std::uint64_t offset) {
    pos_ = len_ = 0;
    auto r = f_.seek(offset);
    if (r) fpos_ = offset;
    return r;
}

// A file shorter than limit is not an error. The File is closed by its unique_ptr when the
// function returns.
Result<Bytes, IoError> read_file(Env& e, const std::string& path, std::size_t limit) {
    auto f = e.open(path, kRead);
    if (!f) return pelun::Err(f.error());
    Bytes out;
    BufReader r(**f);
    auto n = r.read_append(out, limit);
    if (!n) return pelun::Err(n.error());
    return out;
}

Result<Unit, IoError> replace_file(Env& e, const std::string& tmp, const std::string& path, const std::string& dir,
                                   ByteView data) {
    return replace_file_with(e, tmp, path, dir, [data](File& f) { return f.write(data); });
}

Result<Unit, IoError> replace_file_with(Env& e, const std::string& tmp, const std::string& path,
                                        const std::string& dir, const ContentWriter& write) {
    {
        // The inner scope destroys the temporary file object before the rename.
        auto f = e.open(tmp, kWrite | kCreate | kTruncate, 0666);
        if (!f) return pelun::Err(f.error());
        if (auto w = write(**f); !w) return w;
        // fsync runs before the rename, so the name never points at data that has not reached
        // disk; a crash leaves either the old content or the new content complete.
        if (auto s = (*f)->sync(); !s) return s;
        if (auto c = (*f)->close(); !c) return c;
    }
    if (auto r = e.rename(tmp, path); !r) return r;
    // Syncing the directory makes the rename itself durable.
    return e.sync_dir(dir);
}

std::string join(const std::string& dir, const std::string& name) {
    // "" gives "b", "a/" gives "a/b", and "a" gives "a/b" (for name "b").
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool switch_set(const char* name, std::initializer_list<std::string_view> yes) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    for (auto y : yes) {
        // The comparison is exact: "TRUE" or "yes" do not match the defaults, and an unset
        // variable gives false.
        if (std::string_view(v) == y) return true;
    }
    return false;
}

}  // namespace pelun_pos::env
