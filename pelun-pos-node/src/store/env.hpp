// The file-system seam of the node's durable files (block log, index, lock, slashing protection).
// Production code uses posix_env(); tests wrap it to record the order of calls and to inject
// failures, short writes and crashes.
#pragma once
#include <cstdint>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"

namespace pelun_pos::env {

using pelun::ByteView;
using pelun::Bytes;
using pelun::IoError;
using pelun::IoKind;
using pelun::Result;
using pelun::Unit;

// Device and inode of a file.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// Open flags (combine with |).
enum OpenFlag : unsigned {
    kRead = 1u << 0,
    kWrite = 1u << 1,
    kAppend = 1u << 2,    // every write lands at the end
    kCreate = 1u << 3,
    kExclusive = 1u << 4, // with kCreate: fail with AlreadyExists when the file exists
    kTruncate = 1u << 5,
};

// An open file. Every call retries on EINTR; errors carry the file's path.
class File {
public:
    virtual ~File() = default;
    const std::string& path() const { return path_; }
    // Reads up to n bytes at the current position; 0 only at end of file.
    virtual Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) = 0;
    // Writes all of b at the current position (at the end in append mode).
    virtual Result<Unit, IoError> write(ByteView b) = 0;
    // Moves the position to an absolute offset.
    virtual Result<Unit, IoError> seek(std::uint64_t offset) = 0;
    // Moves the position to the end and returns it.
    virtual Result<std::uint64_t, IoError> seek_end() = 0;
    virtual Result<std::uint64_t, IoError> size() = 0;
    virtual Result<Unit, IoError> truncate(std::uint64_t len) = 0;
    virtual Result<Unit, IoError> sync() = 0;      // fsync: data and metadata
    virtual Result<Unit, IoError> datasync() = 0;  // fdatasync
    // Non-blocking exclusive advisory lock (flock); false when another holder has it.
    virtual Result<bool, IoError> try_lock() = 0;
    virtual Result<FileId, IoError> id() = 0;
    // Closes the file; further calls are errors. The destructor closes silently.
    virtual Result<Unit, IoError> close() = 0;

protected:
    explicit File(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

class Env {
public:
    virtual ~Env() = default;
    virtual Result<std::unique_ptr<File>, IoError> open(const std::string& path, unsigned flags,
                                                        mode_t mode = 0666) = 0;
    virtual Result<FileId, IoError> stat_id(const std::string& path) = 0;
    virtual Result<std::uint64_t, IoError> file_size(const std::string& path) = 0;
    virtual Result<Unit, IoError> rename(const std::string& from, const std::string& to) = 0;
    // Removes the file (unlink); durable once its directory is synced.
    virtual Result<Unit, IoError> remove_file(const std::string& path) = 0;
    // Opens the directory and fsyncs it.
    virtual Result<Unit, IoError> sync_dir(const std::string& dir) = 0;
    // Creates the directory and its missing parents (mode 0777 before the umask).
    virtual Result<Unit, IoError> create_dirs(const std::string& dir) = 0;
};

// The real file system.
Env& posix_env();

// Reads through an 8 KiB buffer; skips within the buffer when it can, else by seeking.
class BufReader {
public:
    static constexpr std::size_t kBufSize = 8192;
    // The file's position must be at start_offset.
    explicit BufReader(File& f, std::uint64_t start_offset = 0) : f_(f), fpos_(start_offset) {}
    // Reads up to n bytes into out; fewer only at end of file. Returns the count read.
    Result<std::size_t, IoError> read(std::uint8_t* out, std::size_t n);
    // Appends up to n bytes to out, growing it as bytes arrive; fewer only at end of file.
    Result<std::size_t, IoError> read_append(Bytes& out, std::size_t n);
    // Moves forward by n bytes (no end-of-file check when seeking past the buffer).
    Result<Unit, IoError> skip(std::uint64_t n);
    Result<Unit, IoError> seek(std::uint64_t offset);

private:
    File& f_;
    std::uint64_t fpos_;  // the file's position: just past the buffered bytes
    std::uint8_t buf_[kBufSize];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// Reads a whole file, or at most `limit` bytes of it.
Result<Bytes, IoError> read_file(Env& e, const std::string& path, std::size_t limit = SIZE_MAX);

// Durable replace under a fixed temporary name: creates or truncates tmp (0666 before the umask),
// writes data, fsyncs and closes it, renames it over path and fsyncs dir. A failed step returns its
// error and leaves tmp where it is; the next replace truncates it.
Result<Unit, IoError> replace_file(Env& e, const std::string& tmp, const std::string& path, const std::string& dir,
                                   ByteView data);
// The same with the content written by `write` into the open temporary file (for contents too
// large to hold in memory); its error ends the replace like a failed write.
using ContentWriter = std::function<Result<Unit, IoError>(File&)>;
Result<Unit, IoError> replace_file_with(Env& e, const std::string& tmp, const std::string& path,
                                        const std::string& dir, const ContentWriter& write);

// Joins a directory and a file name.
std::string join(const std::string& dir, const std::string& name);

// Whether the environment variable is set to exactly one of the given values ("1" or "true" for
// the node's boolean switches).
bool switch_set(const char* name, std::initializer_list<std::string_view> yes = {"1", "true"});

}  // namespace pelun_pos::env
