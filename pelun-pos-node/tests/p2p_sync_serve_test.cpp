// The sync serving task over block logs written by hand in a temp dir.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <optional>

#include "pelun-pos-node/src/p2p/sync.hpp"
#include "pelun-pos-node/src/store/store.hpp"
#include "pelun-pos-node/tests/p2p_test_util.hpp"
#include "pelun-pos-node/tests/store_test_util.hpp"

using namespace testutil;
using pelun_pos::p2p::serve_sync;
using pelun_pos::p2p::testing::CapturedLines;

namespace {

// An encoding of exactly `len` bytes (at least 320) for the slot.
Bytes encoding_of_len(std::uint64_t slot, std::size_t len) { return make_encoding(slot, len - 320); }

// blocks.log holding the given encodings (no index: the store rebuilds what it needs).
void write_log(const TempDir& d, const std::vector<Bytes>& encs) {
    Bytes log;
    for (const auto& e : encs) pelun::put_raw(log, frame_of(e));
    write_bytes(d.file("blocks.log"), log);
}

std::vector<Bytes> served(const TempDir& d, std::uint64_t from, std::uint32_t max, CapturedLines& lines,
                          pelun_pos::env::Env& e = pelun_pos::env::posix_env()) {
    return serve_sync(d.path, from, max, nullptr, lines.lines(), e).blocks();
}

}  // namespace

TEST(SyncServe, CountAndByteBudget) {
    CapturedLines lines;
    {
        SCOPED_TRACE("200 blocks after the start slot: the first 128, in order");
        TempDir d;
        std::vector<Bytes> encs;
        for (std::uint64_t s = 1; s <= 210; ++s) encs.push_back(make_encoding(s));
        write_log(d, encs);
        const auto got = served(d, 10, 128, lines);
        ASSERT_EQ(got.size(), 128u);
        EXPECT_EQ(got.front(), encs[10]);
        EXPECT_EQ(got.back(), encs[137]);
        EXPECT_TRUE(served(d, 210, 128, lines).empty());  // at the head
        EXPECT_TRUE(served(d, 900, 128, lines).empty());  // above it
    }
    {
        SCOPED_TRACE("blocks of 1,000,000 bytes: eight (T = 8,000,032), and no more than nine read");
        TempDir d;
        std::vector<Bytes> encs;
        for (std::uint64_t s = 1; s <= 128; ++s) encs.push_back(encoding_of_len(s, 1'000'000));
        write_log(d, encs);
        FaultEnv env;
        const auto got = served(d, 0, 128, lines, env);
        ASSERT_EQ(got.size(), 8u);
        EXPECT_EQ(got[7], encs[7]);
        EXPECT_LE(env.bytes_read["blocks.log"], 9u * 1'000'004u + (1u << 20));
        EXPECT_LT(env.bytes_read["blocks.log"], 128u * 1'000'000u / 4);
    }
    {
        SCOPED_TRACE("a first entry of 8,387,580 bytes is served alone; of 8,387,581 nothing is");
        for (auto [len, want] : {std::pair<std::size_t, std::size_t>{8'387'580, 1}, {8'387'581, 0}}) {
            TempDir d;
            write_log(d, {encoding_of_len(1, len), make_encoding(2)});
            EXPECT_EQ(served(d, 0, 128, lines).size(), want) << len;
        }
    }
    EXPECT_TRUE(lines.err().empty());
}

TEST(SyncServe, OnlyFramesKnownGood) {
    TempDir d;
    std::vector<Bytes> encs;
    for (std::uint64_t s = 1; s <= 6; ++s) encs.push_back(make_encoding(s, s * 10));
    write_log(d, encs);
    const Bytes log = read_bytes(d.file("blocks.log"));
    CapturedLines lines;
    for (std::size_t known : {0, 2, 3, 6}) {
        const auto got = serve_sync(d.path, 0, 128, known_first(log, known).get(), lines.lines()).blocks();
        EXPECT_EQ(got, std::vector<Bytes>(encs.begin(), encs.begin() + static_cast<long>(known))) << known;
    }
    EXPECT_TRUE(lines.err().empty());
}

// A block whose header was damaged on disk after the store wrote it is not served, and the store
// names it once; the blocks before it and after it are served as before.
TEST(SyncServe, ADamagedHeaderIsNotServed) {
    TempDir d;
    std::vector<Bytes> encs;
    for (std::uint64_t s = 1; s <= 6; ++s) encs.push_back(make_encoding(s, s * 10));
    std::optional<pelun_pos::store::Store> store;
    {
        auto lock = pelun_pos::store::DirLock::acquire(d.path);
        ASSERT_TRUE(lock.ok());
        auto opened = pelun_pos::store::Store::open(d.path, std::move(lock).value());
        ASSERT_TRUE(opened.ok());
        store.emplace(std::move(opened).value());
    }
    for (const Bytes& e : encs) ASSERT_TRUE(store->append_encoded(e).ok());
    Bytes log = read_bytes(d.file("blocks.log"));
    const auto frames = hand_scan(log);
    // A byte of the fourth block's parent.
    log[frames[3].offset + 4 + 4 + 9] ^= 0x01;
    write_bytes(d.file("blocks.log"), log);
    Bytes damaged = encs[3];
    damaged[4 + 9] ^= 0x01;

    CapturedLines lines;
    auto* known = store->known_frames().get();
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(serve_sync(d.path, 0, 128, known, lines.lines()).blocks(),
                  std::vector<Bytes>(encs.begin(), encs.begin() + 3));
        EXPECT_TRUE(serve_sync(d.path, 3, 128, known, lines.lines()).blocks().empty());
        EXPECT_EQ(serve_sync(d.path, 4, 128, known, lines.lines()).blocks(),
                  std::vector<Bytes>(encs.begin() + 4, encs.end()));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("store: {} at offset {}: the stored block of slot 4 is damaged: its header hashes to {}, "
                          "not to {}, the block this node stored there; it is not handed out, and the next start "
                          "cuts the log there\n",
                          d.file("blocks.log"), frames[3].offset, pelun::to_hex(id_by_hand(damaged)),
                          pelun::to_hex(id_by_hand(encs[3]))));
    EXPECT_TRUE(lines.err().empty());
}

TEST(SyncServe, UnreadableLogGivesOneLineAndAnEmptyList) {
    TempDir d;
    write_log(d, {make_encoding(1), make_encoding(2)});
    Bytes log = read_bytes(d.file("blocks.log"));
    const std::size_t at = log.size();
    pelun::put_u32(log, 8'388'609);  // a frame over the cap
    log.resize(log.size() + 400, 0);
    write_bytes(d.file("blocks.log"), log);
    CapturedLines lines;
    EXPECT_TRUE(served(d, 0, 128, lines).empty());
    const auto err = lines.err();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0], "p2p: serving get-blocks failed: " + d.file("blocks.log") + " at offset " + std::to_string(at) +
                          ": log frame over cap");

    TempDir missing;
    CapturedLines more;
    EXPECT_TRUE(
        serve_sync(missing.path + "/nowhere", 0, 128, nullptr, more.lines()).blocks().empty());
    EXPECT_EQ(CapturedLines::count(more.err(), "p2p: serving get-blocks failed: "), 1u);
}
