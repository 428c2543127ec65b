// Reading the log back at start-up: torn tails are cut (and the cut made durable), damaged frames
// stop the start.
#include <gtest/gtest.h>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/store.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using pelun_pos::store::DirLock;
using pelun_pos::store::Store;

namespace {

Bytes sample_log() {
    Bytes log;
    std::uint64_t slot = 2;
    for (std::size_t tx : {0, 5, 300, 0, 77}) pelun::put_raw(log, frame_of(make_encoding(slot++, tx)));
    return log;
}

const std::string kTornLine = "store: dropping truncated trailing log frame (crash mid-append)\n";

}  // namespace

TEST(StoreReplay, WholeLogReadsBackWithoutMessage) {
    for (bool empty : {true, false}) {
        TempDir d;
        const Bytes log = empty ? Bytes{} : sample_log();
        write_bytes(d.file("blocks.log"), log);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        testing::internal::CaptureStderr();
        auto all = s->read_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(all.ok()) << all.error().message;
        const auto frames = hand_scan(log);
        ASSERT_EQ(all->size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(pelun_pos::codec::encode_envelope((*all)[i]), frames[i].enc);
        EXPECT_EQ(read_bytes(d.file("blocks.log")), log);
    }
}

TEST(StoreReplay, FramesComeOneAtATimeWithTheirOffsets) {
    const Bytes log = sample_log();
    const auto frames = hand_scan(log);
    Bytes torn = log;
    torn.resize(torn.size() - 7);
    struct Case {
        const char* name;
        Bytes log;
        std::size_t stop_after;  // the sink answers false on this frame (from 1); 0: never
        std::size_t handed;
        bool cut;  // the torn tail was reached and cut
    } cases[] = {
        {"whole log", log, 0, 5, false},
        {"stopped at the third frame", log, 3, 3, false},
        {"torn tail reached", torn, 0, 4, true},
        {"stopped before the torn tail", torn, 2, 2, false},
    };
    for (const auto& c : cases) {
        TempDir d;
        write_bytes(d.file("blocks.log"), c.log);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        std::vector<pelun_pos::store::LogFrame> got;
        testing::internal::CaptureStderr();
        auto r = s->read_each([&](pelun_pos::store::LogFrame&& f) {
            got.push_back(std::move(f));
            return got.size() != c.stop_after;
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.cut ? kTornLine : "") << c.name;
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        ASSERT_EQ(got.size(), c.handed) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, frames[i].offset) << c.name;
            EXPECT_EQ(got[i].length, frames[i].len) << c.name;
            EXPECT_EQ(got[i].end(), frames[i].offset + 4 + frames[i].len) << c.name;
            EXPECT_EQ(pelun_pos::codec::encode_envelope(got[i].envelope), frames[i].enc) << c.name;
        }
        const std::uint64_t whole = frames[3].offset + 4 + frames[3].len;  // the end of the torn log's 4 frames
        EXPECT_EQ(read_bytes(d.file("blocks.log")), c.cut ? Bytes(log.begin(), log.begin() + static_cast<long>(whole))
                                                          : c.log) << c.name;
    }
}

TEST(StoreReplay, CountingFramesReadsOnlyTheirLengths) {
    const Bytes log = sample_log();
    const auto frames = hand_scan(log);
    Bytes torn = log;
    torn.resize(torn.size() - 1);
    Bytes over = log;
    pelun::put_u32(over, 8388609);
    over.resize(over.size() + 400, 0);
    pelun::put_raw(over, frame_of(make_encoding(50)));
    struct Case {
        const char* name;
        Bytes log;
        std::uint64_t from;
        std::uint64_t frames;
    } cases[] = {
        {"empty", Bytes{}, 0, 0},
        {"whole", log, 0, 5},
        {"from the third frame", log, frames[2].offset, 3},
        {"from the end", log, log.size(), 0},
        {"torn last frame", torn, 0, 4},
        {"stops at a length over the cap", over, 0, 5},
        {"one byte of a length prefix", Bytes{0x10}, 0, 0},
    };
    for (const auto& c : cases) {
        TempDir d;
        write_bytes(d.file("blocks.log"), c.log);
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok());
        e.bytes_read.clear();
        auto n = s->count_frames(c.from);
        ASSERT_TRUE(n.ok()) << c.name;
        EXPECT_EQ(*n, c.frames) << c.name;
        EXPECT_EQ(read_bytes(d.file("blocks.log")), c.log) << c.name;  // nothing is cut
    }
    // The bodies are skipped, not read: a log of large frames costs one buffer per frame at most.
    TempDir d;
    Bytes big;
    for (std::uint64_t slot = 1; slot <= 20; ++slot) pelun::put_raw(big, frame_of(make_encoding(slot, 100'000)));
    write_bytes(d.file("blocks.log"), big);
    FaultEnv e;
    auto s = open_store(d.path, e);
    ASSERT_TRUE(s.ok());
    e.bytes_read.clear();
    auto n = s->count_frames();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 20u);
    EXPECT_LE(e.bytes_read["blocks.log"], 21u * 8192u);
    EXPECT_LT(e.bytes_read["blocks.log"], big.size() / 10);
}

TEST(StoreReplay, CutAtEveryByteOfTheLastFrame) {
    const Bytes log = sample_log();
    const auto frames = hand_scan(log);
    const std::uint64_t b = frames.back().offset;
    for (std::uint64_t cut = b + 1; cut < log.size(); ++cut) {
        TempDir d;
        write_bytes(d.file("blocks.log"), Bytes(log.begin(), log.begin() + static_cast<long>(cut)));
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok());
        e.ops.clear();
        testing::internal::CaptureStderr();
        auto all = s->read_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kTornLine) << cut;
        ASSERT_TRUE(all.ok()) << all.error().message;
        ASSERT_EQ(all->size(), frames.size() - 1) << cut;
        for (std::size_t i = 0; i + 1 < frames.size(); ++i)
            EXPECT_EQ(pelun_pos::codec::encode_envelope((*all)[i]), frames[i].enc);
        // The cut is durable before anything else happens to the log.
        EXPECT_EQ(filter_ops(e.ops, {"truncate", "fsync", "fdatasync", "write"}),
                  (std::vector<std::string>{"truncate blocks.log " + std::to_string(b), "fsync blocks.log"}));
        EXPECT_EQ(read_bytes(d.file("blocks.log")), Bytes(log.begin(), log.begin() + static_cast<long>(b)));
        EXPECT_EQ(s->log_len(), b);
        // The next frame starts right after the last whole one, and its index record says so.
        Bytes next = make_encoding(99, 12);
        ASSERT_TRUE(s->append_encoded(next));
        Bytes want(log.begin(), log.begin() + static_cast<long>(b));
        pelun::put_raw(want, frame_of(next));
        EXPECT_EQ(read_bytes(d.file("blocks.log")), want);
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(want)) << cut;
    }
}

TEST(StoreReplay, DamagedFramesStopTheStart) {
    auto with_frame = [](std::uint32_t len, Bytes body) {
        Bytes log = sample_log();
        pelun::put_u32(log, len);
        pelun::put_raw(log, body);
        pelun::put_raw(log, frame_of(make_encoding(50)));
        return log;
    };
    Bytes trailing = make_encoding(40);
    trailing.push_back(0);
    Bytes too_many_tx = make_encoding(40);
    too_many_tx[312] = 0x01;  // transaction count 65,537
    too_many_tx[313] = 0x00;
    too_many_tx[314] = 0x01;
    struct Case {
        const char* name;
        Bytes log;
        const char* err;
    } cases[] = {
        {"over cap", with_frame(8388609, Bytes(400, 0)), "log frame over cap"},
        {"over cap at the tail", [] { Bytes l = sample_log(); pelun::put_u32(l, 0xffffffff); return l; }(), "log frame over cap"},
        {"shorter than a header", with_frame(10, Bytes(10, 0)), "decode error: truncated"},
        {"trailing bytes", with_frame(static_cast<std::uint32_t>(trailing.size()), trailing), "decode error: trailing bytes"},
        {"too many transactions", with_frame(static_cast<std::uint32_t>(too_many_tx.size()), too_many_tx), "decode error: too many transactions"},
    };
    // Every damaged frame sits right after the five whole ones; the text names the log and that offset.
    const std::size_t at = sample_log().size();
    for (const auto& c : cases) {
        TempDir d;
        write_bytes(d.file("blocks.log"), c.log);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        auto all = s->read_all();
        ASSERT_FALSE(all.ok()) << c.name;
        EXPECT_EQ(all.error().kind, pelun::IoKind::InvalidData) << c.name;
        EXPECT_EQ(all.error().message, d.file("blocks.log") + " at offset " + std::to_string(at) + ": " + c.err)
            << c.name;
        EXPECT_EQ(read_bytes(d.file("blocks.log")), c.log) << c.name;  // nothing is cut
    }
}

TEST(StoreReplay, HugeLengthPrefixNearTheEndIsATornTail) {
    TempDir d;
    Bytes log = sample_log();
    const std::size_t whole = log.size();
    pelun::put_u32(log, 8388608);
    log.resize(log.size() + 500, 0x11);
    write_bytes(d.file("blocks.log"), log);
    auto s = open_store(d.path);
    ASSERT_TRUE(s.ok());
    testing::internal::CaptureStderr();
    auto all = s->read_all();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kTornLine);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 5u);
    EXPECT_EQ(read_bytes(d.file("blocks.log")).size(), whole);
}

TEST(StoreReplay, FailedCutIsReturned) {
    for (const char* op : {"truncate blocks.log", "fsync blocks.log"}) {
        TempDir d;
        Bytes log = sample_log();
        log.resize(log.size() - 3);
        write_bytes(d.file("blocks.log"), log);
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok());
        e.fail(op, EIO);
        testing::internal::CaptureStderr();
        auto all = s->read_all();
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(all.ok()) << op;
    }
}

TEST(StoreReplay, RoundTripOfEnvelopesThroughAppend) {
    TempDir d;
    std::vector<pelun_pos::codec::BlockEnvelope> written;
    {
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        for (std::uint64_t slot = 1; slot <= 4; ++slot) {
            pelun_pos::codec::BlockEnvelope e;
            e.header.slot = slot * 3;
            e.signature = Bytes(slot * 10, 0x42);
            e.body.transactions = {Bytes(slot, 0x01)};
            pelun_pos_committee::attestation::Attestation a;
            a.data.slot = slot;
            a.signature = Bytes(5, 0x09);
            e.body.attestations = {a};
            ASSERT_TRUE(s->append(e));
            written.push_back(e);
        }
    }
    auto s = open_store(d.path);
    ASSERT_TRUE(s.ok());
    auto all = s->read_all();
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, written);
    auto page = Store::blocks_after(d.path, 6, 10);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0], pelun_pos::codec::encode_envelope(written[2]));
}

// ---- Setting the log aside from a frame on ----

namespace {

// The sample log with a torn frame behind it: the part set aside from frame 2 on holds three whole
// frames and the torn bytes.
Bytes log_with_torn_tail() {
    Bytes log = sample_log();
    const Bytes extra = frame_of(make_encoding(30, 40));
    log.insert(log.end(), extra.begin(), extra.begin() + 100);
    return log;
}

std::string aside_name(std::uint64_t offset) { return "blocks.log.cut-at-" + std::to_string(offset); }

}  // namespace

TEST(StoreSetAside, TheTailIsSavedDurablyBeforeTheLogAndIndexAreCut) {
    const Bytes log = log_with_torn_tail();
    const auto frames = hand_scan(log);
    const std::uint64_t at = frames[2].offset;
    TempDir d;
    write_bytes(d.file("blocks.log"), log);
    FaultEnv e;
    auto s = open_store(d.path, e);
    ASSERT_TRUE(s.ok());
    e.ops.clear();
    auto aside = s->set_aside_from(at);
    ASSERT_TRUE(aside.ok()) << aside.error().message;
    EXPECT_EQ(aside->path, d.file(aside_name(at)));
    EXPECT_EQ(aside->frames, 3u);
    EXPECT_EQ(aside->bytes, log.size() - at);
    EXPECT_EQ(read_bytes(d.file(aside_name(at))), Bytes(log.begin() + static_cast<long>(at), log.end()));
    const Bytes kept(log.begin(), log.begin() + static_cast<long>(at));
    EXPECT_EQ(read_bytes(d.file("blocks.log")), kept);
    EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(kept));
    EXPECT_EQ(s->log_len(), at);
    EXPECT_FALSE(exists(d.file(aside_name(at) + ".tmp")));
    // The copy is synced, renamed into place and its directory synced before the log is cut, and the
    // cut is synced as a torn tail's is.
    const std::string tmp = aside_name(at) + ".tmp";
    EXPECT_EQ(filter_ops(e.ops, {"fsync", "rename", "truncate blocks.log"}),
              (std::vector<std::string>{"fsync " + tmp, "rename " + tmp + " " + aside_name(at),
                                        "fsync-dir " + base_name(d.path), "truncate blocks.log " + std::to_string(at),
                                        "fsync blocks.log"}));
    // The next frame starts at the cut, and its index record says so.
    const Bytes next = make_encoding(99, 12);
    ASSERT_TRUE(s->append_encoded(next));
    Bytes want = kept;
    pelun::put_raw(want, frame_of(next));
    EXPECT_EQ(read_bytes(d.file("blocks.log")), want);
    EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(want));
}

// A power cut after any step of the set-aside leaves a directory that opens and sets aside again,
// with the log whole or cut only behind a durable copy, and ends with one copy of the tail.
TEST(StoreSetAside, PowerCutAtEveryStepLosesNothing) {
    const Bytes log = log_with_torn_tail();
    const std::uint64_t at = hand_scan(log)[2].offset;
    const Bytes tail(log.begin() + static_cast<long>(at), log.end());
    const Bytes kept(log.begin(), log.begin() + static_cast<long>(at));
    const std::string name = aside_name(at);
    // (op prefix, which match fails): the copy's fsync also matches "fsync blocks.log", so the log's
    // own fsync is the second match.
    const std::vector<std::pair<std::string, int>> steps = {
        {"open " + name + ".tmp", 1}, {"write " + name + ".tmp", 1}, {"fsync " + name + ".tmp", 1},
        {"close " + name + ".tmp", 1}, {"rename", 1}, {"fsync-dir", 1}, {"truncate blocks.log", 1},
        {"fsync blocks.log", 2}, {"truncate blocks.idx", 1}, {"fdatasync blocks.idx", 1}};
    for (const auto& [step, nth] : steps) {
        SCOPED_TRACE(step + " #" + std::to_string(nth));
        TempDir d;
        write_bytes(d.file("blocks.log"), log);
        {
            FaultEnv e;
            auto s = open_store(d.path, e);
            ASSERT_TRUE(s.ok());
            e.ops.clear();
            e.fail(step, EIO, nth);
            EXPECT_FALSE(s->set_aside_from(at).ok());
            EXPECT_EQ(filter_ops(e.ops, {step}).size(), static_cast<std::size_t>(nth));  // the step was reached
            e.crash();
        }
        const Bytes after_cut = read_bytes(d.file("blocks.log"));
        if (after_cut != log) {
            EXPECT_EQ(after_cut, kept);
            EXPECT_EQ(read_bytes(d.file(name)), tail);
        }
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok()) << s.error().message;
        if (after_cut == log) {
            e.ops.clear();
            auto again = s->set_aside_from(at);
            ASSERT_TRUE(again.ok()) << again.error().message;
            EXPECT_EQ(again->path, d.file(name));
            // A copy that was already durable is kept, not written again.
            const bool copied_before = step == "truncate blocks.log";
            EXPECT_EQ(filter_ops(e.ops, {"rename"}).empty(), copied_before);
        }
        EXPECT_EQ(read_bytes(d.file("blocks.log")), kept);
        EXPECT_EQ(read_bytes(d.file(name)), tail);
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(kept));
        EXPECT_FALSE(exists(d.file(name + ".1")));
    }
}

TEST(StoreSetAside, ANameHoldingOtherBytesIsNeverOverwritten) {
    const Bytes log = sample_log();
    const std::uint64_t at = hand_scan(log)[3].offset;
    const Bytes tail(log.begin() + static_cast<long>(at), log.end());
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Bytes>> present;  // files already in the directory
        std::string chosen;
    } cases[] = {
        {"free", {}, aside_name(at)},
        {"taken by an earlier cut", {{aside_name(at), Bytes(20, 0x5A)}}, aside_name(at) + ".1"},
        {"taken twice", {{aside_name(at), Bytes(20, 0x5A)}, {aside_name(at) + ".1", Bytes(tail.size(), 0x00)}},
         aside_name(at) + ".2"},
        {"the same bytes under the second name", {{aside_name(at), Bytes(20, 0x5A)}, {aside_name(at) + ".1", tail}},
         aside_name(at) + ".1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_bytes(d.file("blocks.log"), log);
        for (const auto& [f, bytes] : c.present) write_bytes(d.file(f), bytes);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        auto aside = s->set_aside_from(at);
        ASSERT_TRUE(aside.ok()) << aside.error().message;
        EXPECT_EQ(aside->path, d.file(c.chosen));
        EXPECT_EQ(read_bytes(d.file(c.chosen)), tail);
        for (const auto& [f, bytes] : c.present) EXPECT_EQ(read_bytes(d.file(f)), f == c.chosen ? tail : bytes) << f;
        EXPECT_EQ(read_bytes(d.file("blocks.log")), Bytes(log.begin(), log.begin() + static_cast<long>(at)));
    }
    // Nothing lies at or beyond the end of the log.
    TempDir d;
    write_bytes(d.file("blocks.log"), log);
    auto s = open_store(d.path);
    ASSERT_TRUE(s.ok());
    auto none = s->set_aside_from(log.size());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, pelun::IoKind::InvalidInput);
    EXPECT_EQ(read_bytes(d.file("blocks.log")), log);
}
