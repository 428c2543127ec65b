// Helpers of the store and slashing-protection tests: temporary directories, hand-laid envelope
// encodings, a hand-written log scanner, and FaultEnv, a file layer that records the order of calls,
// injects failures and simulates a power cut (unsynced data and directory entries are lost).
#pragma once
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/store/env.hpp"
#include "pelun-pos-node/src/store/known_frames.hpp"
#include "pelun-pos-node/src/store/store.hpp"

namespace testutil {

using pelun::ByteView;
using pelun::Bytes;
using namespace pelun_pos;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/pelun-store-XXXXXX";
        char* p = ::mkdtemp(tmpl);
        if (!p) std::abort();
        path = p;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::string& path, ByteView b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// An envelope encoding laid out by hand: 304 header bytes (version 0x7E3A0005, a parent derived from the
// slot, the slot at offset 100), an empty signature, no attestations, and one transaction of tx_len
// bytes when tx_len > 0.
inline Bytes make_encoding(std::uint64_t slot, std::size_t tx_len = 0) {
    Bytes b;
    pelun::put_u32(b, 0x7E3A0005);
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(slot + i));  // parent
    b.resize(100, 0xAB);                                                                // roots
    pelun::put_u64(b, slot);
    pelun::put_u32(b, 7);  // proposer
    b.resize(304, 0xCD);
    pelun::put_u32(b, 0);  // signature length
    pelun::put_u32(b, 0);  // attestations
    if (tx_len == 0) {
        pelun::put_u32(b, 0);
    } else {
        pelun::put_u32(b, 1);
        pelun::put_u32(b, static_cast<std::uint32_t>(tx_len));
        for (std::size_t i = 0; i < tx_len; ++i) b.push_back(static_cast<std::uint8_t>(slot * 31 + i));
    }
    return b;
}

inline Bytes frame_of(ByteView enc) {
    Bytes f;
    pelun::put_u32(f, static_cast<std::uint32_t>(enc.size()));
    pelun::put_raw(f, enc);
    return f;
}

struct HandFrame {
    std::uint64_t offset;
    std::uint32_t len;
    std::uint64_t slot;
    Bytes enc;
};

// Whole frames from offset 0, stopping at the first torn or out-of-range one.
inline std::vector<HandFrame> hand_scan(ByteView log) {
    std::vector<HandFrame> out;
    std::uint64_t p = 0;
    while (log.size() - p >= 4) {
        std::uint32_t L = pelun::le32(log.data() + p);
        if (L < 304 || L > 8388608 || log.size() - p - 4 < L) break;
        out.push_back({p, L, pelun::le64(log.data() + p + 4 + 100),
                       Bytes(log.begin() + static_cast<long>(p) + 4, log.begin() + static_cast<long>(p + 4 + L))});
        p += 4 + L;
    }
    return out;
}

// The encodings of the first max whole frames with a slot above `after`: a page of this log.
inline std::vector<Bytes> expected_after(ByteView log, std::uint64_t after, std::size_t max) {
    std::vector<Bytes> out;
    for (const auto& f : hand_scan(log))
        if (f.slot > after && out.size() < max) out.push_back(f.enc);
    return out;
}

// The index a fresh rebuild of this log must give.
inline Bytes hand_index(ByteView log) {
    Bytes idx = pelun::to_bytes("PNSKIDX1");
    for (const auto& f : hand_scan(log)) {
        pelun::put_u64(idx, f.slot);
        pelun::put_u64(idx, f.offset);
        pelun::put_u32(idx, f.len);
    }
    return idx;
}

// SHA3-256 of the 16-byte tag "PLUN4:BLOCK" (zero-padded) and the 304 header bytes.
inline pelun::Hash32 id_by_hand(ByteView enc) {
    Bytes pre(16, 0);
    const std::string tag = "PLUN4:BLOCK";
    std::copy(tag.begin(), tag.end(), pre.begin());
    pre.insert(pre.end(), enc.begin(), enc.begin() + 304);
    return pelun_crypto::sha3_256(pre);
}

// The store of dir, under its lock.
inline Result<store::Store, IoError> open_store(const std::string& dir, env::Env& e = env::posix_env()) {
    auto l = store::DirLock::acquire(dir, e);
    if (!l) return pelun::Err(l.error());
    return store::Store::open(dir, std::move(l).value(), e);
}

// A record that knows the first k whole frames of this log good (every one without k).
inline std::shared_ptr<store::KnownFrames> known_first(ByteView log, std::optional<std::size_t> k = std::nullopt) {
    auto known = std::make_shared<store::KnownFrames>();
    for (const auto& f : hand_scan(log)) {
        if (k && known->size() == *k) break;
        known->add(f.offset, id_by_hand(f.enc), f.offset + 4 + f.len);
    }
    return known;
}

inline std::string base_name(const std::string& p) {
    auto i = p.find_last_of('/');
    return i == std::string::npos ? p : p.substr(i + 1);
}

// Records calls as "open NAME", "write NAME N", "fsync NAME", "fdatasync NAME", "truncate NAME N",
// "close NAME", "rename FROM TO", "unlink NAME", "fsync-dir NAME" (base names); injects errors;
// simulates a crash.
class FaultEnv : public env::Env {
public:
    explicit FaultEnv(env::Env& base = env::posix_env()) : base_(base) {}

    std::vector<std::string> ops;
    // Bytes read so far, by base name.
    std::map<std::string, std::uint64_t> bytes_read;

    // The nth (from 1) later call whose op text starts with prefix fails with errno err;
    // sticky: every later matching call fails too.
    void fail(const std::string& prefix, int err, int nth = 1, bool sticky = false) {
        faults_.push_back({prefix, err, nth, sticky});
    }
    // The next write whose op text starts with prefix writes only its first keep bytes, then fails.
    void short_write(const std::string& prefix, std::size_t keep, int err = ENOSPC) {
        shorts_.push_back({prefix, keep, err});
    }
    // Power cut: every file written through this env loses what was not synced, files created
    // since the last sync of their directory disappear, and files removed since then come back.
    void crash() {
        for (auto& [path, st] : files_) {
            if (st.created_unsynced) {
                std::error_code ec;
                std::filesystem::remove(path, ec);
                continue;
            }
            std::error_code ec;
            auto size = std::filesystem::file_size(path, ec);
            if (!ec && size > st.synced_len) std::filesystem::resize_file(path, st.synced_len, ec);
        }
        files_.clear();
        for (const auto& [path, content] : removed_unsynced_) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        }
        removed_unsynced_.clear();
    }

    // Returns the error to inject for this op, or 0.
    int check(const std::string& op) {
        ops.push_back(op);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (op.rfind(it->prefix, 0) != 0) continue;
            if (--it->nth > 0) continue;
            int e = it->err;
            if (!it->sticky) faults_.erase(it);
            else it->nth = 1;
            return e;
        }
        return 0;
    }
    bool take_short(const std::string& op, std::size_t& keep, int& err) {
        for (auto it = shorts_.begin(); it != shorts_.end(); ++it) {
            if (op.rfind(it->prefix, 0) == 0) {
                keep = it->keep;
                err = it->err;
                shorts_.erase(it);
                return true;
            }
        }
        return false;
    }

    struct FileState {
        std::uint64_t synced_len = 0;
        bool created_unsynced = false;
    };
    std::map<std::string, FileState> files_;

    Result<std::unique_ptr<env::File>, IoError> open(const std::string& path, unsigned flags, mode_t mode) override;
    Result<env::FileId, IoError> stat_id(const std::string& path) override { return base_.stat_id(path); }
    Result<std::uint64_t, IoError> file_size(const std::string& path) override { return base_.file_size(path); }
    Result<Unit, IoError> rename(const std::string& from, const std::string& to) override {
        if (int e = check("rename " + base_name(from) + " " + base_name(to))) return pelun::Err(IoError::from_errno(e, to));
        auto r = base_.rename(from, to);
        if (r) {
            auto it = files_.find(from);
            if (it != files_.end()) {
                files_[to] = it->second;
                files_.erase(it);
            }
        }
        return r;
    }
    Result<Unit, IoError> remove_file(const std::string& path) override {
        if (int e = check("unlink " + base_name(path))) return pelun::Err(IoError::from_errno(e, path));
        Bytes content = read_bytes(path);
        auto r = base_.remove_file(path);
        if (r) {
            auto it = files_.find(path);
            const bool created_unsynced = it != files_.end() && it->second.created_unsynced;
            if (it != files_.end()) files_.erase(it);
            // A file whose creation was never durable does not come back either.
            if (!created_unsynced) removed_unsynced_[path] = std::move(content);
        }
        return r;
    }
    Result<Unit, IoError> sync_dir(const std::string& dir) override {
        if (int e = check("fsync-dir " + base_name(dir))) return pelun::Err(IoError::from_errno(e, dir));
        auto r = base_.sync_dir(dir);
        if (r) {
            for (auto& [path, st] : files_)
                if (pelun::parent_dir(path) == dir) st.created_unsynced = false;
            std::erase_if(removed_unsynced_, [&](const auto& kv) { return pelun::parent_dir(kv.first) == dir; });
        }
        return r;
    }
    Result<Unit, IoError> create_dirs(const std::string& dir) override { return base_.create_dirs(dir); }

private:
    struct Fault {
        std::string prefix;
        int err;
        int nth;
        bool sticky;
    };
    struct Short {
        std::string prefix;
        std::size_t keep;
        int err;
    };
    env::Env& base_;
    std::vector<Fault> faults_;
    std::vector<Short> shorts_;
    std::map<std::string, Bytes> removed_unsynced_;  // path -> content at its removal
};

// A file of another env passed through call by call: wrappers override the calls they watch.
class ForwardingFile : public env::File {
public:
    explicit ForwardingFile(std::unique_ptr<env::File> f) : File(f->path()), f_(std::move(f)) {}
    Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) override { return f_->read(buf, n); }
    Result<Unit, IoError> write(ByteView b) override { return f_->write(b); }
    Result<Unit, IoError> seek(std::uint64_t o) override { return f_->seek(o); }
    Result<std::uint64_t, IoError> seek_end() override { return f_->seek_end(); }
    Result<std::uint64_t, IoError> size() override { return f_->size(); }
    Result<Unit, IoError> truncate(std::uint64_t len) override { return f_->truncate(len); }
    Result<Unit, IoError> sync() override { return f_->sync(); }
    Result<Unit, IoError> datasync() override { return f_->datasync(); }
    Result<bool, IoError> try_lock() override { return f_->try_lock(); }
    Result<env::FileId, IoError> id() override { return f_->id(); }
    Result<Unit, IoError> close() override { return f_->close(); }

protected:
    std::unique_ptr<env::File> f_;
};

class FaultFile : public env::File {
public:
    FaultFile(FaultEnv& env, std::unique_ptr<env::File> f) : File(f->path()), env_(env), f_(std::move(f)) {}
    std::string name() const { return base_name(path_); }
    IoError err(int e) { return IoError::from_errno(e, path_); }

    Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) override {
        auto r = f_->read(buf, n);
        if (r) env_.bytes_read[name()] += *r;
        return r;
    }
    Result<Unit, IoError> write(ByteView b) override {
        std::string op = "write " + name() + " " + std::to_string(b.size());
        if (int e = env_.check(op)) return pelun::Err(err(e));
        std::size_t keep;
        int e;
        if (env_.take_short(op, keep, e)) {
            if (keep > 0) (void)f_->write(b.first(std::min(keep, b.size())));
            return pelun::Err(err(e));
        }
        return f_->write(b);
    }
    Result<Unit, IoError> seek(std::uint64_t o) override { return f_->seek(o); }
    Result<std::uint64_t, IoError> seek_end() override { return f_->seek_end(); }
    Result<std::uint64_t, IoError> size() override { return f_->size(); }
    Result<Unit, IoError> truncate(std::uint64_t len) override {
        if (int e = env_.check("truncate " + name() + " " + std::to_string(len))) return pelun::Err(err(e));
        return f_->truncate(len);
    }
    Result<Unit, IoError> sync() override { return synced("fsync "); }
    Result<Unit, IoError> datasync() override { return synced("fdatasync "); }
    Result<bool, IoError> try_lock() override { return f_->try_lock(); }
    Result<env::FileId, IoError> id() override { return f_->id(); }
    Result<Unit, IoError> close() override {
        if (int e = env_.check("close " + name())) return pelun::Err(err(e));
        return f_->close();
    }

private:
    Result<Unit, IoError> synced(const std::string& what) {
        if (int e = env_.check(what + name())) return pelun::Err(err(e));
        auto r = what == "fsync " ? f_->sync() : f_->datasync();
        if (r) {
            auto sz = f_->size();
            if (sz) env_.files_[path_].synced_len = *sz;
        }
        return r;
    }
    FaultEnv& env_;
    std::unique_ptr<env::File> f_;
};

inline Result<std::unique_ptr<env::File>, IoError> FaultEnv::open(const std::string& path, unsigned flags,
                                                                   mode_t mode) {
    if (int e = check("open " + base_name(path))) return pelun::Err(IoError::from_errno(e, path));
    const bool existed = std::filesystem::exists(path);
    auto f = base_.open(path, flags, mode);
    if (!f) return f;
    if (!files_.count(path)) {
        FileState st;
        if (existed) {
            std::error_code ec;
            st.synced_len = std::filesystem::file_size(path, ec);
        } else {
            st.created_unsynced = true;
        }
        files_[path] = st;
    }
    return std::unique_ptr<env::File>(new FaultFile(*this, std::move(f).value()));
}

// The ops whose text starts with one of the prefixes, in order.
inline std::vector<std::string> filter_ops(const std::vector<std::string>& ops, std::vector<std::string> prefixes) {
    std::vector<std::string> out;
    for (const auto& o : ops)
        for (const auto& p : prefixes)
            if (o.rfind(p, 0) == 0) {
                out.push_back(o);
                break;
            }
    return out;
}

}  // namespace testutil
