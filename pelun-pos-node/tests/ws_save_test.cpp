// save_latest through the fault-injecting file layer: the order of its calls, the 154 bytes written,
// a failure at each step returned with ws_latest.bin left whole, and a stale temporary file overwritten.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "pelun-pos-node/src/chain/ws_boot.hpp"
#include "store_test_util.hpp"
#include "ws_test_util.hpp"

namespace wb = pelun_pos::ws_boot;
using testutil::FaultEnv;
using testutil::TempDir;
using wstest::Buf;
using wstest::Ckpt;
using wstest::h32;

namespace {

// Each epoch gives a different block_root (from its low byte) and a different issued_at, so the
// bytes of two saves can be told apart.
Ckpt ckpt_at(std::uint64_t epoch) {
    Ckpt c;
    c.network_id = 77;
    c.genesis_root = h32(0x10);
    c.epoch = epoch;
    c.block_root = h32(static_cast<std::uint8_t>(epoch));
    c.state_root = h32(0x70);
    c.issued_at = 1'700'000'000 + epoch;
    c.signer_set_id = 1;
    return c;
}


// The fault layer logs the directory fsync by the directory's base name, so the expected call list
// is built the same way.
std::string dir_name(const TempDir& d) { return testutil::base_name(d.path); }

}  // namespace

TEST(WsSaveLatest, CallOrderAndBytes) {
    TempDir d;
    FaultEnv env;
    // With umask 027 the 0666 creation mode becomes 0640; the old mask is restored straight after
    // the call so later tests see it unchanged.
    const ::mode_t old_mask = ::umask(027);
    auto r = wb::save_latest(d.path, ckpt_at(9).record(), env);
    ::umask(old_mask);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The bytes are written and synced in the temporary file before the rename, and the directory
    // is synced after it.
    EXPECT_EQ(env.ops, (std::vector<std::string>{"open ws_latest.bin.tmp", "write ws_latest.bin.tmp 154",
                                                 "fsync ws_latest.bin.tmp", "close ws_latest.bin.tmp",
                                                 "rename ws_latest.bin.tmp ws_latest.bin", "fsync-dir " + dir_name(d)}));
    EXPECT_EQ(testutil::read_bytes(d.file("ws_latest.bin")), ckpt_at(9).bytes());
    // The rename consumes the temporary file.
    EXPECT_FALSE(testutil::exists(d.file("ws_latest.bin.tmp")));
    // Created 0666 before the umask.
    struct stat st {};
    ASSERT_EQ(::stat(d.file("ws_latest.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WsSaveLatest, FailureAtEachStep) {
    struct Case {
        std::string op;
        bool renamed;   // the new bytes are in place when this step fails
        bool tmp_left;  // the temporary file is left behind
    };
    const std::vector<Case> cases = {
        {"open ws_latest.bin.tmp", false, false},
        {"write ws_latest.bin.tmp", false, true},
        {"fsync ws_latest.bin.tmp", false, true},
        {"close ws_latest.bin.tmp", false, true},
        {"rename ws_latest.bin.tmp", false, true},
        {"fsync-dir", true, false},
    };
    for (const Case& k : cases) {
        TempDir d;
        // Each case starts with epoch 5 on disk and tries to save epoch 6, failing one named step
        // with EIO.
        testutil::write_bytes(d.file("ws_latest.bin"), ckpt_at(5).bytes());
        FaultEnv env;
        env.fail(k.op, EIO);
        auto r = wb::save_latest(d.path, ckpt_at(6).record(), env);
        ASSERT_FALSE(r.ok()) << k.op;
        EXPECT_EQ(r.error().kind, pelun::IoKind::Other) << k.op;
        EXPECT_NE(r.error().message.find("Input/output error"), std::string::npos) << k.op << ": " << r.error().message;
        // rfind at position 0 is a prefix test: the last logged call starts with the failed step's
        // name, so nothing runs after the failure.
        EXPECT_EQ(env.ops.back().rfind(k.op, 0), 0u) << k.op << ": the failed step is the last call";
        // Only the directory fsync comes after the rename, so only its failure leaves the epoch 6
        // bytes in place.
        EXPECT_EQ(testutil::read_bytes(d.file("ws_latest.bin")), (k.renamed ? ckpt_at(6) : ckpt_at(5)).bytes()) << k.op;
        // After a failed open no temporary file exists, and after the rename none is left; every
        // other failure leaves it behind.
        EXPECT_EQ(testutil::exists(d.file("ws_latest.bin.tmp")), k.tmp_left) << k.op;
    }
}

TEST(WsSaveLatest, StaleTemporaryFileIsOverwritten) {
    TempDir d;
    // A 500-byte leftover is longer than the 154 bytes written, so it has to be truncated, not
    // just overwritten at the front.
    testutil::write_bytes(d.file("ws_latest.bin.tmp"), Buf(500, 0xEE));
    testutil::write_bytes(d.file("ws_latest.bin"), ckpt_at(5).bytes());
    // This overload runs without a FaultEnv.
    ASSERT_TRUE(wb::save_latest(d.path, ckpt_at(6).record()).ok());
    EXPECT_EQ(testutil::read_bytes(d.file("ws_latest.bin")), ckpt_at(6).bytes());
    EXPECT_FALSE(testutil::exists(d.file("ws_latest.bin.tmp")));

    // A short write left behind by a failed save is replaced whole by the next.
    FaultEnv env;
    // Only 20 of the 154 bytes reach the temporary file, and the save fails.
    env.short_write("write ws_latest.bin.tmp", 20);
    ASSERT_FALSE(wb::save_latest(d.path, ckpt_at(7).record(), env).ok());
    EXPECT_EQ(testutil::read_bytes(d.file("ws_latest.bin.tmp")).size(), 20u);
    EXPECT_EQ(testutil::read_bytes(d.file("ws_latest.bin")), ckpt_at(6).bytes());
    // The same env now succeeds, so the injected short write did not repeat; the 20-byte leftover
    // is replaced whole.
    ASSERT_TRUE(wb::save_latest(d.path, ckpt_at(7).record(), env).ok());
    EXPECT_EQ(testutil::read_bytes(d.file("ws_latest.bin")), ckpt_at(7).bytes());
}
