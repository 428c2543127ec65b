// Appending to the block log: the durability order, the FATAL path, index write failures, and a
// simulated power cut through the injected file layer.
#include <gtest/gtest.h>

#include <libgen.h>

#include "pelun-pos-node/src/store/store.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using pelun_pos::store::DirLock;
using pelun_pos::store::Store;

namespace {

// This is the hook the death test installs. An unbuffered write to fd 2 reaches stderr at once,
// ahead of the FATAL line the regex expects next. sizeof msg - 1 drops the trailing NUL.
void count_failure() {
    const char msg[] = "append failure counted\n";
    (void)!::write(2, msg, sizeof msg - 1);
}

}  // namespace

TEST(StoreAppend, CreationSyncsTheDirectoryBeforeAnyAppend) {
    TempDir d;
    FaultEnv e;
    auto s = open_store(d.path, e);
    ASSERT_TRUE(s.ok());
    const std::string dir = base_name(d.path);
    // The directory is synced after both files are created and before any append. The index then
    // gets its first 8 bytes written and fdatasynced.
    EXPECT_EQ(filter_ops(e.ops, {"open blocks", "fsync-dir", "write blocks", "truncate blocks", "fdatasync blocks"}),
              (std::vector<std::string>{"open blocks.log", "open blocks.idx", "fsync-dir " + dir,
                                        "truncate blocks.idx 0", "write blocks.idx 8", "fdatasync blocks.idx"}));
    // A power cut now keeps the (empty) log's directory entry.
    ASSERT_TRUE(s->append_encoded(make_encoding(1)));
    // After the simulated power cut the log's directory entry survives, because the directory was
    // synced at open.
    e.crash();
    EXPECT_TRUE(exists(d.file("blocks.log")));
}

TEST(StoreAppend, ExistingLogIsNotResynced) {
    TempDir d;
    write_bytes(d.file("blocks.log"), Bytes{});
    FaultEnv e;
    auto s = open_store(d.path, e);
    ASSERT_TRUE(s.ok());
    // When blocks.log already exists, the open syncs no directory.
    EXPECT_TRUE(filter_ops(e.ops, {"fsync-dir"}).empty());
}

TEST(StoreAppend, FrameWriteThenDataSyncThenIndexRecord) {
    TempDir d;
    FaultEnv e;
    auto s = open_store(d.path, e);
    ASSERT_TRUE(s.ok());
    // Clearing ops leaves only the two appends' operations to compare.
    e.ops.clear();
    const Bytes a = make_encoding(3), b = make_encoding(8, 100);
    ASSERT_TRUE(s->append_encoded(a));
    ASSERT_TRUE(s->append_encoded(b));
    // Each append writes the frame, fdatasyncs the log, then writes a 20-byte index record with no
    // sync of its own. Frame a is 4 + 316 = 320 bytes; frame b is 4 + 316 + 4 + 100 = 424 bytes.
    EXPECT_EQ(filter_ops(e.ops, {"write", "fdatasync", "fsync"}),
              (std::vector<std::string>{"write blocks.log 320", "fdatasync blocks.log", "write blocks.idx 20",
                                        "write blocks.log 424", "fdatasync blocks.log", "write blocks.idx 20"}));
    Bytes log = frame_of(a);
    pelun::put_raw(log, frame_of(b));
    EXPECT_EQ(read_bytes(d.file("blocks.log")), log);
    EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(log));
    // log_len is the log's byte length, here 320 + 424 = 744.
    EXPECT_EQ(s->log_len(), log.size());
}

TEST(StoreAppend, PowerCutAfterAppendsKeepsEveryReturnedBlock) {
    TempDir d;
    Bytes log;
    {
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok());
        for (std::uint64_t slot = 1; slot <= 6; ++slot) {
            Bytes enc = make_encoding(slot, slot * 11);
            ASSERT_TRUE(s->append_encoded(enc));
            pelun::put_raw(log, frame_of(enc));
        }
        e.crash();  // the unsynced index records are lost
    }
    // Every returned append had already fdatasynced the log, so all six frames survive the cut.
    EXPECT_EQ(read_bytes(d.file("blocks.log")), log);
    auto s = open_store(d.path);
    ASSERT_TRUE(s.ok());
    // Reopening rebuilds the lost index records from the log.
    EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(log));
}

TEST(StoreAppendDeathTest, FailedLogWriteOrSyncIsFatal) {
    struct Case {
        const char* name;
        std::function<void(FaultEnv&)> arm;
    } cases[] = {
        {"write", [](FaultEnv& e) { e.fail("write blocks.log", ENOSPC); }},
        {"short write", [](FaultEnv& e) { e.short_write("write blocks.log", 100, ENOSPC); }},
        {"fdatasync", [](FaultEnv& e) { e.fail("fdatasync blocks.log", EIO); }},
    };
    // The hook is set before the loop so each death-test child prints its line before FATAL. It is
    // cleared at the end so later tests run without it.
    pelun_pos::store::set_append_failure_hook(&count_failure);
    for (const auto& c : cases) {
        TempDir d;
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s->append_encoded(make_encoding(1)));
        // Arming after one good append makes only the second append fail.
        c.arm(e);
        EXPECT_EXIT((void)s->append_encoded(make_encoding(2)), testing::ExitedWithCode(1),
                    "^append failure counted\nFATAL: block log append failed: .*blocks.log: "
                    "(No space left on device|Input/output error)\n$")
            << c.name;
    }
    pelun_pos::store::set_append_failure_hook(nullptr);
}

TEST(StoreAppend, FailedIndexWriteWarnsOnceAndStopsIndexing) {
    for (bool partial : {false, true}) {
        TempDir d;
        Bytes log;
        {
            FaultEnv e;
            auto s = open_store(d.path, e);
            ASSERT_TRUE(s.ok());
            Bytes a = make_encoding(1), b = make_encoding(2), c = make_encoding(3);
            ASSERT_TRUE(s->append_encoded(a));
            // The short write stores 7 of the record's 20 bytes, then fails with EIO.
            if (partial) e.short_write("write blocks.idx", 7, EIO);
            else e.fail("write blocks.idx", EIO);
            testing::internal::CaptureStderr();
            ASSERT_TRUE(s->append_encoded(b));
            ASSERT_TRUE(s->append_encoded(c));
            // The single warning across b and c shows that after b's failure, c's append skips the
            // index entirely.
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, "store: block-index append failed (" + d.file("blocks.idx") +
                               ": Input/output error); it will be rebuilt on next open\n");
            EXPECT_EQ(filter_ops(e.ops, {"write blocks.idx 20"}).size(), 2u);  // a's record, b's failed try
            for (auto* x : {&a, &b, &c}) pelun::put_raw(log, frame_of(*x));
            EXPECT_EQ(read_bytes(d.file("blocks.log")), log);  // the blocks stay appended
            // Readers still find every block.
            auto page = Store::blocks_after(d.path, 0, 10);
            ASSERT_TRUE(page.ok());
            EXPECT_EQ(page->size(), 3u);
        }
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        // After reopening, the index matches one built by hand, so the missing or partial record
        // was rebuilt.
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(log)) << partial;
    }
}

TEST(StoreAppend, AnEnvelopeOverTheFrameCapIsRefusedUnwritten) {
    TempDir d;
    auto s = open_store(d.path);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->read_all());
    // The hand-laid encoding is 320 bytes plus its one transaction.
    const Bytes at_cap = make_encoding(1, 8 * 1024 * 1024 - 320);
    // at_cap is exactly 8388608 bytes; over is one byte larger.
    ASSERT_EQ(at_cap.size(), 8u * 1024 * 1024);
    const Bytes over = make_encoding(2, 8 * 1024 * 1024 - 319);
    auto refused = s->append_encoded(over);
    // The size check runs before any write, so log_len stays 0 and the file stays empty.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, pelun::IoKind::InvalidInput);
    EXPECT_EQ(refused.error().message, "block envelope of 8388609 bytes is over the 8388608-byte frame cap");
    EXPECT_EQ(s->log_len(), 0u);
    EXPECT_TRUE(read_bytes(d.file("blocks.log")).empty());
    // Exactly at the cap it is written, and reads back.
    ASSERT_TRUE(s->append_encoded(at_cap));
    EXPECT_EQ(read_bytes(d.file("blocks.log")), frame_of(at_cap));
    auto all = s->read_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
}
