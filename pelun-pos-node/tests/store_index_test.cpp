// Index repair at open, and serving pages with blocks_after / scan_page.
#include <gtest/gtest.h>

#include <limits>

#include "pelun-pos-node/src/store/store.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using pelun_pos::store::DirLock;
using pelun_pos::store::Store;

namespace {

// Slots with gaps between them, so the loops over `after` from 0 to 42 hit values that fall
// between, on and past stored slots.
const std::vector<std::uint64_t> kSlots = {1, 2, 5, 9, 10, 40};

// A log of whole frames of different lengths; returns its bytes.
Bytes write_log(const TempDir& d, const std::vector<std::uint64_t>& slots = kSlots) {
    Bytes log;
    // make_encoding gets an argument that grows with the index, so frames differ in length. Frames
    // are concatenated back to back, so the log ends on a frame boundary.
    for (std::size_t i = 0; i < slots.size(); ++i) pelun::put_raw(log, frame_of(make_encoding(slots[i], i * 37)));
    write_bytes(d.file("blocks.log"), log);
    return log;
}

// Lays out one 20-byte index record as slot, offset and length. The index file is the 8-byte magic
// followed by such records, so record n starts at byte 8 + 20n.
Bytes record(std::uint64_t slot, std::uint64_t offset, std::uint32_t len) {
    Bytes b;
    pelun::put_u64(b, slot);
    pelun::put_u64(b, offset);
    pelun::put_u32(b, len);
    return b;
}

}  // namespace

// A fresh directory yields an empty log and an index holding only the 8-byte magic.
TEST(StoreOpen, EmptyDirectoryCreatesFilesAndBareIndex) {
    TempDir d;
    auto s = open_store(d.path);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(read_bytes(d.file("blocks.log")), Bytes{});
    EXPECT_EQ(read_bytes(d.file("blocks.idx")), pelun::to_bytes("PNSKIDX1"));
    EXPECT_EQ(s->log_len(), 0u);
}

// Whatever the index holds, open must leave it byte-equal to hand_index of the log. The cases
// cover a missing or truncated file, a wrong magic, partial records, and a last record whose slot,
// offset or length disagrees with the log.
TEST(StoreOpen, DamagedIndexFilesAreRepairedToAFreshRebuild) {
    TempDir proto;
    const Bytes log = write_log(proto);
    const Bytes good = hand_index(log);
    const auto frames = hand_scan(log);
    ASSERT_EQ(frames.size(), kSlots.size());
    // Replaces the last 20-byte record of the good index, so only the final entry is wrong.
    auto with_last = [&](Bytes rec) {
        Bytes b(good.begin(), good.end() - 20);
        pelun::put_raw(b, rec);
        return b;
    };
    const auto& last = frames.back();
    // In the garbage case, the first 28 bytes are the magic and record 0, followed by 40 bytes of
    // 0xff, the size of two records. `b[7] = '2'` changes the last byte of the magic.
    struct Case {
        const char* name;
        std::optional<Bytes> idx;  // none: no index file
    } cases[] = {
        {"missing", std::nullopt},
        {"empty", Bytes{}},
        {"shorter than the magic", pelun::to_bytes("PNSKI")},
        {"wrong magic", [&] { Bytes b = good; b[7] = '2'; return b; }()},
        {"magic only", pelun::to_bytes("PNSKIDX1")},
        {"partial trailing record", [&] { Bytes b = good; b.insert(b.end(), 7, 0x55); return b; }()},
        {"first two records only", Bytes(good.begin(), good.begin() + 8 + 40)},
        {"first two records and a partial one", Bytes(good.begin(), good.begin() + 8 + 40 + 19)},
        {"last record ends beyond the log", with_last(record(last.slot, last.offset + 1, last.len))},
        {"last record with another slot", with_last(record(last.slot + 1, last.offset, last.len))},
        {"last record with another length", with_last(record(last.slot, last.offset, last.len - 1))},
        {"last record inside a frame", with_last(record(last.slot, last.offset - 8, last.len))},
        {"last record below a header", with_last(record(last.slot, last.offset, 3))},
        {"garbage after good records", [&] { Bytes b(good.begin(), good.begin() + 28); Bytes z(40, 0xff); pelun::put_raw(b, z); return b; }()},
    };
    // Each case gets a fresh directory with the same whole-frame log, so log_len must come back as
    // the full log size.
    for (const auto& c : cases) {
        TempDir d;
        write_bytes(d.file("blocks.log"), log);
        if (c.idx) write_bytes(d.file("blocks.idx"), *c.idx);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message;
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), good) << c.name;
        EXPECT_EQ(s->log_len(), log.size());
    }
}

// Every cut point inside the last frame must leave an index and a page that match the log without
// that frame.
TEST(StoreOpen, TornLogTailIsNotIndexed) {
    TempDir proto;
    const Bytes log = write_log(proto);
    const auto frames = hand_scan(log);
    const auto& last = frames.back();
    // Every cut inside the last frame (its length prefix or its body).
    for (std::uint64_t cut = last.offset + 1; cut < log.size(); ++cut) {
        TempDir d;
        Bytes torn(log.begin(), log.begin() + static_cast<long>(cut));
        write_bytes(d.file("blocks.log"), torn);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        Bytes whole(log.begin(), log.begin() + static_cast<long>(last.offset));
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(whole)) << cut;
        auto page = Store::blocks_after(d.path, 0, 100);
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(*page, expected_after(whole, 0, 100)) << cut;
    }
}

// Per ScanPage.BadFrameLengths, 0 and 303 are shorter than a header and 8388609 is over the cap.
// The 400 zero bytes after the prefix mean a 0- or 303-byte body is present, so indexing stops on
// the length rule, not on a short read.
TEST(StoreOpen, FrameWithImpossibleLengthEndsIndexing) {
    for (std::uint32_t bad : {0u, 303u, 8388609u, 0xffffffffu}) {
        TempDir d;
        Bytes log = write_log(d, {3, 4});
        const std::size_t whole = log.size();
        pelun::put_u32(log, bad);
        log.resize(log.size() + 400, 0);
        write_bytes(d.file("blocks.log"), log);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        // Only the two whole frames before the bad prefix are indexed.
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(ByteView(log.data(), whole))) << bad;
    }
}

// The lock is taken before the fault is armed, so only Store::open meets the EACCES failure. That
// failure must come back as PermissionDenied rather than as a repaired store.
TEST(StoreOpen, OpenErrorsAreReturned) {
    for (const char* op : {"open blocks.log", "open blocks.idx", "fdatasync blocks.idx", "fsync-dir"}) {
        TempDir d;
        FaultEnv e;
        auto l = DirLock::acquire(d.path, e);
        ASSERT_TRUE(l.ok());
        e.fail(op, EACCES);
        auto s = Store::open(d.path, std::move(l).value(), e);
        ASSERT_FALSE(s.ok()) << op;
        EXPECT_EQ(s.error().kind, pelun::IoKind::PermissionDenied) << op;
    }
}

// Four directories share one log: one indexed by open, one with no index, one whose index stops
// after three records (8 + 60 bytes), and one with a foreign magic. blocks_after must give the
// hand-filtered answer in each, for every `after` from 0 to 42 and for limits that include 0.
TEST(BlocksAfter, MatchesAHandFilterForEverySlotAndMax) {
    TempDir full_idx, no_idx, short_idx, foreign_idx;
    Bytes log;
    for (auto* d : {&full_idx, &no_idx, &short_idx, &foreign_idx}) log = write_log(*d);
    { auto s = open_store(full_idx.path); ASSERT_TRUE(s.ok()); }
    const Bytes good = read_bytes(full_idx.file("blocks.idx"));
    // Frames appended after the last indexed one (an index append failed).
    write_bytes(short_idx.file("blocks.idx"), Bytes(good.begin(), good.begin() + 8 + 60));
    write_bytes(foreign_idx.file("blocks.idx"), pelun::to_bytes("NOTANIDXwhatever"));
    for (auto* d : {&full_idx, &no_idx, &short_idx, &foreign_idx}) {
        for (std::uint64_t after = 0; after <= 42; ++after) {
            for (std::size_t max : {0, 1, 2, 3, 512}) {
                auto page = Store::blocks_after(d->path, after, max);
                ASSERT_TRUE(page.ok()) << page.error().message;
                EXPECT_EQ(*page, expected_after(log, after, max)) << d->path << " after " << after << " max " << max;
            }
        }
    }
}

// Record 2's slot no longer matches its frame. blocks_after writes one warning naming that frame's
// log offset and still returns the answer of a full scan.
TEST(BlocksAfter, IndexPointingAtAnotherSlotWarnsAndScans) {
    TempDir d;
    const Bytes log = write_log(d);
    { auto s = open_store(d.path); ASSERT_TRUE(s.ok()); }
    Bytes idx = read_bytes(d.file("blocks.idx"));
    // Record 2 (slot 5) now claims slot 6.
    idx[8 + 2 * 20] = 6;
    write_bytes(d.file("blocks.idx"), idx);
    const auto offset = hand_scan(log)[2].offset;
    testing::internal::CaptureStderr();
    auto page = Store::blocks_after(d.path, 5, 10);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(*page, expected_after(log, 5, 10));
    EXPECT_EQ(err, "store: block index disagrees with the log at offset " + std::to_string(offset) +
                       "; serving from a full scan (it will be rebuilt on next open)\n");
}

// idx_read(file, n) reads record n at byte 8 + 20n. The file holds two whole records and 12 bytes
// of a third.
TEST(IndexRead, RecordsAndTheirRefusals) {
    TempDir d;
    Bytes idx = pelun::to_bytes("PNSKIDX1");
    pelun::put_raw(idx, record(3, 0, 320));
    pelun::put_raw(idx, record(7, 324, 400));
    idx.resize(idx.size() + 12, 0);  // a partial third record
    write_bytes(d.file("blocks.idx"), idx);
    auto f = pelun_pos::env::posix_env().open(d.file("blocks.idx"), pelun_pos::env::kRead);
    ASSERT_TRUE(f.ok());
    auto second = pelun_pos::store::idx_read(**f, 1);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, (pelun_pos::store::IndexRecord{7, 324, 400}));
    // The partial record starts at 8 + 2 × 20.
    auto short_one = pelun_pos::store::idx_read(**f, 2);
    ASSERT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.error().message, d.file("blocks.idx") + " at offset 48: short index record");
    // 8 + 20n no longer fits in 64 bits.
    const std::uint64_t beyond = (std::numeric_limits<std::uint64_t>::max() - 8) / 20 + 1;
    // Such an n is refused as InvalidData with an overflow message instead of a short-record
    // error.
    auto far = pelun_pos::store::idx_read(**f, beyond);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().kind, pelun::IoKind::InvalidData);
    EXPECT_EQ(far.error().message,
              d.file("blocks.idx") + ": index record offset overflow (record " + std::to_string(beyond) + ")");
}

// A directory without a log is an error of kind NotFound, not an empty page.
TEST(BlocksAfter, MissingLogIsAnError) {
    TempDir d;
    auto page = Store::blocks_after(d.path, 0, 10);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().kind, pelun::IoKind::NotFound);
}

// Without index guidance (nullopt), a bad length after a good frame is InvalidData naming the
// offset of that frame's length prefix.
TEST(ScanPage, BadFrameLengths) {
    struct Case {
        std::uint32_t len;
        const char* err;
    } cases[] = {{8388609, "log frame over cap"}, {303, "log frame shorter than a header"}, {0, "log frame shorter than a header"}};
    for (const auto& c : cases) {
        TempDir d;
        Bytes log = write_log(d, {1});
        // `second` is the offset of the bad length prefix that follows the one good frame. The 320
        // zero bytes after it stand in the place of a body.
        const std::uint64_t second = log.size();
        pelun::put_u32(log, c.len);
        log.resize(log.size() + 320, 0);
        write_bytes(d.file("blocks.log"), log);
        auto r = Store::scan_page(d.file("blocks.log"), 0, std::nullopt, 0, 10);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, pelun::IoKind::InvalidData);
        EXPECT_EQ(r.error().message, d.file("blocks.log") + " at offset " + std::to_string(second) + ": " + c.err);
        // As the first frame of an index-guided scan it is a disagreement, not an error.
        auto guided = Store::scan_page(d.file("blocks.log"), second, 2, 0, 10);
        ASSERT_TRUE(guided.ok());
        ASSERT_TRUE(std::holds_alternative<pelun_pos::store::IndexDisagrees>(*guided));
        EXPECT_EQ(std::get<pelun_pos::store::IndexDisagrees>(*guided).offset, second);
    }
}

// A frame only partly written, as by an append still in flight, ends the page without an error.
// The two whole frames before it are returned.
TEST(ScanPage, IncompleteFrameEndsThePage) {
    TempDir d;
    Bytes log = write_log(d, {1, 2});
    Bytes extra = frame_of(make_encoding(3, 1000));
    log.insert(log.end(), extra.begin(), extra.begin() + 700);  // a concurrent append in flight
    write_bytes(d.file("blocks.log"), log);
    auto r = Store::scan_page(d.file("blocks.log"), 0, std::nullopt, 0, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<pelun_pos::store::Page>(*r), expected_after(log, 0, 10));
    EXPECT_EQ(std::get<pelun_pos::store::Page>(*r).size(), 2u);
}

// What the transports serve stops before the first frame the store does not know good, with or
// without an index (whose records describe the whole log); without a record of known frames, every
// frame is served.
TEST(BlocksAfterEach, NothingBeyondTheKnownFrames) {
    // The same log is served from a directory with a full index and from one without.
    // known_first(log, k) covers the first k frames, and the empty optional is passed as a null
    // record.
    TempDir indexed, plain;
    const Bytes log = write_log(indexed);
    write_log(plain);
    { auto s = open_store(indexed.path); ASSERT_TRUE(s.ok()); }
    const auto frames = hand_scan(log);
    for (auto* d : {&indexed, &plain}) {
        for (std::optional<std::size_t> known : {std::optional<std::size_t>(0), std::optional<std::size_t>(1),
                                                 std::optional<std::size_t>(3), std::optional<std::size_t>(4),
                                                 std::optional<std::size_t>(frames.size()),
                                                 std::optional<std::size_t>()}) {
            const auto record = known ? known_first(log, *known) : nullptr;
            for (std::uint64_t after : {0, 2, 9, 40}) {
                std::vector<Bytes> want;
                // The hand answer keeps frames below the known count whose slot exceeds `after`;
                // with known 0, nothing is served.
                for (std::size_t k = 0; k < frames.size(); ++k)
                    if ((!known || k < *known) && frames[k].slot > after) want.push_back(frames[k].enc);
                std::vector<Bytes> got;
                auto r = Store::blocks_after_each(d->path, after, 512, record.get(), [&](Bytes&& enc) {
                    got.push_back(std::move(enc));
                    return true;
                });
                ASSERT_TRUE(r.ok()) << r.error().message;
                EXPECT_EQ(got, want) << d->path << " known " << (known ? *known : 99) << " after " << after;
            }
        }
    }
    // A damaged frame after the known ones is not even looked at.
    Bytes damaged = log;
    // An over-cap length prefix after the original frames. known_first(log) covers exactly those
    // frames, so the walk ends before the damage and reports success.
    pelun::put_u32(damaged, 8388609);
    damaged.resize(damaged.size() + 400, 0);
    write_bytes(plain.file("blocks.log"), damaged);
    std::vector<Bytes> got;
    auto r = Store::blocks_after_each(plain.path, 0, 512, known_first(log).get(), [&](Bytes&& enc) {
        got.push_back(std::move(enc));
        return true;
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(got, expected_after(log, 0, 512));
}

// The callback form hands over the same encodings one at a time; a sink that says stop ends the walk
// without an error, and an error can follow encodings already handed over.
TEST(BlocksAfterEach, StopsWhenTheSinkSaysSoAndReportsLateErrors) {
    // The same log is walked from an indexed and an unindexed directory, with no record of known
    // frames.
    TempDir indexed, plain;
    const Bytes log = write_log(indexed);
    write_log(plain);
    { auto s = open_store(indexed.path); ASSERT_TRUE(s.ok()); }
    for (auto* d : {&indexed, &plain}) {
        for (std::size_t stop_after : {1, 2, 4}) {
            std::vector<Bytes> got;
            // The sink returns false once it holds stop_after encodings, so the walk ends there
            // with success. `after` is 1, so slot 1 is never handed over.
            auto r = Store::blocks_after_each(d->path, 1, 512, nullptr, [&](Bytes&& enc) {
                got.push_back(std::move(enc));
                return got.size() < stop_after;
            });
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(got, expected_after(log, 1, stop_after)) << d->path;
        }
    }

    // Damage after the indexed frames: the whole frames come first, then the error.
    for (auto* d : {&indexed, &plain}) {
        // With no record, the walk hands over every whole frame and then fails at the damaged
        // prefix, whose offset equals the original log size.
        Bytes damaged = log;
        pelun::put_u32(damaged, 8388609);
        damaged.resize(damaged.size() + 400, 0);
        write_bytes(d->file("blocks.log"), damaged);
        std::vector<Bytes> got;
        auto r = Store::blocks_after_each(d->path, 0, 512, nullptr, [&](Bytes&& enc) {
            got.push_back(std::move(enc));
            return true;
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, d->file("blocks.log") + " at offset " + std::to_string(log.size()) +
                                         ": log frame over cap");
        EXPECT_EQ(got, expected_after(log, 0, 512)) << d->path;
    }
}
