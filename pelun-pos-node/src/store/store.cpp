#include "common/src/io.hpp"
#include "pelun-pos-node/src/store/store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <unistd.h>

#include "pelun-pos-node/src/codec.hpp"

namespace pelun_pos::store {

using pelun::Err;
using pelun::IoKind;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t SLOT_AT = 100;  // slot field inside the 304 header bytes

std::atomic<AppendFailureHook> g_append_failure_hook{nullptr};

[[noreturn]] void fatal(const std::string& text) {
    std::fflush(stdout);
    pelun::write_line(2, text);
    ::_exit(1);
}

IoError invalid_data(const std::string& msg) { return IoError{IoKind::InvalidData, msg}; }

// A damaged log or index, named with the file and the offset where the damage was met.
IoError damaged(const std::string& path, std::uint64_t offset, std::string_view what) {
    return invalid_data(fmt::format("{} at offset {}: {}", path, offset, what));
}

// Reads until n bytes or end of file; returns the count.
Result<std::size_t, IoError> read_full(env::File& f, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = f.read(out + got, n - got);
        if (!r) return Err(r.error());
        if (*r == 0) break;
        got += *r;
    }
    return got;
}

std::uint64_t sat_frame_end(std::uint64_t offset, std::uint64_t len) {
    if (offset > U64_MAX - 4) return U64_MAX;
    std::uint64_t a = offset + 4;
    return len > U64_MAX - a ? U64_MAX : a + len;
}

Bytes encode_record(const IndexRecord& r) {
    Bytes b;
    b.reserve(IDX_RECORD_LEN);
    pelun::put_u64(b, r.slot);
    pelun::put_u64(b, r.offset);
    pelun::put_u32(b, r.length);
    return b;
}

// Whether the log holds, at rec.offset, a frame of rec.length bytes whose header has rec.slot.
Result<bool, IoError> record_matches_log(const IndexRecord& rec, const std::string& log_path, env::Env& e) {
    if (rec.length < MIN_FRAME || rec.length > MAX_FRAME) return false;
    auto f = e.open(log_path, env::kRead);
    if (!f) return Err(f.error());
    if (auto s = (*f)->seek(rec.offset); !s) return Err(s.error());
    std::uint8_t buf[4 + SLOT_AT + 8];
    auto got = read_full(**f, buf, sizeof buf);
    if (!got) return Err(got.error());
    if (*got < sizeof buf) return false;
    return pelun::le32(buf) == rec.length && pelun::le64(buf + 4 + SLOT_AT) == rec.slot;
}

constexpr std::size_t COPY_CHUNK = 64 * 1024;

// Hands the bytes [from, from + len) of the file at path to take, in chunks; UnexpectedEof when the
// file ends first.
Result<Unit, IoError> each_chunk(env::Env& e, const std::string& path, std::uint64_t from, std::uint64_t len,
                                 const std::function<Result<Unit, IoError>(ByteView)>& take) {
    auto f = e.open(path, env::kRead);
    if (!f) return Err(f.error());
    if (auto s = (*f)->seek(from); !s) return Err(s.error());
    Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, COPY_CHUNK)));
    for (std::uint64_t left = len; left > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        auto got = read_full(**f, buf.data(), want);
        if (!got) return Err(got.error());
        if (*got < want) return Err(IoError{IoKind::UnexpectedEof, path + ": ended while being copied"});
        if (auto t = take(ByteView(buf.data(), want)); !t) return t;
        left -= want;
    }
    return Unit{};
}

// Whether the file at copy holds exactly the bytes [from, from + len) of the log.
Result<bool, IoError> holds_tail(env::Env& e, const std::string& copy, const std::string& log_path,
                                 std::uint64_t from, std::uint64_t len) {
    auto size = e.file_size(copy);
    if (!size) return Err(size.error());
    if (*size != len) return false;
    auto c = e.open(copy, env::kRead);
    if (!c) return Err(c.error());
    Bytes theirs(COPY_CHUNK);
    bool same = true;
    auto r = each_chunk(e, log_path, from, len, [&](ByteView ours) -> Result<Unit, IoError> {
        if (!same) return Unit{};
        auto got = read_full(**c, theirs.data(), ours.size());
        if (!got) return Err(got.error());
        same = *got == ours.size() && std::memcmp(theirs.data(), ours.data(), ours.size()) == 0;
        return Unit{};
    });
    if (!r) return Err(r.error());
    return same;
}

// Cuts the index back to the records of frames that start before offset (the records follow the
// log order); repair_index then checks the last one against the log.
Result<Unit, IoError> cut_index_at(env::File& idx, std::uint64_t offset) {
    auto m = idx.size();
    if (!m) return Err(m.error());
    if (*m < 8) return Unit{};
    std::uint64_t lo = 0, hi = (*m - 8) / IDX_RECORD_LEN;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto rec = idx_read(idx, mid);
        if (!rec) return Err(rec.error());
        if (rec->offset >= offset) hi = mid;
        else lo = mid + 1;
    }
    return idx.truncate(8 + IDX_RECORD_LEN * lo);
}

}  // namespace

std::uint64_t IndexRecord::end() const { return sat_frame_end(offset, length); }

void set_append_failure_hook(AppendFailureHook hook) { g_append_failure_hook.store(hook); }
AppendFailureHook append_failure_hook() { return g_append_failure_hook.load(); }

// ---- DirLock ----

Result<DirLock, IoError> DirLock::acquire(const std::string& dir, env::Env& e) {
    const std::string path = env::join(dir, "LOCK");
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        bool created = true;
        auto opened = e.open(path, env::kWrite | env::kCreate | env::kExclusive);
        if (!opened) {
            if (opened.error().kind != IoKind::AlreadyExists) return Err(opened.error());
            created = false;
            opened = e.open(path, env::kWrite);
            if (!opened) {
                if (opened.error().kind == IoKind::NotFound) continue;  // removed meanwhile
                return Err(opened.error());
            }
        }
        std::unique_ptr<env::File> f = std::move(opened).value();
        auto locked = f->try_lock();
        if (!locked && created) return Err(locked.error());
        if (!locked || !*locked) {
            std::string holder;
            if (auto rf = e.open(path, env::kRead)) {
                std::uint8_t buf[256];
                if (auto got = read_full(**rf, buf, sizeof buf)) holder.assign(buf, buf + *got);
            }
            auto first = holder.find_first_not_of(" \t\r\n\v\f");
            auto last = holder.find_last_not_of(" \t\r\n\v\f");
            holder = first == std::string::npos ? std::string() : holder.substr(first, last - first + 1);
            return Err(IoError{
                IoKind::AddrInUse,
                fmt::format("data dir is already in use by another pelun-pos process (lock {}{}). Refusing to "
                            "start: two nodes over one data dir hold one keystore, reach the same duty and both "
                            "sign it, which is the equivocation evidence slashing burns stake for. Stop the "
                            "other process first.",
                            path, holder.empty() ? std::string() : ", pid " + holder)});
        }
        // The file may have been replaced between our open and our flock.
        auto mine = f->id();
        if (!mine) return Err(mine.error());
        auto on_disk = e.stat_id(path);
        if (!on_disk) {
            if (on_disk.error().kind == IoKind::NotFound) continue;
            return Err(on_disk.error());
        }
        if (!(*mine == *on_disk)) continue;
        if (auto t = f->truncate(0); !t) return Err(t.error());
        std::string pid = std::to_string(::getpid()) + "\n";
        if (auto w = f->write(pelun::view(pid)); !w) return Err(w.error());
        if (auto s = f->sync(); !s) return Err(s.error());
        return DirLock(path, std::move(f));
    }
    return Err(IoError{IoKind::Other,
                       fmt::format("could not settle the data-dir lock {} after {} attempts: the file keeps being "
                                   "replaced underneath this process. Refusing to start.",
                                   path, LOCK_ATTEMPTS)});
}

// ---- index ----

Result<IndexRecord, IoError> idx_read(env::File& idx, std::uint64_t n) {
    if (n > (U64_MAX - 8) / IDX_RECORD_LEN) {
        return Err(invalid_data(fmt::format("{}: index record offset overflow (record {})", idx.path(), n)));
    }
    const std::uint64_t at = 8 + IDX_RECORD_LEN * n;
    if (auto s = idx.seek(at); !s) return Err(s.error());
    std::uint8_t b[IDX_RECORD_LEN];
    auto got = read_full(idx, b, sizeof b);
    if (!got) return Err(got.error());
    if (*got < sizeof b) {
        return Err(IoError{IoKind::UnexpectedEof, fmt::format("{} at offset {}: short index record", idx.path(), at)});
    }
    return IndexRecord{pelun::le64(b), pelun::le64(b + 8), pelun::le32(b + 16)};
}

Result<Unit, IoError> repair_index(env::File& idx, const std::string& log_path, std::uint64_t log_len,
                                   env::Env& e) {
    auto m = idx.size();
    if (!m) return Err(m.error());
    std::optional<std::uint64_t> resume;
    if (*m >= 8) {
        std::uint8_t magic[8];
        bool magic_ok = false;
        if (idx.seek(0)) {
            auto got = read_full(idx, magic, 8);
            magic_ok = got && *got == 8 && std::memcmp(magic, IDX_MAGIC, 8) == 0;
        }
        if (magic_ok) {
            std::uint64_t n = (*m - 8) / IDX_RECORD_LEN;
            if (8 + IDX_RECORD_LEN * n != *m) {
                if (auto t = idx.truncate(8 + IDX_RECORD_LEN * n); !t) return Err(t.error());
            }
            if (n == 0) {
                resume = 0;
            } else {
                auto last = idx_read(idx, n - 1);
                if (!last) return Err(last.error());
                if (last->end() <= log_len) {
                    // The last record must describe the frame the log really holds there.
                    auto same = record_matches_log(*last, log_path, e);
                    if (!same) return Err(same.error());
                    if (*same) resume = last->end();
                }
            }
        }
    }
    if (!resume) {
        if (auto t = idx.truncate(0); !t) return Err(t.error());
        if (auto s = idx.seek(0); !s) return Err(s.error());
        if (auto w = idx.write(pelun::view(std::string_view(IDX_MAGIC, 8))); !w) return Err(w.error());
        resume = 0;
    }
    std::uint64_t p = *resume;
    if (p >= log_len) return idx.datasync();

    auto size = e.file_size(log_path);
    if (!size) return Err(size.error());
    const std::uint64_t S = *size;
    auto lf = e.open(log_path, env::kRead);
    if (!lf) return Err(lf.error());
    env::BufReader r(**lf);
    if (auto s = r.seek(p); !s) return Err(s.error());
    Bytes records;
    for (;;) {
        std::uint8_t head[4 + 304];
        auto got = r.read(head, 4);
        if (!got) return Err(got.error());
        if (*got < 4) break;
        std::uint32_t L = pelun::le32(head);
        if (L < MIN_FRAME || L > MAX_FRAME) break;
        if (p > U64_MAX - 4 - L || p + 4 + L > S) break;  // torn frame
        got = r.read(head + 4, 304);
        if (!got) return Err(got.error());
        if (*got < 304) break;
        IndexRecord rec{pelun::le64(head + 4 + SLOT_AT), p, L};
        Bytes enc = encode_record(rec);
        records.insert(records.end(), enc.begin(), enc.end());
        if (!r.skip(L - 304)) break;
        p += 4 + static_cast<std::uint64_t>(L);
    }
    if (!records.empty()) {
        if (auto s = idx.seek_end(); !s) return Err(s.error());
        if (auto w = idx.write(records); !w) return Err(w.error());
    }
    return idx.datasync();
}

// ---- Store ----

Result<Store, IoError> Store::open(const std::string& dir, DirLock lock, env::Env& e) {
    Store s;
    s.dir_ = dir;
    s.env_ = &e;
    const std::string log_path = s.log_path();
    auto before = e.file_size(log_path);
    bool log_created = false;
    if (!before) {
        if (before.error().kind != IoKind::NotFound) return Err(before.error());
        log_created = true;
    }
    auto lf = e.open(log_path, env::kRead | env::kAppend | env::kCreate);
    if (!lf) return Err(lf.error());
    s.log_ = std::move(lf).value();
    auto xf = e.open(s.idx_path(), env::kRead | env::kWrite | env::kCreate);
    if (!xf) return Err(xf.error());
    s.idx_ = std::move(xf).value();
    // A rewrite that a crash interrupted is carried out before anything reads the log.
    if (auto f = finish_rewrite(dir, *s.log_, *s.idx_, e); !f) return Err(f.error());
    auto len = s.log_->size();
    if (!len) return Err(len.error());
    s.log_len_ = *len;
    // A new log's directory entry must be durable before the first append is.
    if (log_created) {
        if (auto d = e.sync_dir(dir); !d) return Err(d.error());
    }
    if (auto r = repair_index(*s.idx_, log_path, s.log_len_, e); !r) return Err(r.error());
    s.lock_.emplace(std::move(lock));
    return s;
}

namespace {

// Walks blocks.idx record by record beside the replay's walk of the log, through its own buffered
// reader (nothing of the index is held but one record), and keeps the first record that does not
// describe the frame of its place.
class IndexWalk {
public:
    static Result<IndexWalk, IoError> open(env::Env& e, const std::string& path) {
        auto f = e.open(path, env::kRead);
        if (!f) return Err(f.error());
        IndexWalk w(path, std::move(f).value());
        std::uint8_t magic[8];
        auto got = w.reader_->read(magic, sizeof magic);
        if (!got) return Err(got.error());
        // Store::open wrote or checked the magic; anything else stops the comparison.
        w.done_ = *got < sizeof magic || std::memcmp(magic, IDX_MAGIC, 8) != 0;
        return w;
    }

    // Frame n of the log is `real`. A log with more frames than records (an index append that
    // failed) is no disagreement: the walk stops at the last record.
    Result<Unit, IoError> frame(std::uint64_t n, const IndexRecord& real) {
        if (done_) return Unit{};
        auto rec = next();
        if (!rec) return Err(rec.error());
        if (!*rec) {
            done_ = true;
        } else if (!(**rec == real)) {
            disagrees_ = fmt::format("{}: record {} says slot {} at offset {} ({} bytes), but frame {} of the log is "
                                     "slot {} at offset {} ({} bytes); the index is rebuilt from the log",
                                     path_, n, (*rec)->slot, (*rec)->offset, (*rec)->length, n, real.slot,
                                     real.offset, real.length);
            done_ = true;
        }
        return Unit{};
    }

    // The log ended on a frame boundary after n frames, at offset end: a record left over describes a
    // frame the log does not hold.
    Result<Unit, IoError> log_ended(std::uint64_t n, std::uint64_t end) {
        if (done_) return Unit{};
        auto rec = next();
        if (!rec) return Err(rec.error());
        if (*rec) {
            disagrees_ = fmt::format("{}: record {} says slot {} at offset {} ({} bytes), but the log ends after {} "
                                     "frames, at offset {}; the index is rebuilt from the log",
                                     path_, n, (*rec)->slot, (*rec)->offset, (*rec)->length, n, end);
        }
        done_ = true;
        return Unit{};
    }

    // The line naming the first disagreement, if there was one.
    const std::optional<std::string>& disagreement() const { return disagrees_; }

private:
    IndexWalk(std::string path, std::unique_ptr<env::File> f)
        : path_(std::move(path)), file_(std::move(f)), reader_(std::make_unique<env::BufReader>(*file_)) {}

    // The next whole record; none at the end of the index.
    Result<std::optional<IndexRecord>, IoError> next() {
        std::uint8_t b[IDX_RECORD_LEN];
        auto got = reader_->read(b, sizeof b);
        if (!got) return Err(got.error());
        if (*got < sizeof b) return std::optional<IndexRecord>{};
        return std::optional<IndexRecord>(IndexRecord{pelun::le64(b), pelun::le64(b + 8), pelun::le32(b + 16)});
    }

    std::string path_;
    std::unique_ptr<env::File> file_;
    std::unique_ptr<env::BufReader> reader_;
    bool done_ = false;
    std::optional<std::string> disagrees_;
};

}  // namespace

Result<Unit, IoError> Store::read_each(const FrameSink& sink) {
    const std::string path = log_path();
    auto f = env_->open(path, env::kRead);
    if (!f) return Err(f.error());
    auto index = IndexWalk::open(*env_, idx_path());
    if (!index) return Err(index.error());
    env::BufReader r(**f);
    std::uint64_t b = 0;
    std::uint64_t n = 0;  // frames read
    Bytes frame;
    // What ends the log before a frame boundary (empty: nothing), and what that may be.
    std::string torn;
    std::string_view cause;
    for (;;) {
        std::uint8_t len[4];
        auto got = r.read(len, 4);
        if (!got) return Err(got.error());
        if (*got == 0) {  // ends on a frame boundary
            if (auto x = index->log_ended(n, b); !x) return x;
            break;
        }
        if (*got < 4) {
            torn = fmt::format("only {} bytes of a frame's length word are left", *got);
            break;
        }
        const std::uint32_t L = pelun::le32(len);
        if (L > MAX_FRAME) return Err(damaged(path, b, "log frame over cap"));
        frame.clear();
        auto body = r.read_append(frame, L);
        if (!body) return Err(body.error());
        if (*body < L) {
            // A crash tears only the last frame; a damaged length word looks the same and hides every
            // frame after it, so nothing here is thrown away.
            torn = fmt::format("a frame claims {} bytes, but only {} follow its length word", L, *body);
            cause = " (a last frame torn by a crash, or a damaged length word)";
            break;
        }
        auto env = codec::decode_envelope(frame);
        if (!env) return Err(damaged(path, b, env.error().to_string()));
        if (auto x = index->frame(n, IndexRecord{env->header.slot, b, L}); !x) return x;
        ++n;
        if (!sink(LogFrame{b, L, std::move(env).value()})) break;
        b += 4 + static_cast<std::uint64_t>(L);
    }
    // A false record is rebuilt before anything cuts the index by its records' offsets.
    if (const auto& line = index->disagreement()) {
        pelun::write_line(2, "store: " + *line);
        if (auto t = idx_->truncate(0); !t) return Err(t.error());
        if (auto x = repair_index(*idx_, path, log_len_, *env_); !x) return x;
        idx_broken_ = false;
    }
    if (torn.empty()) return Unit{};
    auto aside = set_aside_from(b, torn);
    if (!aside) return Err(aside.error());
    pelun::write_line(2, fmt::format("store: {}: at offset {}, {}{}; the log is cut there, and the {} bytes from "
                                     "that offset on are set aside in {}",
                                     path, b, torn, cause, aside->bytes, aside->path));
    return Unit{};
}

Result<std::vector<BlockEnvelope>, IoError> Store::read_all() {
    std::vector<BlockEnvelope> out;
    auto r = read_each([&](LogFrame&& f) {
        out.push_back(std::move(f.envelope));
        return true;
    });
    if (!r) return Err(r.error());
    return out;
}

Result<FrameCount, IoError> Store::count_frames(std::uint64_t from) {
    const std::string path = log_path();
    auto size = env_->file_size(path);
    if (!size) return Err(size.error());
    auto f = env_->open(path, env::kRead);
    if (!f) return Err(f.error());
    env::BufReader r(**f);
    if (auto s = r.seek(from); !s) return Err(s.error());
    FrameCount n;
    for (std::uint64_t p = from;;) {
        std::uint8_t len[4];
        auto got = r.read(len, 4);
        if (!got) return Err(got.error());
        if (*got < 4) break;
        const std::uint32_t L = pelun::le32(len);
        if (L < MIN_FRAME || L > MAX_FRAME || sat_frame_end(p, L) > *size) break;
        if (auto s = r.skip(L); !s) return Err(s.error());
        p += 4 + static_cast<std::uint64_t>(L);
        ++n.frames;
        n.bytes = p - from;
    }
    return n;
}

Result<SetAside, IoError> Store::set_aside_from(std::uint64_t offset, std::string_view why) {
    const std::string path = log_path();
    auto size = log_->size();
    if (!size) return Err(size.error());
    if (offset >= *size) {
        return Err(IoError{IoKind::InvalidInput,
                           fmt::format("{}: nothing to set aside at offset {} of {} bytes", path, offset, *size)});
    }
    SetAside aside;
    aside.bytes = *size - offset;
    // Every failure up to the durable copy leaves the log as it was; the text says so.
    auto not_saved = [&](const IoError& err) {
        return IoError{err.kind, fmt::format("could not set aside the {} bytes of {} from offset {} on ({}){}: {}; "
                                             "the log was left as it was (mend that, then start again)",
                                             aside.bytes, path, offset, why,
                                             aside.path.empty() ? std::string() : " in " + aside.path, err.message)};
    };
    auto frames = count_frames(offset);
    if (!frames) return Err(not_saved(frames.error()));
    aside.frames = frames->frames;
    aside.rest = aside.bytes - std::min(frames->bytes, aside.bytes);

    // The first name that is free or already holds these bytes.
    const std::string base = env::join(dir_, fmt::format("{}{}", SET_ASIDE_PREFIX, offset));
    bool present = false;
    for (std::uint64_t n = 0;; ++n) {
        const std::string name = n == 0 ? base : fmt::format("{}.{}", base, n);
        auto there = env_->file_size(name);
        if (!there) {
            if (there.error().kind != IoKind::NotFound) return Err(not_saved(there.error()));
            aside.path = name;
            break;
        }
        auto same = holds_tail(*env_, name, path, offset, aside.bytes);
        if (!same) return Err(not_saved(same.error()));
        if (*same) {
            aside.path = name;
            present = true;
            break;
        }
    }
    if (present) {
        // Written by an earlier start; made durable again in case that start ended before its syncs did.
        auto f = env_->open(aside.path, env::kRead);
        auto s = f ? (*f)->sync() : Result<Unit, IoError>(Err(f.error()));
        if (s) s = env_->sync_dir(dir_);
        if (!s) return Err(not_saved(s.error()));
    } else {
        const std::string tmp = aside.path + ".tmp";
        auto copied = env::replace_file_with(*env_, tmp, aside.path, dir_, [&](env::File& out) {
            return each_chunk(*env_, path, offset, aside.bytes, [&](ByteView chunk) { return out.write(chunk); });
        });
        if (!copied) {
            // A copy that never became durable under its name is of no use; the name is this store's own.
            IoError err = not_saved(copied.error());
            if (auto gone = env_->remove_file(tmp); !gone && gone.error().kind != IoKind::NotFound) {
                err.message += fmt::format("; {} could not be removed either ({})", tmp, gone.error().message);
            }
            return Err(std::move(err));
        }
    }

    // Nothing is lost from here on: a failure leaves the copy, and the next start finds it again.
    auto cut_failed = [&](const IoError& err) {
        return IoError{err.kind, fmt::format("the {} bytes of {} from offset {} on ({}) are saved in {}, but cutting "
                                             "the log there failed: {}",
                                             aside.bytes, path, offset, why, aside.path, err.message)};
    };
    known_->cut(offset);
    if (auto t = log_->truncate(offset); !t) return Err(cut_failed(t.error()));
    if (auto s = log_->sync(); !s) return Err(cut_failed(s.error()));
    log_len_ = offset;
    if (auto c = cut_index_at(*idx_, offset); !c) return Err(cut_failed(c.error()));
    if (auto r = repair_index(*idx_, path, log_len_, *env_); !r) return Err(cut_failed(r.error()));
    return aside;
}

void Store::vouch(std::uint64_t offset, std::uint32_t length, const pelun::Hash32& id) {
    known_->add(offset, id, offset + 4 + static_cast<std::uint64_t>(length));
}

Result<Unit, IoError> Store::append(const BlockEnvelope& envelope) {
    return append_encoded(codec::encode_envelope(envelope));
}

namespace {

IoError over_cap(std::size_t len) {
    return IoError{IoKind::InvalidInput,
                   fmt::format("block envelope of {} bytes is over the {}-byte frame cap", len, MAX_FRAME)};
}

}  // namespace

Result<Unit, IoError> Store::append_encoded(ByteView encoding) {
    if (encoding.size() > MAX_FRAME) return Err(over_cap(encoding.size()));
    const auto L = static_cast<std::uint32_t>(encoding.size());
    Bytes frame;
    frame.reserve(4 + encoding.size());
    pelun::put_u32(frame, L);
    pelun::put_raw(frame, encoding);
    // Known before its first byte is written: a reader never meets a frame it cannot check.
    if (encoding.size() >= MIN_FRAME) known_->add(log_len_, block_id_of(encoding), log_len_ + frame.size());
    auto w = log_->write(frame);
    if (w) w = log_->datasync();
    if (!w) {
        if (auto hook = g_append_failure_hook.load()) hook();
        fatal("FATAL: block log append failed: " + w.error().message);
    }
    IndexRecord rec{encoding.size() >= SLOT_AT + 8 ? pelun::le64(encoding.data() + SLOT_AT) : 0, log_len_, L};
    log_len_ += 4 + static_cast<std::uint64_t>(L);
    if (idx_broken_) return Unit{};
    auto s = idx_->seek_end();
    Result<Unit, IoError> iw = s ? idx_->write(encode_record(rec)) : Result<Unit, IoError>(Err(s.error()));
    if (!iw) {
        // A partly written record would shift every later one; stop indexing until the next open.
        idx_broken_ = true;
        pelun::write_line(2, "store: block-index append failed (" + iw.error().message +
                       "); it will be rebuilt on next open");
    }
    return Unit{};
}

Result<Unit, IoError> Store::rewrite(const std::vector<Bytes>& encodings) {
    for (const Bytes& enc : encodings) {
        if (enc.size() > MAX_FRAME) return Err(over_cap(enc.size()));
    }
    const std::vector<KnownFrames::Frame> known = KnownFrames::laid_out(0, encodings);
    const std::string tmp_path = env::join(dir_, "blocks.log.tmp");
    {
        auto tf = env_->open(tmp_path, env::kWrite | env::kCreate | env::kTruncate);
        if (!tf) return Err(tf.error());
        env::File& tmp = **tf;
        // Frames go out in batches of about a megabyte.
        Bytes batch;
        for (const Bytes& enc : encodings) {
            pelun::put_u32(batch, static_cast<std::uint32_t>(enc.size()));
            pelun::put_raw(batch, enc);
            if (batch.size() >= (1u << 20)) {
                if (auto w = tmp.write(batch); !w) return Err(w.error());
                batch.clear();
            }
        }
        if (!batch.empty()) {
            if (auto w = tmp.write(batch); !w) return Err(w.error());
        }
        if (auto s = tmp.datasync(); !s) return Err(s.error());
        if (auto c = tmp.close(); !c) return Err(c.error());
    }
    // Readers on other threads may hold the old log, or open either one while it is renamed in.
    known_->cut(0);
    if (auto r = env_->rename(tmp_path, log_path()); !r) return Err(r.error());
    if (auto d = env_->sync_dir(dir_); !d) return Err(d.error());
    auto lf = env_->open(log_path(), env::kRead | env::kAppend | env::kCreate);
    if (!lf) return Err(lf.error());
    log_ = std::move(lf).value();
    auto size = log_->size();
    if (!size) return Err(size.error());
    log_len_ = *size;
    known_->refill(known, log_len_);
    if (auto t = idx_->truncate(0); !t) return Err(t.error());
    if (auto r = repair_index(*idx_, log_path(), log_len_, *env_); !r) return Err(r.error());
    idx_broken_ = false;
    return Unit{};
}

bool LogMark::changed() const {
    if (known && known->moved(generation)) return true;
    return rewrites && (rewrites_before % 2 != 0 || rewrites->load() != rewrites_before);
}

namespace {

// Takes a frame that a walk hands out: its offset, L, and its encoding (whole, or its header alone
// when the walk leaves bodies unread); answers whether to go on.
using WalkSink = std::function<bool(std::uint64_t offset, std::uint32_t length, Bytes&& bytes)>;

// scan_each's walk; with `bodies` false a frame to hand out is handed out with its header alone, once
// the log holds it whole. `mark` is taken when the log is opened (its generation is the caller's).
Result<std::optional<IndexDisagrees>, IoError> walk_log(const std::string& log_path, std::uint64_t start,
                                                        std::optional<std::uint64_t> expected, std::uint64_t after,
                                                        std::size_t max, KnownFrames* known, std::uint64_t generation,
                                                        bool bodies, const WalkSink& sink, LogMark& mark,
                                                        env::Env& e) {
    using Answer = std::optional<IndexDisagrees>;
    using Held = KnownFrames::Answer::Kind;
    auto f = e.open(log_path, env::kRead);
    if (!f) return Err(f.error());
    // Taken before anything is read: a frame read while the engine rewrites the log's tail is not
    // handed out (it may hold bytes of both chains).
    mark = LogMark{log_path, known, generation, std::nullopt, nullptr, 0};
    if (auto file_id = (*f)->id()) {
        mark.file = *file_id;
        mark.rewrites = &tail_rewrites(*file_id);
        mark.rewrites_before = mark.rewrites->load();
    }
    // A walk that hands out whole frames reads through a buffer. One that leaves bodies unread reads
    // each frame's length and header alone, straight from the file at the frame's offset, and passes
    // over its body by seeking: a buffer would read the bodies of frames smaller than itself, and the
    // answer's pieces read them again.
    env::BufReader r(**f);
    if (start != 0 && bodies) {
        if (auto s = r.seek(start); !s) return Err(s.error());
    }
    constexpr std::size_t HEAD = 4 + 304;
    std::uint8_t head[HEAD];
    bool first = true;
    std::uint64_t at = start;  // the frame's offset
    std::uint64_t size_seen = 0;  // the log's size when last asked (walks that leave bodies unread)
    for (std::size_t handed = 0; handed < max;) {
        std::size_t have = 0;  // bytes of head[] read: its length, then (without bodies) its header
        if (bodies) {
            auto got = r.read(head, 4);
            if (!got) return Err(got.error());
            have = *got;
        } else {
            if (auto s = (*f)->seek(at); !s) return Err(s.error());
            auto got = read_full(**f, head, HEAD);
            if (!got) return Err(got.error());
            have = *got;
        }
        if (have < 4) break;
        std::uint32_t L = pelun::le32(head);
        const bool check = first && expected.has_value();
        KnownFrames::Answer held;
        if (known) {
            held = known->at(at, generation);
            // No frame boundary among the known frames: the index pointed between two.
            if (held.kind == Held::Unknown && held.inside && check) return Answer(IndexDisagrees{start});
            // Not known good yet, or the log moved since this reader began.
            if (held.kind == Held::Unknown || held.kind == Held::Moved) break;
        }
        if (L > MAX_FRAME) {
            if (check) return Answer(IndexDisagrees{start});
            return Err(damaged(log_path, at, "log frame over cap"));
        }
        if (L < MIN_FRAME) {
            if (check) return Answer(IndexDisagrees{start});
            return Err(damaged(log_path, at, "log frame shorter than a header"));
        }
        Bytes enc;
        if (bodies) {
            auto h = r.read_append(enc, 304);
            if (!h) return Err(h.error());
            if (*h < 304) break;
        } else {
            if (have < HEAD) break;
            enc.assign(head + 4, head + HEAD);
        }
        std::uint64_t slot = pelun::le64(enc.data() + SLOT_AT);
        const bool handing = slot > after;
        // A frame to hand out (or the one the index names) whose header no longer hashes to the id
        // held for it ends the walk: nothing is handed out from a damaged frame on. One passed over
        // is not hashed.
        if (known && (handing || check)) {
            if (held.kind == Held::Damaged) break;
            if (const pelun::Hash32 found = block_id_of(enc); found != held.id) {
                known->report_damage(log_path, at, slot, found, generation);
                break;
            }
        }
        if (check && slot != *expected) return Answer(IndexDisagrees{start});
        first = false;
        if (handing && bodies) {
            auto rest = r.read_append(enc, L - 304);
            if (!rest) return Err(rest.error());
            if (*rest < L - 304) break;
            if (mark.changed()) break;  // the body may be another chain's
            ++handed;
            if (!sink(at, L, std::move(enc))) break;
        } else {
            if (handing) {
                // Handed out only once it is whole: a frame being appended is known before its bytes
                // are all written.
                const std::uint64_t end = at + 4 + static_cast<std::uint64_t>(L);
                if (end > size_seen) {
                    auto size = (*f)->size();
                    if (!size) return Err(size.error());
                    size_seen = *size;
                }
                if (end > size_seen) break;
                if (mark.changed()) break;  // the header may be another chain's
                ++handed;
                if (!sink(at, L, std::move(enc))) break;
            }
            // Without bodies the next frame's head is read from its offset.
            if (bodies) {
                if (auto s = r.skip(L - 304); !s) {
                    if (s.error().kind == IoKind::UnexpectedEof) break;
                    return Err(s.error());
                }
            }
        }
        at += 4 + static_cast<std::uint64_t>(L);
    }
    return Answer{};
}

// blocks_after_each's walk, handing out whole encodings or (with `bodies` false) frame heads.
Result<Unit, IoError> walk_after(const std::string& dir, std::uint64_t after, std::size_t max, KnownFrames* known,
                                 bool bodies, const WalkSink& sink, LogMark& mark, env::Env& e) {
    // Taken before the log is opened: a log renamed in or cut after this moment is never checked
    // against frames recorded for another.
    const std::uint64_t generation = known ? known->generation() : 0;
    const std::string log_path = env::join(dir, "blocks.log");
    auto size = e.file_size(log_path);
    if (!size) return Err(size.error());
    const std::uint64_t S = *size;

    struct Plan {
        std::uint64_t start = 0;
        std::optional<std::uint64_t> expected;
        bool empty = false;
    };
    // Every failure here means: serve from a full scan.
    auto plan_from_index = [&]() -> std::optional<Plan> {
        auto xf = e.open(env::join(dir, "blocks.idx"), env::kRead);
        if (!xf) return std::nullopt;
        env::File& idx = **xf;
        auto m = idx.size();
        if (!m || *m < 8) return std::nullopt;
        std::uint8_t magic[8];
        auto got = read_full(idx, magic, 8);
        if (!got || *got != 8 || std::memcmp(magic, IDX_MAGIC, 8) != 0) return std::nullopt;
        const std::uint64_t n = (*m - 8) / IDX_RECORD_LEN;
        if (n == 0) return Plan{};
        auto last = idx_read(idx, n - 1);
        if (!last || last->end() > S) return std::nullopt;
        std::uint64_t lo = 0, hi = n;
        while (lo < hi) {
            std::uint64_t mid = lo + (hi - lo) / 2;
            auto rec = idx_read(idx, mid);
            if (!rec) return std::nullopt;
            if (rec->slot > after) hi = mid;
            else lo = mid + 1;
        }
        if (lo == n) {
            if (last->end() >= S) return Plan{0, std::nullopt, true};
            return Plan{last->end(), std::nullopt, false};
        }
        if (lo > 0) {
            auto prev = idx_read(idx, lo - 1);
            if (!prev || prev->slot > after) return std::nullopt;
        }
        auto rec = idx_read(idx, lo);
        if (!rec || rec->offset >= S) return std::nullopt;
        return Plan{rec->offset, rec->slot, false};
    };

    if (auto plan = plan_from_index()) {
        if (plan->empty) return Unit{};
        auto r = walk_log(log_path, plan->start, plan->expected, after, max, known, generation, bodies, sink, mark, e);
        if (!r) return Err(r.error());
        if (!*r) return Unit{};
        pelun::write_line(2, fmt::format("store: block index disagrees with the log at offset {}; serving from a full scan "
                               "(it will be rebuilt on next open)",
                               (*r)->offset));
    }
    auto full = walk_log(log_path, 0, std::nullopt, after, max, known, generation, bodies, sink, mark, e);
    if (!full) return Err(full.error());
    return Unit{};
}

}  // namespace

Result<std::optional<IndexDisagrees>, IoError> Store::scan_each(const std::string& log_path, std::uint64_t start,
                                                                std::optional<std::uint64_t> expected,
                                                                std::uint64_t after, std::size_t max,
                                                                KnownFrames* known, std::uint64_t generation,
                                                                const EncodingSink& sink, env::Env& e) {
    LogMark mark;
    return walk_log(log_path, start, expected, after, max, known, generation, true,
                    [&](std::uint64_t, std::uint32_t, Bytes&& enc) { return sink(std::move(enc)); }, mark, e);
}

Result<ScanResult, IoError> Store::scan_page(const std::string& log_path, std::uint64_t start,
                                             std::optional<std::uint64_t> expected, std::uint64_t after,
                                             std::size_t max, env::Env& e) {
    Page page;
    auto r = scan_each(log_path, start, expected, after, max, nullptr, 0, [&](Bytes&& enc) {
        page.push_back(std::move(enc));
        return true;
    }, e);
    if (!r) return Err(r.error());
    if (*r) return ScanResult(**r);
    return ScanResult(std::move(page));
}

Result<std::vector<Bytes>, IoError> Store::blocks_after(const std::string& dir, std::uint64_t after,
                                                        std::size_t max, env::Env& e) {
    std::vector<Bytes> page;
    auto r = blocks_after_each(dir, after, max, nullptr, [&](Bytes&& enc) {
        page.push_back(std::move(enc));
        return true;
    }, e);
    if (!r) return Err(r.error());
    return page;
}

Result<Unit, IoError> Store::blocks_after_each(const std::string& dir, std::uint64_t after, std::size_t max,
                                               KnownFrames* known, const EncodingSink& sink, env::Env& e) {
    LogMark mark;
    return walk_after(dir, after, max, known, true,
                      [&](std::uint64_t, std::uint32_t, Bytes&& enc) { return sink(std::move(enc)); }, mark, e);
}

Result<Unit, IoError> Store::frame_heads_after(const std::string& dir, std::uint64_t after, std::size_t max,
                                               KnownFrames* known, const FrameHeadSink& sink, LogMark& mark,
                                               env::Env& e) {
    return walk_after(dir, after, max, known, false,
                      [&](std::uint64_t offset, std::uint32_t length, Bytes&& header) {
                          return sink(FrameHead{offset, length, std::move(header)});
                      },
                      mark, e);
}

}  // namespace pelun_pos::store
