// The block log's bounded rewrite (a reorganisation replaces only the frames after its fork point)
// with the record that makes it crash-safe, and the lookup of one stored block by slot and id.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

#include "common/src/io.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace pelun_pos::store {

using pelun::Err;
using pelun::Hash32;
using pelun::IoKind;

namespace {

constexpr std::size_t SLOT_AT = 100;         // slot field inside the 304 header bytes
constexpr std::size_t RECORD_HEAD = 8 + 8 + 8 + 32 + 4;

IoError invalid_data(const std::string& msg) { return IoError{IoKind::InvalidData, msg}; }

// The frame at `offset` when it is whole: its encoding, or none (torn, out of range, or past the
// end of the file).
Result<std::optional<Bytes>, IoError> read_frame(env::BufReader& r, std::uint64_t offset) {
    if (auto s = r.seek(offset); !s) return Err(s.error());
    std::uint8_t len[4];
    auto got = r.read(len, 4);
    if (!got) return Err(got.error());
    if (*got < 4) return std::optional<Bytes>{};
    const std::uint32_t L = pelun::le32(len);
    if (L < MIN_FRAME || L > MAX_FRAME) return std::optional<Bytes>{};
    Bytes enc;
    auto body = r.read_append(enc, L);
    if (!body) return Err(body.error());
    if (*body < L) return std::optional<Bytes>{};
    return std::optional<Bytes>(std::move(enc));
}

// Whether the known frames hold the block `id` at offset (good, or found damaged before).
bool held_at(const KnownFrames& known, std::uint64_t offset, const Hash32& id) {
    const auto a = known.at(offset, known.generation());
    using Kind = KnownFrames::Answer::Kind;
    return (a.kind == Kind::Good || a.kind == Kind::Damaged) && a.id == id;
}

// Walks the frames from `from` reading only their headers, and answers the frame of the block; a
// frame of the slot that the known frames say holds the block but whose header hashes otherwise is
// reported damaged, and the answer is none.
Result<std::optional<StoredFrame>, IoError> scan_for(env::File& log, std::uint64_t from, std::uint64_t slot,
                                                     const Hash32& id, KnownFrames& known) {
    env::BufReader r(log);
    if (auto s = r.seek(from); !s) return Err(s.error());
    std::uint64_t at = from;
    for (;;) {
        std::uint8_t len[4];
        auto got = r.read(len, 4);
        if (!got) return Err(got.error());
        if (*got < 4) return std::optional<StoredFrame>{};
        const std::uint32_t L = pelun::le32(len);
        if (L < MIN_FRAME || L > MAX_FRAME) return std::optional<StoredFrame>{};
        Bytes enc;
        auto head = r.read_append(enc, MIN_FRAME);
        if (!head) return Err(head.error());
        if (*head < MIN_FRAME) return std::optional<StoredFrame>{};
        if (pelun::le64(enc.data() + SLOT_AT) == slot) {
            const Hash32 found = block_id_of(enc);
            if (found == id) {
                auto rest = r.read_append(enc, L - MIN_FRAME);
                if (!rest) return Err(rest.error());
                if (*rest < L - MIN_FRAME) return std::optional<StoredFrame>{};
                return std::optional<StoredFrame>(StoredFrame{at, std::move(enc)});
            }
            if (held_at(known, at, id)) {
                known.report_damage(log.path(), at, slot, found, known.generation());
                return std::optional<StoredFrame>{};
            }
        }
        if (auto s = r.skip(L - MIN_FRAME); !s) {
            if (s.error().kind == IoKind::UnexpectedEof) return std::optional<StoredFrame>{};
            return Err(s.error());
        }
        at += 4 + static_cast<std::uint64_t>(L);
    }
}

// Where the index says the frame of `slot` starts (after a bisection on the slots of its records),
// or none when it cannot say.
std::optional<std::uint64_t> indexed_offset(env::Env& e, const std::string& idx_path, std::uint64_t slot,
                                            std::uint64_t log_size) {
    auto xf = e.open(idx_path, env::kRead);
    if (!xf) return std::nullopt;
    env::File& idx = **xf;
    auto m = idx.size();
    if (!m || *m < 8) return std::nullopt;
    env::BufReader r(idx);
    std::uint8_t magic[8];
    auto got = r.read(magic, 8);
    if (!got || *got != 8 || std::memcmp(magic, IDX_MAGIC, 8) != 0) return std::nullopt;
    std::uint64_t lo = 0, hi = (*m - 8) / IDX_RECORD_LEN;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto rec = idx_read(idx, mid);
        if (!rec) return std::nullopt;
        if (rec->slot >= slot) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo == (*m - 8) / IDX_RECORD_LEN) return std::nullopt;
    auto rec = idx_read(idx, lo);
    if (!rec || rec->slot != slot || rec->end() > log_size) return std::nullopt;
    return rec->offset;
}

// Cuts the index to the records of the frames that end at or before `keep` (to nothing when it
// does not start with its magic), then syncs it.
Result<Unit, IoError> cut_index(env::File& idx, std::uint64_t keep) {
    auto m = idx.size();
    if (!m) return Err(m.error());
    std::uint64_t len = 0;
    if (*m >= 8) {
        std::uint8_t magic[8];
        if (auto s = idx.seek(0); !s) return Err(s.error());
        env::BufReader r(idx);
        auto got = r.read(magic, 8);
        if (!got) return Err(got.error());
        if (*got == 8 && std::memcmp(magic, IDX_MAGIC, 8) == 0) {
            std::uint64_t lo = 0, hi = (*m - 8) / IDX_RECORD_LEN;
            while (lo < hi) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                auto rec = idx_read(idx, mid);
                if (!rec) return Err(rec.error());
                if (rec->end() > keep) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            len = 8 + IDX_RECORD_LEN * lo;
        }
    }
    if (len < *m) {
        if (auto t = idx.truncate(len); !t) return Err(t.error());
    }
    return idx.datasync();
}

struct RewriteRecord {
    std::uint64_t keep = 0;
    std::uint64_t kept_at = 0;
    Hash32 kept_digest{};
    std::uint32_t count = 0;
    ByteView frames;  // inside the record's bytes
};

Bytes encode_record(std::uint64_t keep, std::uint64_t kept_at, const Hash32& kept_digest, std::uint32_t count,
                    ByteView frames) {
    Bytes b;
    b.reserve(RECORD_HEAD + frames.size() + 32);
    pelun::put_raw(b, pelun::view(std::string_view(REWRITE_MAGIC, 8)));
    pelun::put_u64(b, keep);
    pelun::put_u64(b, kept_at);
    pelun::put_raw(b, kept_digest);
    pelun::put_u32(b, count);
    pelun::put_raw(b, frames);
    const Hash32 digest = pelun_crypto::sha3_256(b);
    pelun::put_raw(b, digest);
    return b;
}

// The record's fields, or what is wrong with it.
Result<RewriteRecord, std::string> decode_record(ByteView b) {
    if (b.size() < RECORD_HEAD + 32) return Err(std::string("shorter than its fixed fields"));
    if (std::memcmp(b.data(), REWRITE_MAGIC, 8) != 0) return Err(std::string("wrong magic"));
    const ByteView body = b.first(b.size() - 32);
    if (!std::equal(b.end() - 32, b.end(), pelun_crypto::sha3_256(body).begin())) {
        return Err(std::string("digest mismatch"));
    }
    RewriteRecord r;
    r.keep = pelun::le64(b.data() + 8);
    r.kept_at = pelun::le64(b.data() + 16);
    std::copy(b.begin() + 24, b.begin() + 56, r.kept_digest.begin());
    r.count = pelun::le32(b.data() + 56);
    r.frames = body.subspan(RECORD_HEAD);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < r.count; ++i) {
        if (r.frames.size() - at < 4) return Err(std::string("frames cut short"));
        const std::uint32_t L = pelun::le32(r.frames.data() + at);
        if (L < MIN_FRAME || L > MAX_FRAME || r.frames.size() - at - 4 < L) return Err(std::string("frames cut short"));
        at += 4 + L;
    }
    if (at != r.frames.size()) return Err(std::string("bytes after the last frame"));
    return r;
}

// Whether the log still ends its first `keep` bytes with the frame the record names.
Result<bool, IoError> record_fits(env::File& log, const RewriteRecord& r) {
    auto size = log.size();
    if (!size) return Err(size.error());
    if (r.keep > *size) return false;
    if (r.keep == 0) return true;
    env::BufReader reader(log);
    auto frame = read_frame(reader, r.kept_at);
    if (!frame) return Err(frame.error());
    if (!*frame || r.kept_at + 4 + (*frame)->size() != r.keep) return false;
    return pelun_crypto::sha3_256(**frame) == r.kept_digest;
}

// The log holds its first `keep` bytes, then `frames`, durably.
Result<Unit, IoError> cut_and_append(env::File& log, std::uint64_t keep, ByteView frames) {
    if (auto t = log.truncate(keep); !t) return Err(t.error());
    if (!frames.empty()) {
        if (auto w = log.write(frames); !w) return Err(w.error());
    }
    return log.datasync();
}

}  // namespace

std::atomic<std::uint64_t>& tail_rewrites(const env::FileId& log) {
    static std::mutex mutex;
    static std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<std::atomic<std::uint64_t>>> counts;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = counts[{log.dev, log.ino}];
    if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
    return *slot;
}

Result<std::optional<StoredFrame>, IoError> Store::find_block(std::uint64_t slot, const Hash32& id) const {
    auto size = env_->file_size(log_path());
    if (!size) return Err(size.error());
    auto lf = env_->open(log_path(), env::kRead);
    if (!lf) return Err(lf.error());
    if (auto at = indexed_offset(*env_, idx_path(), slot, *size)) {
        env::BufReader r(**lf);
        auto frame = read_frame(r, *at);
        if (!frame) return Err(frame.error());
        if (*frame) {
            const Hash32 found = block_id_of(**frame);
            if (found == id) return std::optional<StoredFrame>(StoredFrame{*at, std::move(**frame)});
            // Where the block was stored, its frame hashes otherwise: damaged, and no scan finds
            // another copy. (Elsewhere, the index is off, and a scan finds the block.)
            if (held_at(*known_, *at, id)) {
                known_->report_damage(log_path(), *at, slot, found, known_->generation());
                return std::optional<StoredFrame>{};
            }
        }
    }
    return scan_for(**lf, 0, slot, id, *known_);
}

Result<Unit, IoError> Store::replace_tail(const std::optional<StoredFrame>& last_kept,
                                          const std::vector<Bytes>& encodings) {
    const std::uint64_t keep = last_kept ? last_kept->end() : 0;
    if (keep > log_len_) {
        return Err(IoError{IoKind::InvalidInput,
                           fmt::format("the kept part ({} bytes) is longer than the log ({} bytes)", keep, log_len_)});
    }
    Bytes frames;
    for (const Bytes& enc : encodings) {
        if (enc.size() > MAX_FRAME) {
            return Err(IoError{IoKind::InvalidInput,
                               fmt::format("block envelope of {} bytes is over the {}-byte frame cap", enc.size(),
                                           MAX_FRAME)});
        }
        pelun::put_u32(frames, static_cast<std::uint32_t>(enc.size()));
        pelun::put_raw(frames, enc);
    }
    const std::vector<KnownFrames::Frame> known = KnownFrames::laid_out(keep, encodings);
    const Hash32 kept_digest = last_kept ? pelun_crypto::sha3_256(last_kept->encoding) : Hash32{};
    const Bytes record = encode_record(keep, last_kept ? last_kept->offset : 0, kept_digest,
                                       static_cast<std::uint32_t>(encodings.size()), frames);
    const std::string record_path = env::join(dir_, REWRITE_FILE);
    // 1. The index, and the frames known good, describe only frames that stay.
    known_->cut(keep);
    if (auto c = cut_index(*idx_, keep); !c) return c;
    // 2. The record, durable before the log changes.
    if (auto w = env::replace_file(*env_, record_path + ".tmp", record_path, dir_, record); !w) return w;
    // 3. The log: cut, the new frames, synced; readers on other threads hand out nothing they read
    // meanwhile.
    auto log_id = log_->id();
    if (!log_id) return Err(log_id.error());
    std::atomic<std::uint64_t>& rewrites = tail_rewrites(*log_id);
    rewrites.fetch_add(1);
    auto appended = cut_and_append(*log_, keep, frames);
    rewrites.fetch_add(1);
    if (!appended) return appended;
    log_len_ = keep + frames.size();
    known_->refill(known, log_len_);  // readers that began since step 1 hand none of them out
    // 4. The index indexes the new frames.
    if (auto r = repair_index(*idx_, log_path(), log_len_, *env_); !r) return r;
    idx_broken_ = false;
    // 5. The record has served.
    if (auto u = env_->remove_file(record_path); !u) return u;
    return env_->sync_dir(dir_);
}

Result<std::optional<std::size_t>, IoError> finish_rewrite(const std::string& dir, env::File& log, env::File& idx,
                                                           env::Env& e) {
    using Answer = std::optional<std::size_t>;
    const std::string path = env::join(dir, REWRITE_FILE);
    if (auto there = e.file_size(path); !there) {
        if (there.error().kind == IoKind::NotFound) return Answer{};
        return Err(there.error());
    }
    auto bytes = env::read_file(e, path);
    if (!bytes) return Err(bytes.error());
    auto record = decode_record(*bytes);
    if (!record) {
        return Err(invalid_data(fmt::format("{}: damaged record of an interrupted block-log rewrite ({}); refusing to "
                                            "guess which chain the log should hold",
                                            path, record.error())));
    }
    auto fits = record_fits(log, *record);
    if (!fits) return Err(fits.error());
    if (!*fits) {
        pelun::write_line(2, fmt::format("store: {} does not fit the block log (it no longer holds the kept part "
                                         "that record names); set aside as {}.stale",
                                         path, path));
        if (auto r = e.rename(path, path + ".stale"); !r) return Err(r.error());
        if (auto s = e.sync_dir(dir); !s) return Err(s.error());
        return Answer{};
    }
    if (auto a = cut_and_append(log, record->keep, record->frames); !a) return Err(a.error());
    if (auto c = cut_index(idx, record->keep); !c) return Err(c.error());
    if (auto u = e.remove_file(path); !u) return Err(u.error());
    if (auto s = e.sync_dir(dir); !s) return Err(s.error());
    pelun::write_line(2, fmt::format("store: finished an interrupted block-log rewrite: {} block(s) after offset {}",
                                     record->count, record->keep));
    return Answer(record->count);
}

}  // namespace pelun_pos::store
