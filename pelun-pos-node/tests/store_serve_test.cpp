// What the block store hands out of its log, to a peer (blocks_after_each, the transports' reader)
// or to the engine (find_block), is checked against the ids of the frames the store knows good: a
// block whose header was damaged on disk after it was written is never handed out, one line names the
// file, the offset, the slot and both ids once, and an undamaged log answers as it does without the
// check. Readers on another thread that meet a log being cut and rewritten in place, or renamed away,
// are paused step by step through the file-system seam: they stop quietly and never take what they
// read for damage. Logs, ids and the expected line are laid out here.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "pelun-pos-node/src/store/store.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using pelun::Hash32;
using pelun_pos::store::DirLock;
using pelun_pos::store::KnownFrames;
using pelun_pos::store::Store;
using pelun_pos::store::StoredFrame;

namespace {

// The body length of the block at this slot: frames of several lengths, long enough that the 8 KiB
// a reader buffers at a time hold no more than two.
std::size_t tx_len(std::uint64_t slot) { return 5000 + (slot * 97) % 700; }

// Eight blocks at slots 1..8; with `other`, eight other blocks whose frames have the same lengths (a
// frame of one at the offset of the other looks whole).
std::vector<Bytes> blocks(std::uint64_t other = 0) {
    std::vector<Bytes> v;
    for (std::uint64_t s = 1; s <= 8; ++s) v.push_back(make_encoding(s + other, tx_len(s)));
    return v;
}

// A store in a fresh directory holding blocks(), appended through it (so it knows them good).
struct Stored {
    TempDir d;
    std::optional<Store> s;
    Bytes log;
    std::vector<HandFrame> frames;
    explicit Stored(pelun_pos::env::Env& e = pelun_pos::env::posix_env()) {
        auto opened = open_store(d.path, e);
        EXPECT_TRUE(opened.ok());
        s.emplace(std::move(opened).value());
        for (const Bytes& b : blocks()) EXPECT_TRUE(s->append_encoded(b).ok());
        log = read_bytes(d.file("blocks.log"));
        frames = hand_scan(log);
    }
    std::string log_path() const { return d.file("blocks.log"); }
    KnownFrames* known() const { return s->known_frames().get(); }
};

std::vector<Bytes> served(const std::string& dir, std::uint64_t after, std::size_t max, KnownFrames* known,
                          pelun_pos::env::Env& e = pelun_pos::env::posix_env()) {
    std::vector<Bytes> got;
    auto r = Store::blocks_after_each(dir, after, max, known, [&](Bytes&& enc) {
        got.push_back(std::move(enc));
        return true;
    }, e);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return got;
}

std::vector<Bytes> encodings(const std::vector<HandFrame>& frames, std::size_t from, std::size_t to) {
    std::vector<Bytes> out;
    for (std::size_t k = from; k < to; ++k) out.push_back(frames[k].enc);
    return out;
}

void flip_byte(const std::string& path, std::uint64_t at) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&c, 1);
}

// The line of a damaged frame, as an operator reads it.
std::string damage_line(const std::string& path, std::uint64_t offset, std::uint64_t slot, const Hash32& found,
                        const Hash32& held) {
    return fmt::format("store: {} at offset {}: the stored block of slot {} is damaged: its header hashes to {}, "
                       "not to {}, the block this node stored there; it is not handed out, and the next start cuts "
                       "the log there\n",
                       path, offset, slot, pelun::to_hex(found), pelun::to_hex(held));
}

}  // namespace

// A byte of the state root of the fifth of eight stored blocks flipped while the store is open, with
// and without an index, met first by a peer's request or by the engine's read-back.
TEST(StoreServe, ADamagedHeaderIsNeverHandedOutAndNamedOnce) {
    for (const bool indexed : {true, false}) {
        for (const bool peer_first : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, met first by {}", indexed ? "indexed" : "no index",
                                     peer_first ? "a peer's request" : "the read-back"));
            FaultEnv e;
            Stored st(e);
            const std::string dir = st.d.path;
            if (!indexed) std::filesystem::remove(st.d.file("blocks.idx"));
            const auto& frames = st.frames;

            // Undamaged, the answers are those of a log read without the check.
            for (std::uint64_t after : {0, 1, 3, 4, 5, 7, 8}) {
                for (std::size_t max : {1, 2, 100}) {
                    EXPECT_EQ(served(dir, after, max, st.known()), expected_after(st.log, after, max))
                        << after << " " << max;
                    EXPECT_EQ(served(dir, after, max, nullptr), expected_after(st.log, after, max));
                }
            }
            for (const auto& f : frames) {
                auto found = st.s->find_block(f.slot, id_by_hand(f.enc));
                ASSERT_TRUE(found.ok() && found->has_value());
                EXPECT_EQ((*found)->offset, f.offset);
                EXPECT_EQ((*found)->encoding, f.enc);
            }

            const HandFrame& hit = frames[4];  // slot 5
            flip_byte(st.log_path(), hit.offset + 4 + 36 + 5);
            Bytes damaged = hit.enc;
            damaged[36 + 5] ^= 0x01;
            const Hash32 held = id_by_hand(hit.enc);

            testing::internal::CaptureStderr();
            const auto read_back = [&] {
                e.bytes_read.clear();
                auto r = st.s->find_block(5, held);
                ASSERT_TRUE(r.ok()) << r.error().message;
                EXPECT_FALSE(r->has_value());
                // Through the index, the frame where the block was stored is the only one read.
                if (indexed) {
                    EXPECT_LT(e.bytes_read["blocks.log"], 2 * hit.enc.size());
                }
            };
            if (!peer_first) read_back();
            for (int round = 0; round < 2; ++round) {
                // Whatever a peer asks for, it gets no frame from the damaged one on.
                for (std::uint64_t after : {0, 2, 4}) {
                    EXPECT_EQ(served(dir, after, 100, st.known()), encodings(frames, after, 4)) << after;
                }
                // After it, the frames are good and served.
                for (std::uint64_t after : {5, 6}) {
                    EXPECT_EQ(served(dir, after, 100, st.known()), encodings(frames, after, 8)) << after;
                }
            }
            read_back();
            for (const auto& f : frames) {
                if (f.slot == 5) continue;
                auto found = st.s->find_block(f.slot, id_by_hand(f.enc));
                ASSERT_TRUE(found.ok() && found->has_value());
                EXPECT_EQ((*found)->encoding, f.enc);
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      damage_line(st.log_path(), hit.offset, 5, id_by_hand(damaged), held));
        }
    }
}

// An index record that points elsewhere than the block's frame is the index's fault: the block is
// found by a scan, and nothing is taken for damage.
TEST(StoreServe, AFalseIndexRecordIsNoDamage) {
    Stored st;
    const auto& frames = st.frames;
    const Bytes good = hand_index(st.log);
    struct Case {
        const char* name;
        std::uint64_t offset;  // of slot 5's record
    } cases[] = {
        {"the offset of the next frame", frames[5].offset},
        {"an offset inside the frame", frames[4].offset + 7},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes idx = good;
        for (int i = 0; i < 8; ++i) idx[8 + 20 * 4 + 8 + i] = static_cast<std::uint8_t>(c.offset >> (8 * i));
        write_bytes(st.d.file("blocks.idx"), idx);
        auto found = st.s->find_block(5, id_by_hand(frames[4].enc));
        ASSERT_TRUE(found.ok() && found->has_value());
        EXPECT_EQ((*found)->offset, frames[4].offset);
        EXPECT_EQ((*found)->encoding, frames[4].enc);
    }
    write_bytes(st.d.file("blocks.idx"), good);
    EXPECT_EQ(served(st.d.path, 0, 100, st.known()), expected_after(st.log, 0, 100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {

// What frame_heads_after hands out, as (offset, length, header) of each frame.
using Head = std::tuple<std::uint64_t, std::uint32_t, Bytes>;
std::vector<Head> heads(const std::string& dir, std::uint64_t after, std::size_t max, KnownFrames* known) {
    std::vector<Head> got;
    pelun_pos::store::LogMark mark;
    auto r = Store::frame_heads_after(dir, after, max, known, [&](pelun_pos::store::FrameHead&& f) {
        got.emplace_back(f.offset, f.length, std::move(f.header));
        return true;
    }, mark);
    EXPECT_TRUE(r.ok()) << r.error().message;
    // The log the frames were read in, for reading their bodies later.
    if (!got.empty()) {
        EXPECT_EQ(mark.log_path, dir + "/blocks.log");
    }
    EXPECT_FALSE(mark.changed());
    return got;
}

std::vector<Head> heads_of(const std::vector<HandFrame>& frames, std::size_t from, std::size_t to) {
    std::vector<Head> out;
    for (std::size_t k = from; k < to; ++k)
        out.emplace_back(frames[k].offset, frames[k].len, Bytes(frames[k].enc.begin(), frames[k].enc.begin() + 304));
    return out;
}

}  // namespace

// A walk that leaves the bodies unread hands out the frames blocks_after_each hands out, with their
// offsets, lengths and headers as laid down: with and without an index, checked or not, up to a
// damaged header and not past it, and never a frame not yet whole in the log (one being appended is
// known good before its bytes are all written).
TEST(StoreServe, FrameHeadsAreThoseOfTheFramesServed) {
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "no index");
        Stored st;
        if (!indexed) std::filesystem::remove(st.d.file("blocks.idx"));
        const std::string dir = st.d.path;
        const auto& frames = st.frames;
        for (std::uint64_t after : {0, 3, 7, 8}) {
            for (std::size_t max : {1, 3, 100}) {
                const std::size_t from = after, to = std::min<std::size_t>(8, after + max);
                EXPECT_EQ(heads(dir, after, max, st.known()), heads_of(frames, from, to)) << after << " " << max;
                EXPECT_EQ(heads(dir, after, max, nullptr), heads_of(frames, from, to)) << after << " " << max;
            }
        }
        // The last frame cut inside its body, the record still holding it: as while it is appended.
        std::filesystem::resize_file(st.log_path(), frames[7].offset + 4 + 304 + 10);
        EXPECT_EQ(heads(dir, 5, 100, st.known()), heads_of(frames, 5, 7));
        EXPECT_EQ(served(dir, 5, 100, st.known()), encodings(frames, 5, 7));
        write_bytes(st.log_path(), st.log);
        // A damaged header: nothing from it on, and one line.
        testing::internal::CaptureStderr();
        flip_byte(st.log_path(), frames[4].offset + 4 + 36 + 5);
        EXPECT_EQ(heads(dir, 0, 100, st.known()), heads_of(frames, 0, 4));
        EXPECT_EQ(served(dir, 0, 100, st.known()), encodings(frames, 0, 4));
        Bytes damaged = frames[4].enc;
        damaged[36 + 5] ^= 0x01;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  damage_line(st.log_path(), frames[4].offset, 5, id_by_hand(damaged), id_by_hand(frames[4].enc)));
    }
}

namespace {

// A point on one thread's way where it waits until the test lets it go on.
class Gate {
public:
    void arrive() {
        std::unique_lock l(m_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    bool reached() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(60), [&] { return reached_; });
    }
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool reached_ = false;
    bool open_ = false;
};

// The real file system, with one pause at a gate for the thread that reaches it first: before
// reading the byte of blocks.log at an offset (reads stop short of it until then), or before a file
// is renamed to a name.
class PausingEnv : public pelun_pos::env::Env {
public:
    enum class At { Nowhere, Read, Rename };
    At where = At::Nowhere;
    std::uint64_t offset = 0;   // Read
    std::string renamed_to;     // Rename
    Gate gate;

    // Pauses the first time this step is reached.
    void pause_here(At step) {
        if (where != step) return;
        where = At::Nowhere;
        gate.arrive();
    }

    Result<std::unique_ptr<pelun_pos::env::File>, IoError> open(const std::string& path, unsigned flags,
                                                               mode_t mode) override;
    Result<pelun_pos::env::FileId, IoError> stat_id(const std::string& path) override { return base().stat_id(path); }
    Result<std::uint64_t, IoError> file_size(const std::string& path) override { return base().file_size(path); }
    Result<Unit, IoError> rename(const std::string& from, const std::string& to) override {
        if (base_name(to) == renamed_to) pause_here(At::Rename);
        return base().rename(from, to);
    }
    Result<Unit, IoError> remove_file(const std::string& path) override { return base().remove_file(path); }
    Result<Unit, IoError> sync_dir(const std::string& dir) override { return base().sync_dir(dir); }
    Result<Unit, IoError> create_dirs(const std::string& dir) override { return base().create_dirs(dir); }

private:
    static pelun_pos::env::Env& base() { return pelun_pos::env::posix_env(); }
};

class PausingFile : public ForwardingFile {
public:
    PausingFile(PausingEnv& env, std::unique_ptr<pelun_pos::env::File> f)
        : ForwardingFile(std::move(f)), env_(env), log_(base_name(path_) == "blocks.log") {}

    Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) override {
        if (log_ && env_.where == PausingEnv::At::Read) {
            if (pos_ == env_.offset) {
                env_.pause_here(PausingEnv::At::Read);
            } else if (pos_ < env_.offset) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, env_.offset - pos_));
            }
        }
        auto r = f_->read(buf, n);
        if (r) pos_ += *r;
        return r;
    }
    Result<Unit, IoError> seek(std::uint64_t o) override {
        auto r = f_->seek(o);
        if (r) pos_ = o;
        return r;
    }
    Result<std::uint64_t, IoError> seek_end() override {
        auto r = f_->seek_end();
        if (r) pos_ = *r;
        return r;
    }

private:
    PausingEnv& env_;
    bool log_;
    std::uint64_t pos_ = 0;
};

Result<std::unique_ptr<pelun_pos::env::File>, IoError> PausingEnv::open(const std::string& path, unsigned flags,
                                                                        mode_t mode) {
    auto f = base().open(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<pelun_pos::env::File>(new PausingFile(*this, std::move(f).value()));
}

// A reader on its own thread asking for every block, paused where its env says.
struct Reader {
    PausingEnv env;
    std::vector<Bytes> got;
    std::thread thread;
    void start(const std::string& dir, KnownFrames* known) {
        thread = std::thread([this, dir, known] { got = served(dir, 0, 100, known, env); });
    }
};

}  // namespace

// Each race against a reorganisation's tail rewrite in place (the fifth block on is replaced) and a
// whole rewrite renamed in, the reader paused at one step and the writer run or paused at another.
// The reader hands out only the frames it read whole before the log changed, and says nothing; a
// reader after the change serves the new log whole.
TEST(StoreServe, AReaderMeetingARewriteStopsQuietly) {
    enum class Writer { Tail, Whole };
    struct Case {
        const char* name;
        Writer writer;
        const char* writer_pause;     // the name whose rename the writer pauses before; none: the
                                      // writer runs while the reader waits at its pause
        std::size_t read_frame;       // the reader pauses in this frame...
        std::uint64_t read_at;        // ...this many bytes into it
        std::size_t handed;           // frames handed out
    };
    const std::vector<Case> cases{
        {"tail: a reader between two frames", Writer::Tail, nullptr, 5, 0, 5},
        {"tail: a reader that read a frame's length", Writer::Tail, nullptr, 5, 4, 5},
        {"tail: a reader inside a frame's body", Writer::Tail, nullptr, 5, 4 + 304 + 10, 5},
        {"tail: a reader that began once the rewrite was under way", Writer::Tail, "blocks.rewrite", 4, 0, 4},
        {"whole: a reader holding the old log", Writer::Whole, nullptr, 5, 0, 5},
        {"whole: a reader holding the old log, past a frame's length", Writer::Whole, nullptr, 5, 4,
         5},
        {"whole: a reader that began while the new log was being renamed in", Writer::Whole, "blocks.log", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PausingEnv store_env;
        Stored st(store_env);
        const std::vector<Bytes> old = blocks(), other = blocks(100);
        const StoredFrame kept{st.frames[3].offset, st.frames[3].enc};
        const std::vector<Bytes> tail(other.begin() + 4, other.end());
        const auto rewrite = [&] {
            auto r = c.writer == Writer::Tail ? st.s->replace_tail(kept, tail) : st.s->rewrite(other);
            EXPECT_TRUE(r.ok()) << r.error().message;
        };

        testing::internal::CaptureStderr();
        Reader reader;
        reader.env.where = PausingEnv::At::Read;
        reader.env.offset = st.frames[c.read_frame].offset + c.read_at;
        if (c.writer_pause == nullptr) {
            // The reader began before the log changed, and goes on after.
            reader.start(st.d.path, st.known());
            ASSERT_TRUE(reader.env.gate.reached());
            rewrite();
            reader.env.gate.open();
            reader.thread.join();
        } else {
            // The writer has cut the known frames and stops before the log changes; the reader
            // begins then, and reads on after the writer is done.
            store_env.where = PausingEnv::At::Rename;
            store_env.renamed_to = c.writer_pause;
            std::thread writer(rewrite);
            ASSERT_TRUE(store_env.gate.reached());
            reader.start(st.d.path, st.known());
            ASSERT_TRUE(reader.env.gate.reached());
            store_env.gate.open();
            writer.join();
            reader.env.gate.open();
            reader.thread.join();
        }
        EXPECT_EQ(reader.got, std::vector<Bytes>(old.begin(), old.begin() + static_cast<long>(c.handed)));

        std::vector<Bytes> now = other;
        if (c.writer == Writer::Tail) std::copy(old.begin(), old.begin() + 4, now.begin());
        EXPECT_EQ(served(st.d.path, 0, 100, st.known()), now);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}
