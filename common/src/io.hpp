// File helpers. Every durable replace in the program goes through durable_replace.
#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"

namespace pelun {

enum class IoKind {
    NotFound, PermissionDenied, AlreadyExists, UnexpectedEof, InvalidData, Interrupted, Other, AddrInUse,
    InvalidInput, Unsupported, TimedOut, WouldBlock, BrokenPipe
};

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;
    static IoError from_errno(int err, const std::string& context);
};

// IoError kind for an errno value.
IoKind io_kind_of(int err);

// Writes all of b to fd, retrying on EINTR and short writes.
Result<Unit, IoError> write_all(int fd, ByteView b);
// Writes text and a newline with one write call where possible, so lines of different threads
// never interleave; write errors are ignored (used for diagnostics on stdout and stderr).
void write_line(int fd, std::string_view text);
// Reads exactly n bytes (UnexpectedEof when the file ends first).
Result<Bytes, IoError> read_exact(int fd, std::size_t n);
// Reads a whole file.
Result<Bytes, IoError> read_file(const std::string& path);
// fsync of a directory (after creating, renaming or removing an entry in it).
Result<Unit, IoError> fsync_dir(const std::string& dir);
// Writes data to a fresh temporary file beside path (O_EXCL, given mode), fsyncs it, renames it
// over path and fsyncs the directory. The temporary file is removed on failure.
Result<Unit, IoError> durable_replace(const std::string& path, ByteView data, mode_t mode = 0644);
// The directory part of a path ("." when there is none).
std::string parent_dir(const std::string& path);

}  // namespace pelun
