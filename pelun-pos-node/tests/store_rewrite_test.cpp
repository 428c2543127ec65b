// The bounded rewrite of the block log (what follows a kept frame is replaced, nothing else is
// written), its record and the start-up that finishes an interrupted one, and the lookup of one
// stored block by slot and id through the index or a scan. Logs, indexes and block ids are laid out
// by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/store/store.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using pelun::Hash32;
using pelun_pos::store::DirLock;
using pelun_pos::store::Store;
using pelun_pos::store::StoredFrame;

namespace {

// Concatenates the frame of each encoding in the given order, so expected logs are built exactly
// as the laid-down log was; an empty list gives empty bytes, which is what a switch with no fresh
// blocks appends.
Bytes frames_of(const std::vector<Bytes>& encodings) {
    Bytes out;
    for (const auto& e : encodings) pelun::put_raw(out, frame_of(e));
    return out;
}

// Eight stored blocks at slots 1..8, of several sizes.
std::vector<Bytes> old_blocks() {
    std::vector<Bytes> v;
    // The second argument is (s*37)%500, e.g. 37 for slot 1, 74 for slot 2 and 296 for slot 8, so
    // neighbouring frames differ.
    for (std::uint64_t s = 1; s <= 8; ++s) v.push_back(make_encoding(s, (s * 37) % 500));
    return v;
}

// A switch: the first `keep` stored blocks stay, `fresh` follow them.
struct Switch {
    const char* name;
    std::size_t keep;
    std::vector<Bytes> fresh;
};

// Covers three fresh blocks after a kept prefix (their slots need not follow on: 6, 9, 10), no
// fresh blocks at all, nothing kept (keep 0), and all eight kept with one appended.
std::vector<Switch> switches() {
    return {
        {"a branch after the fifth block", 5, {make_encoding(6, 901), make_encoding(9, 17), make_encoding(10)}},
        {"back to the fifth block", 5, {}},
        {"a branch from genesis", 0, {make_encoding(2, 3), make_encoding(3, 4)}},
        {"an extension", 8, {make_encoding(9, 44)}},
    };
}

// Prepares a data directory holding the old log and its index.
void lay_down(const TempDir& d) {
    // The index is built by hand from the same log, so the store opens on a log and index that
    // agree.
    const Bytes log = frames_of(old_blocks());
    write_bytes(d.file("blocks.log"), log);
    write_bytes(d.file("blocks.idx"), hand_index(log));
}

// Keep 0 yields nullopt, meaning nothing is kept. Otherwise the keep-th old block sits at slot
// keep because old_blocks uses slots 1..8, so it is looked up by that slot and its hand-computed
// id. The EXPECT records a failed lookup, and nullopt is then returned instead of reading an
// error.
std::optional<StoredFrame> kept_frame(Store& s, std::size_t keep) {
    if (keep == 0) return std::nullopt;
    const Bytes enc = old_blocks()[keep - 1];
    auto found = s.find_block(keep, id_by_hand(enc));
    EXPECT_TRUE(found.ok() && found->has_value());
    return found.ok() ? *found : std::nullopt;
}

// The first n stored blocks.
std::vector<Bytes> kept_blocks(std::size_t n) {
    // Shrinks to the first n of the eight blocks; n is at most 8 in every switch here.
    std::vector<Bytes> all = old_blocks();
    all.resize(n);
    return all;
}

// The log a switch must leave: its kept prefix framed, then its fresh blocks framed. For "back to
// the fifth block" this is just blocks 1..5.
Bytes expected_log(const Switch& w) {
    std::vector<Bytes> chain = kept_blocks(w.keep);
    chain.insert(chain.end(), w.fresh.begin(), w.fresh.end());
    return frames_of(chain);
}

// A data directory holding the old log and its index, the store opened on it through the
// fault-injecting layer (whose record of calls starts after the open), and the switch's kept frame.
struct Opened {
    // Members are built in declaration order: the directory first and destroyed last, after the
    // store held in `s`. `s` is optional so tests can drop the store to stand for the process
    // dying.
    TempDir d;
    FaultEnv e;
    std::optional<Store> s;
    std::optional<StoredFrame> kept;
    explicit Opened(const Switch& w) {
        lay_down(d);
        auto opened = open_store(d.path, e);
        EXPECT_TRUE(opened.ok());
        s.emplace(std::move(opened).value());
        kept = kept_frame(*s, w.keep);
        // Clearing here means the recorded operations come from the rewrite alone, not from
        // opening or the lookup above.
        e.ops.clear();
    }
    // Passes the kept frame, nullopt when nothing is kept, and the fresh encodings to the store.
    pelun::Result<pelun::Unit, IoError> rewrite(const Switch& w) { return s->replace_tail(kept, w.fresh); }
};

}  // namespace

TEST(StoreRewrite, OnlyTheNewFramesAreWrittenInACrashSafeOrder) {
    for (const Switch& w : switches()) {
        SCOPED_TRACE(w.name);
        Opened o(w);
        ASSERT_TRUE(o.rewrite(w).ok());
        const TempDir& d = o.d;

        const Bytes want = expected_log(w);
        // Byte lengths of the kept prefix and of the fresh frames, used below to check the sizes
        // of the log truncate and of the writes.
        const std::size_t keep_len = frames_of(kept_blocks(w.keep)).size();
        const std::size_t fresh_len = frames_of(w.fresh).size();
        EXPECT_EQ(read_bytes(d.file("blocks.log")), want);
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(want));
        EXPECT_FALSE(exists(d.file("blocks.rewrite")));
        EXPECT_FALSE(exists(d.file("blocks.rewrite.tmp")));

        const std::string dir = base_name(d.path);
        std::vector<std::string> order;
        // The index is 8 header bytes plus 20 per record, so it is cut to 8+20*keep; for "an
        // extension" (keep 8) nothing is dropped and no truncate is expected.
        if (w.keep < 8) order.push_back("truncate blocks.idx " + std::to_string(8 + 20 * w.keep));
        // The record is written to a temporary name, synced, renamed and the directory synced
        // before the log is touched, so the log is truncated to keep_len only once the record is
        // durable. Its expected length grows with fresh_len.
        order.insert(order.end(), {"fdatasync blocks.idx",
                                   "write blocks.rewrite.tmp " + std::to_string(60 + fresh_len + 32),
                                   "fsync blocks.rewrite.tmp", "rename blocks.rewrite.tmp blocks.rewrite",
                                   "fsync-dir " + dir, "truncate blocks.log " + std::to_string(keep_len)});
        // With no fresh frames (back to the fifth block) there is neither a log write nor an index
        // append, but both files are still synced before the record is unlinked.
        if (fresh_len > 0) order.push_back("write blocks.log " + std::to_string(fresh_len));
        order.push_back("fdatasync blocks.log");
        if (fresh_len > 0) order.push_back("write blocks.idx " + std::to_string(20 * w.fresh.size()));
        order.insert(order.end(), {"fdatasync blocks.idx", "unlink blocks.rewrite", "fsync-dir " + dir});
        // Only mutating and syncing operations are compared, so reads and opens do not affect the
        // expected order.
        EXPECT_EQ(filter_ops(o.e.ops, {"write", "truncate", "fdatasync", "fsync", "rename", "unlink"}), order);

        // Appends go on after the new frames, indexed.
        const Bytes next = make_encoding(20, 5);
        // An append must land after the fresh frames and gain its own index record, which shows
        // the store's end moved with the rewrite.
        ASSERT_TRUE(o.s->append_encoded(next).ok());
        Bytes grown = want;
        pelun::put_raw(grown, frame_of(next));
        EXPECT_EQ(read_bytes(d.file("blocks.log")), grown);
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(grown));
    }
}

TEST(StoreRewrite, AKillAtAnyStepLeavesTheOldLogOrTheNew) {
    const Bytes old_log = frames_of(old_blocks());
    for (const Switch& w : switches()) {
        SCOPED_TRACE(w.name);
        const Bytes want = expected_log(w);
        std::vector<std::string> ops;
        {
            Opened o(w);
            ASSERT_TRUE(o.rewrite(w).ok());
            // The clean run's operation list; each entry below becomes one point to stop at.
            ops = o.e.ops;
        }
        // The process stops at each operation in turn (it fails, nothing follows), or a write stops
        // part way; then the power goes and the store is opened again.
        std::vector<bool> olds;
        auto run = [&](const std::function<void(FaultEnv&)>& fault, const std::string& what) {
            Opened o(w);
            const TempDir& d = o.d;
            fault(o.e);
            EXPECT_FALSE(o.rewrite(w).ok()) << what;
            // The store is dropped before the crash so nothing it still holds reaches the files
            // afterwards.
            o.s.reset();  // the process is gone
            o.e.crash();
            testing::internal::CaptureStderr();
            // Reopened on the plain environment; stderr is captured so the recovery message is
            // swallowed.
            auto again = open_store(d.path);
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(again.ok()) << what << ": " << again.error().message;
            const Bytes log = read_bytes(d.file("blocks.log"));
            EXPECT_TRUE(log == old_log || log == want) << what << ": the log is neither";
            EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(log)) << what;
            EXPECT_FALSE(exists(d.file("blocks.rewrite"))) << what;
            // True when the reopened log is still the old one. want differs from old_log in every
            // switch here, so each entry shows which side of the switch a stop landed on.
            olds.push_back(log == old_log && want != old_log);
        };
        for (std::size_t k = 1; k <= ops.size(); ++k) {
            run([&](FaultEnv& e) { e.fail("", EIO, static_cast<int>(k)); }, "stop at " + ops[k - 1]);
        }
        // Stopping at the first operation must leave the old log and stopping at the last the new
        // one. Partitioned means every old outcome comes before every new one, so there is a
        // single point where the rewrite takes effect.
        ASSERT_TRUE(olds.front());
        EXPECT_FALSE(olds.back());
        EXPECT_TRUE(std::is_partitioned(olds.begin(), olds.end(), [](bool b) { return b; }));
        for (const auto& op : ops) {
            if (op.starts_with("write ")) {
                // Cutting at the last space drops the byte count, e.g. "write blocks.log 1234"
                // becomes "write blocks.log". These runs come after the partition check and are
                // not part of it.
                run([&](FaultEnv& e) { e.short_write(op.substr(0, op.rfind(' ')), 7); }, "short " + op);
            }
        }
    }
}

// The record of a rewrite stopped after it became durable (the log itself untouched).
struct Recorded {
    // w is declared before o because o is built from it; d refers into o.
    Switch w = switches()[0];
    Opened o{w};
    const TempDir& d = o.d;
    std::uint64_t keep_len = 0;
    Recorded() {
        // The end offset of the kept fifth frame, which the recovery message and the cases below
        // rely on.
        keep_len = o.kept->end();
        // In the expected order, truncating the log is the first step after the record becomes
        // durable, so failing it leaves the record with the old log untouched.
        o.e.fail("truncate blocks.log", EIO);
        EXPECT_FALSE(o.rewrite(w).ok());
        o.s.reset();
        EXPECT_TRUE(exists(d.file("blocks.rewrite")));
        EXPECT_EQ(read_bytes(d.file("blocks.log")), frames_of(old_blocks()));
    }
};

TEST(StoreRewrite, StartUpFinishesARecordedRewriteOnce) {
    Recorded r;
    testing::internal::CaptureStderr();
    {
        auto s = open_store(r.d.path);
        ASSERT_TRUE(s.ok());
    }
    // Three blocks because switch 0 has three fresh encodings.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "store: finished an interrupted block-log rewrite: 3 block(s) after offset " +
                  std::to_string(r.keep_len) + "\n");
    const Bytes want = expected_log(r.w);
    EXPECT_EQ(read_bytes(r.d.file("blocks.log")), want);
    EXPECT_EQ(read_bytes(r.d.file("blocks.idx")), hand_index(want));
    EXPECT_FALSE(exists(r.d.file("blocks.rewrite")));
    testing::internal::CaptureStderr();
    {
        auto s = open_store(r.d.path);
        ASSERT_TRUE(s.ok());
    }
    // The first open removed the record, so the second finds nothing to finish and prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_bytes(r.d.file("blocks.log")), want);
}

TEST(StoreRewrite, ARecordThatNoLongerFitsIsSetAsideAndADamagedOneStopsTheStart) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&, std::uint64_t keep_len)> change;
        bool damaged;
    };
    const std::vector<Case> cases{
        {"the kept block is another", [](const TempDir& d, std::uint64_t) {
             std::vector<Bytes> other = old_blocks();
             // Block five is replaced by a different encoding at the same slot, so the kept part
             // the record names is no longer in the log.
             other[4] = make_encoding(5, 123);
             write_bytes(d.file("blocks.log"), frames_of(other));
         }, false},
        {"the log ends before the kept part", [](const TempDir& d, std::uint64_t keep_len) {
             Bytes log = read_bytes(d.file("blocks.log"));
             // One byte short of the kept part; keep_len is positive since switch 0 keeps five
             // blocks.
             log.resize(keep_len - 1);
             write_bytes(d.file("blocks.log"), log);
         }, false},
        {"a byte of the record changed", [](const TempDir& d, std::uint64_t) {
             Bytes rec = read_bytes(d.file("blocks.rewrite"));
             rec[70] ^= 1;
             write_bytes(d.file("blocks.rewrite"), rec);
         }, true},
        {"the record cut short", [](const TempDir& d, std::uint64_t) {
             Bytes rec = read_bytes(d.file("blocks.rewrite"));
             rec.resize(rec.size() - 40);
             write_bytes(d.file("blocks.rewrite"), rec);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        c.change(r.d, r.keep_len);
        const Bytes log = read_bytes(r.d.file("blocks.log"));
        const std::string record = r.d.file("blocks.rewrite");
        testing::internal::CaptureStderr();
        auto s = open_store(r.d.path);
        const std::string err = testing::internal::GetCapturedStderr();
        // A record that does not fit is renamed aside and the start goes on; a damaged one fails
        // the open with InvalidData and stays in place.
        if (c.damaged) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().kind, pelun::IoKind::InvalidData);
            const std::string damaged = record + ": damaged record of an interrupted block-log rewrite (";
            EXPECT_TRUE(s.error().message.starts_with(damaged)) << s.error().message;
            EXPECT_TRUE(exists(record));
        } else {
            ASSERT_TRUE(s.ok()) << s.error().message;
            EXPECT_EQ(err, "store: " + record + " does not fit the block log (it no longer holds the kept part that "
                                                "record names); set aside as " + record + ".stale\n");
            EXPECT_FALSE(exists(record));
            EXPECT_TRUE(exists(record + ".stale"));
        }
        // In every case the log is left exactly as the change made it, so neither path replays the
        // record.
        EXPECT_EQ(read_bytes(r.d.file("blocks.log")), log);
    }
}

TEST(StoreFind, ABlockIsFoundThroughTheIndexOrByAScan) {
    std::vector<Bytes> blocks;
    for (std::uint64_t s = 1; s <= 8; ++s) blocks.push_back(make_encoding(s, 5000 + s));
    const Bytes log = frames_of(blocks);
    const auto frames = hand_scan(log);
    struct Case {
        const char* name;
        // Written after opening, so any repair the store made to its index at start-up cannot hide
        // a bad one from the lookups.
        std::function<Bytes()> index;  // written after the store opened (and repaired its own)
        bool through_index;
    };
    Bytes stale = hand_index(log);
    // Byte 8 of each 20-byte record, after the 8-byte header, has bit 4 flipped.
    for (std::size_t r = 0; r < 8; ++r) stale[8 + 20 * r + 8] ^= 4;  // offsets that miss their frames
    const std::vector<Case> cases{
        {"the whole index", [&] { return hand_index(log); }, true},
        {"no records", [] { return pelun::to_bytes("PNSKIDX1"); }, false},
        {"a foreign magic", [&] { Bytes x = hand_index(log); x[0] = 'X'; return x; }, false},
        {"offsets that miss", [&] { return stale; }, false},
        {"the last three records lost", [&] { Bytes x = hand_index(log); x.resize(8 + 20 * 5); return x; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_bytes(d.file("blocks.log"), log);
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok());
        write_bytes(d.file("blocks.idx"), c.index());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // Reset per lookup so the byte count below covers only this find.
            e.bytes_read.clear();
            auto found = s->find_block(i + 1, id_by_hand(blocks[i]));
            ASSERT_TRUE(found.ok() && found->has_value()) << i;
            EXPECT_EQ((*found)->offset, frames[i].offset) << i;
            EXPECT_EQ((*found)->encoding, blocks[i]) << i;
            if (c.through_index) {
                // Fewer than twice the block's size read from the log shows the index led straight
                // to the frame instead of a scan.
                EXPECT_LT(e.bytes_read["blocks.log"], 2 * blocks[i].size()) << i;
            }
            // Another block's id at this slot, and a slot the log does not hold.
            auto other = s->find_block(i + 1, id_by_hand(blocks[(i + 1) % 8]));
            ASSERT_TRUE(other.ok());
            EXPECT_FALSE(other->has_value()) << i;
        }
        // Slot 9 is past the eight stored blocks.
        auto none = s->find_block(9, id_by_hand(make_encoding(9)));
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value());
    }
}

// Hands out at most 97 bytes per read, with a pause before each: a reader on it takes long enough
// over one frame for a rewrite to happen in the middle of it.
class SlowFile : public FaultFile {
public:
    using FaultFile::FaultFile;
    Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) override {
        // At most 97 bytes per read after a 20-microsecond pause, so a frame of about 1500 bytes
        // takes at least 16 reads.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        return FaultFile::read(buf, std::min<std::size_t>(n, 97));
    }
};
class SlowEnv : public FaultEnv {
public:
    Result<std::unique_ptr<pelun_pos::env::File>, IoError> open(const std::string& path, unsigned flags,
                                                               mode_t mode) override {
        // Files are opened through the POSIX environment; a failed open is returned unchanged, and
        // a successful one is wrapped in SlowFile.
        auto f = pelun_pos::env::posix_env().open(path, flags, mode);
        if (!f) return f;
        return std::unique_ptr<pelun_pos::env::File>(new SlowFile(*this, std::move(f).value()));
    }
};

// With or without the store's record of known frames (which moves with every rewrite: a frame
// read across one is never taken for a damaged one either).
TEST(StoreRewrite, AReaderOnAnotherThreadHandsOutNoFrameMixedFromTwoChains) {
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked against the known frames" : "unchecked");
        TempDir d;
        lay_down(d);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        // Every old frame's offset, length and hand-computed id is vouched for, giving the checked
        // run known frames to compare against.
        for (const auto& f : hand_scan(frames_of(old_blocks()))) s->vouch(f.offset, f.len, id_by_hand(f.enc));
        const auto kept = kept_frame(*s, 3);
        // Two tails after the third block, switched back and forth; frames of equal lengths at equal
        // offsets make a mixed frame look whole.
        std::vector<Bytes> one, two;
        // Both tails use the same second argument, 1500, at slots 4..8 and 104..108.
        for (std::uint64_t slot = 4; slot <= 8; ++slot) {
            one.push_back(make_encoding(slot, 1500));
            two.push_back(make_encoding(slot + 100, 1500));
        }
        const std::vector<Bytes> stored = old_blocks();
        // Every encoding either chain could hold whole; anything the reader hands out that is not
        // in this set was mixed from two chains.
        std::set<Bytes> whole(stored.begin(), stored.end());
        whole.insert(one.begin(), one.end());
        whole.insert(two.begin(), two.end());

        testing::internal::CaptureStderr();
        std::atomic<bool> done{false};
        std::atomic<std::size_t> handed{0}, mixed{0};
        std::thread reader([&] {
            SlowEnv slow;
            // nullptr in the unchecked run, so blocks_after_each reads without known frames.
            pelun_pos::store::KnownFrames* known = checked ? s->known_frames().get() : nullptr;
            while (!done.load()) {
                (void)Store::blocks_after_each(d.path, 0, 100, known, [&](Bytes&& enc) {
                    ++handed;
                    if (!whole.contains(enc)) ++mixed;
                    return true;
                }, slow);
            }
        });
        // 120 rewrites switch between the two tails; even i writes `one`, odd i writes `two`.
        for (int i = 0; i < 120; ++i) EXPECT_TRUE(s->replace_tail(kept, i % 2 == 0 ? one : two).ok());
        done = true;
        reader.join();
        // Empty stderr means no frame read across a rewrite was reported in the meantime.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(mixed.load(), 0u);
        // Makes sure the reader handed out frames at all, so a zero mixed count means something.
        EXPECT_GT(handed.load(), 0u);
    }
}
