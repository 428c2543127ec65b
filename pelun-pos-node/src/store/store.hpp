// The block log (blocks.log), its advisory index (blocks.idx) and the data-directory lock (LOCK).
//
// blocks.log: frames of [u32 length L][L bytes of envelope encoding], back to back, in chain order.
// blocks.idx: "PNSKIDX1" then 20-byte records (slot u64, offset u64, length u32) in log order.
// The log is durable (fdatasync per append); the index is not synced and is repaired at every open.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/store/known_frames.hpp"

namespace pelun_pos::store {

using pelun::ByteView;
using pelun::Bytes;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;
using pelun_pos_committee::header::BlockEnvelope;

inline constexpr char IDX_MAGIC[] = "PNSKIDX1";
inline constexpr std::size_t IDX_RECORD_LEN = 20;
inline constexpr std::uint32_t MIN_FRAME = 304;
inline constexpr std::uint32_t MAX_FRAME = 8 * 1024 * 1024;
inline constexpr int LOCK_ATTEMPTS = 8;

struct IndexRecord {
    std::uint64_t slot = 0;
    std::uint64_t offset = 0;  // position of the frame's length prefix in blocks.log
    std::uint32_t length = 0;  // L of the frame
    // offset + 4 + length, saturating at 2^64 - 1.
    std::uint64_t end() const;
    bool operator==(const IndexRecord&) const = default;
};

// An exclusive flock on <dir>/LOCK, held until the object is destroyed (the file stays).
class DirLock {
public:
    // Takes the lock and writes this process's id into LOCK. Refuses a directory that another
    // process holds (kind AddrInUse) and gives up after LOCK_ATTEMPTS replacements of the file.
    static Result<DirLock, IoError> acquire(const std::string& dir, env::Env& e = env::posix_env());
    const std::string& path() const { return path_; }

private:
    DirLock(std::string path, std::unique_ptr<env::File> f) : path_(std::move(path)), file_(std::move(f)) {}
    std::string path_;
    std::unique_ptr<env::File> file_;
};

// What scan_page answers: the page, or that the index pointed at something the log does not hold.
struct IndexDisagrees {
    std::uint64_t offset = 0;
};
using Page = std::vector<Bytes>;
using ScanResult = std::variant<Page, IndexDisagrees>;
// Takes one stored envelope encoding as it is read; answers whether to go on.
using EncodingSink = std::function<bool(Bytes&&)>;

// One frame of the log as a walk that leaves the bodies unread hands it out: where its length prefix
// sits, the length L of its envelope encoding, and the encoding's first 304 bytes (its header).
struct FrameHead {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    Bytes header;
};
// Takes one frame head; answers whether to go on.
using FrameHeadSink = std::function<bool(FrameHead&&)>;

// The log as a reader on another thread than the store's owner began with it: the generation of the
// known frames (when it checks against them), then the log file it opened and that file's count of
// tail rewrites, taken before it read anything. Bytes it reads in that file, then or later, are the
// ones the log held when it began as long as changed() still answers false after the read.
struct LogMark {
    std::string log_path;
    KnownFrames* known = nullptr;  // none: not checked against the known frames
    std::uint64_t generation = 0;
    std::optional<env::FileId> file;  // none: the file system gives no id (no rewrite is seen)
    const std::atomic<std::uint64_t>* rewrites = nullptr;
    std::uint64_t rewrites_before = 0;
    // The known frames' generation has moved, or a tail rewrite of the file has begun, since.
    bool changed() const;
};

// One frame of the log: where its length prefix sits and the envelope encoding it holds.
struct StoredFrame {
    std::uint64_t offset = 0;
    Bytes encoding;
    // Where the next frame starts.
    std::uint64_t end() const { return offset + 4 + encoding.size(); }
};

// blocks.rewrite, the record of a log rewrite in progress (see Store::replace_tail):
//   "PNSKRWT1", keep u64 (the log's first keep bytes stay), kept_at u64 (offset of the last kept
//   frame), kept_digest [32] (SHA3-256 of its envelope encoding; zeros when keep is 0), count u32,
//   count frames in the framing of blocks.log, then SHA3-256 of everything before it.
inline constexpr char REWRITE_MAGIC[] = "PNSKRWT1";
inline constexpr char REWRITE_FILE[] = "blocks.rewrite";

// The count of tail rewrites of one log file (by device and inode), odd while one is cutting and
// appending: Store::replace_tail moves it, and a reader on another thread (scan_each) hands out no
// frame it read while the count moved, so no frame mixed from two chains ever leaves the node.
std::atomic<std::uint64_t>& tail_rewrites(const env::FileId& log);

// One whole frame of the log as the replay reads it.
struct LogFrame {
    std::uint64_t offset = 0;  // position of its length prefix in blocks.log
    std::uint32_t length = 0;  // L: the length of its envelope encoding
    BlockEnvelope envelope;
    // offset + 4 + length: where the next frame starts.
    std::uint64_t end() const { return offset + 4 + length; }
};
// Takes one frame of the replay; answers whether to read on.
using FrameSink = std::function<bool(LogFrame&&)>;

// The name under which the part of the log from an offset on is set aside: this prefix and the
// offset in decimal (then ".<n>" when that name already holds other bytes).
inline constexpr std::string_view SET_ASIDE_PREFIX = "blocks.log.cut-at-";
// What Store::set_aside_from moved out of the log.
struct SetAside {
    std::string path;          // the copy of the removed bytes
    std::uint64_t frames = 0;  // whole frames at their start, one after the other
    std::uint64_t bytes = 0;
    std::uint64_t rest = 0;    // bytes after those frames that are no whole frame (0: all are frames)
};
// The whole frames of the log from an offset on, as far as their length words lead.
struct FrameCount {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;  // what they take, length words included: the next such frame would start there
};

class Store {
public:
    // Opens (creating when missing) blocks.log and blocks.idx under dir and repairs the index.
    static Result<Store, IoError> open(const std::string& dir, DirLock lock, env::Env& e = env::posix_env());

    // Reads the log from its start one frame at a time, each handed to sink (with its offset) before
    // the next is read, until the sink answers false or the log ends; only one frame is held at a
    // time. When the walk reaches bytes that are no whole frame (a length word cut short, or a frame
    // whose length runs past the end: a crash's torn tail, or a damaged length word with good frames
    // behind it), they are set aside (set_aside_from) and the log cut there, with one line on
    // standard error naming the log, the offset, the length claimed and the bytes left, and the copy;
    // the next append starts where the last whole frame ends. A frame over the cap or one that does
    // not decode ends the walk with an InvalidData error naming the log and the frame's offset
    // ("<path> at offset <n>: log frame over cap", "... : decode error: <text>").
    // Each frame read is checked against the index record of its place (read alongside, one record
    // at a time); at the first record that differs in slot, offset or length, or one left over when
    // the log ends, a line naming blocks.idx and the difference goes to standard error and the index
    // is rebuilt from the log. Frames after the last record are no difference.
    Result<Unit, IoError> read_each(const FrameSink& sink);
    // read_each collecting every envelope (tests and tools: the node's replay streams).
    Result<std::vector<BlockEnvelope>, IoError> read_all();
    // The whole frames from offset `from` (a frame boundary) on, reading only their length prefixes;
    // counting stops at a length over the cap or shorter than a header and at a frame the file ends
    // inside. Bytes of the log after the counted frames are no frame their length words lead to: a
    // damaged length word and what follows it (good frames among them, perhaps), or a torn last frame.
    Result<FrameCount, IoError> count_frames(std::uint64_t from = 0);

    // Takes the log from `offset` (a frame boundary below the log's length) to its end out of the
    // log without destroying it: copies those bytes durably to blocks.log.cut-at-<offset> (temporary
    // file, sync, rename, directory sync), or to the first free blocks.log.cut-at-<offset>.<n> when
    // that name holds other bytes (a copy of these very bytes, left by a start that stopped before
    // its cut, is kept and synced again); then cuts the log at offset and syncs it, as a torn tail
    // is cut, and cuts the index back to the frames before offset. The log is never cut before the
    // copy is durable. A failed copy is the error "could not set aside the <n> bytes of <log> from
    // offset <offset> on (<why>) in <copy>: <error>; the log was left as it was (...)", and its
    // temporary file is removed; a failure after the copy says where the bytes are saved.
    Result<SetAside, IoError> set_aside_from(std::uint64_t offset, std::string_view why);

    // Appends the envelope and makes it durable; a failure of the log write or sync ends the process
    // ("FATAL: block log append failed: ..."). The index record is written unsynced. An encoding
    // above MAX_FRAME bytes is refused (InvalidInput) and nothing is written: its frame could not be
    // read back.
    Result<Unit, IoError> append(const BlockEnvelope& envelope);
    // The same for an envelope already encoded (at least 304 bytes).
    Result<Unit, IoError> append_encoded(ByteView encoding);

    // Replaces the whole log by these envelope encodings (each at most MAX_FRAME bytes): writes
    // blocks.log.tmp, data-syncs and closes it, renames it over blocks.log, syncs the directory,
    // reopens the log, then truncates blocks.idx and rebuilds it. The first failing step's error is
    // returned; the store must not be used for appends after a failure.
    Result<Unit, IoError> rewrite(const std::vector<Bytes>& encodings);

    // Replaces what follows the frame `last_kept` (none: the whole log) by these envelope
    // encodings (each at most MAX_FRAME bytes), writing only the new frames; a reorganisation's
    // rewrite, bounded by the fork's depth. Crash-safe: the index is first cut to the kept frames,
    // then blocks.rewrite (the cut and the new frames) is made durable, then the log is cut, the
    // frames appended and data-synced, the index brought in line and the record removed. A crash
    // leaves either the old log or, once the record is durable, a record that Store::open carries
    // out. The first failing step's error is returned; the store must not be used for appends
    // after a failure.
    Result<Unit, IoError> replace_tail(const std::optional<StoredFrame>& last_kept,
                                       const std::vector<Bytes>& encodings);

    // The frame of the stored block with this slot and id: the index's record for the slot when the
    // frame there is that block, else a scan of the frames' headers; none when the log does not
    // hold it. Opens its own handles by path. A frame that the known frames say holds this block but
    // whose header hashes to another id is damaged: it is reported (KnownFrames::report_damage) and
    // the answer is none, with no scan.
    Result<std::optional<StoredFrame>, IoError> find_block(std::uint64_t slot, const pelun::Hash32& id) const;

    // The frames this store knows good, kept in step with the log: each appended or rewritten frame,
    // and each one the replay vouches for. Shared with the readers that serve peers.
    const std::shared_ptr<KnownFrames>& known_frames() const { return known_; }
    // The replay applied the block of the frame at offset (its envelope `length` bytes long) whose id
    // this is. Frames are vouched for in log order, before anything is appended.
    void vouch(std::uint64_t offset, std::uint32_t length, const pelun::Hash32& id);

    // Encodings of up to max stored blocks with a slot above after, in log order. Opens its own
    // handles by path; safe on any thread while the owner appends.
    static Result<std::vector<Bytes>, IoError> blocks_after(const std::string& dir, std::uint64_t after,
                                                            std::size_t max, env::Env& e = env::posix_env());
    // The same selection and order, each encoding handed to sink before the next is read; a sink
    // answering false ends the walk (success). An error can follow encodings already handed over.
    // With a record of known frames (what the transports serve: the store's known_frames()), the walk
    // ends quietly before the first frame the record does not hold (not known good yet), and before
    // one whose header no longer hashes to the id held for it (reported once, see KnownFrames);
    // without one, every whole frame is handed out as read.
    static Result<Unit, IoError> blocks_after_each(const std::string& dir, std::uint64_t after, std::size_t max,
                                                   KnownFrames* known, const EncodingSink& sink,
                                                   env::Env& e = env::posix_env());
    // The frames blocks_after_each hands out (the same selection, order and checks), their bodies
    // left unread: each frame's head, handed out only once the whole frame is in the log. `mark` is
    // set to the log as the walk that handed them out found it, so that their bytes can be read
    // later and checked against it.
    static Result<Unit, IoError> frame_heads_after(const std::string& dir, std::uint64_t after, std::size_t max,
                                                   KnownFrames* known, const FrameHeadSink& sink, LogMark& mark,
                                                   env::Env& e = env::posix_env());
    // One page of the log from start; with an expected slot, a first frame that does not match answers
    // IndexDisagrees instead.
    static Result<ScanResult, IoError> scan_page(const std::string& log_path, std::uint64_t start,
                                                 std::optional<std::uint64_t> expected, std::uint64_t after,
                                                 std::size_t max, env::Env& e = env::posix_env());
    // scan_page handing each encoding to sink, checking each frame against `known` as
    // blocks_after_each does (the reader took `generation` from it before anything was opened);
    // IndexDisagrees is only ever answered before the first encoding.
    static Result<std::optional<IndexDisagrees>, IoError> scan_each(const std::string& log_path, std::uint64_t start,
                                                                    std::optional<std::uint64_t> expected,
                                                                    std::uint64_t after, std::size_t max,
                                                                    KnownFrames* known, std::uint64_t generation,
                                                                    const EncodingSink& sink,
                                                                    env::Env& e = env::posix_env());

    const std::string& dir() const { return dir_; }
    std::uint64_t log_len() const { return log_len_; }
    std::string log_path() const { return env::join(dir_, "blocks.log"); }
    std::string idx_path() const { return env::join(dir_, "blocks.idx"); }

private:
    Store() = default;
    std::string dir_;
    std::optional<DirLock> lock_;
    std::uint64_t log_len_ = 0;
    std::unique_ptr<env::File> log_;
    std::unique_ptr<env::File> idx_;
    env::Env* env_ = nullptr;
    bool idx_broken_ = false;  // an index write failed: no more records until the next open
    std::shared_ptr<KnownFrames> known_ = std::make_shared<KnownFrames>();
};

// Brings blocks.idx in line with the log of length log_len: cuts a partial record, rebuilds a
// missing, foreign or stale index, and indexes the whole frames after the last record.
Result<Unit, IoError> repair_index(env::File& idx, const std::string& log_path, std::uint64_t log_len,
                                   env::Env& e = env::posix_env());

// Index record n.
Result<IndexRecord, IoError> idx_read(env::File& idx, std::uint64_t n);

// Carries out an interrupted log rewrite: when dir holds a blocks.rewrite whose kept frame the log
// still ends its kept part with, the log (open as `log`) is cut there, the record's frames are
// appended and synced, the index (`idx`) is cut to the kept frames, and the record is removed; the
// answer is the number of frames appended. A record that no longer fits the log is set aside with
// a warning (answer none); a damaged one is an InvalidData error. Called by Store::open.
Result<std::optional<std::size_t>, IoError> finish_rewrite(const std::string& dir, env::File& log, env::File& idx,
                                                           env::Env& e = env::posix_env());

// Counts failed appends (the metrics table installs its counter here); none by default.
using AppendFailureHook = void (*)();
void set_append_failure_hook(AppendFailureHook hook);
AppendFailureHook append_failure_hook();

}  // namespace pelun_pos::store
