// Reading the log back at start-up: what ends the log short of a frame boundary (a crash's torn tail,
// or a damaged length word with good frames behind it) is set aside and then cut, damaged frames stop
// the start, and every index record the walk meets is checked against the frame of its place.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

// The line of a tail of `left` bytes cut at offset `at` of the log in dir, whose length word claims
// `claimed` bytes when the whole word is there.
std::string torn_line(const std::string& dir, std::uint64_t at, std::uint64_t left, std::uint32_t claimed = 0) {
    const std::string log = dir + "/blocks.log";
    const std::string what =
        left < 4 ? fmt::format("only {} bytes of a frame's length word are left", left)
                 : fmt::format("a frame claims {} bytes, but only {} follow its length word (a last frame torn by a "
                               "crash, or a damaged length word)",
                               claimed, left - 4);
    return fmt::format("store: {}: at offset {}, {}; the log is cut there, and the {} bytes from that offset on are "
                       "set aside in {}.cut-at-{}\n",
                       log, at, what, left, log, at);
}

// What a test's own call of set_aside_from gives as the reason.
constexpr std::string_view kWhy = "the caller's reason";

Bytes slice(ByteView b, std::uint64_t from, std::uint64_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// The sample log's frames, laid out by hand: envelopes of 316 bytes, then 4 more and the transaction
// for one with a transaction, each behind a 4-byte length word.
constexpr std::uint64_t kSampleOffsets[] = {0, 320, 649, 1273, 1593, 1994};  // the last: the log's end

// The log with the length word of the frame at `at` replaced.
Bytes with_length(Bytes log, std::uint64_t at, std::uint32_t claim) {
    for (int i = 0; i < 4; ++i) log[at + i] = static_cast<std::uint8_t>(claim >> (8 * i));
    return log;
}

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
        const std::uint64_t whole = frames[3].offset + 4 + frames[3].len;  // the end of the torn log's 4 frames
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.cut ? torn_line(d.path, whole, c.log.size() - whole, frames[4].len) : "")
            << c.name;
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        ASSERT_EQ(got.size(), c.handed) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, frames[i].offset) << c.name;
            EXPECT_EQ(got[i].length, frames[i].len) << c.name;
            EXPECT_EQ(got[i].end(), frames[i].offset + 4 + frames[i].len) << c.name;
            EXPECT_EQ(pelun_pos::codec::encode_envelope(got[i].envelope), frames[i].enc) << c.name;
        }
        EXPECT_EQ(read_bytes(d.file("blocks.log")), c.cut ? slice(log, 0, whole) : c.log) << c.name;
        if (c.cut) {
            EXPECT_EQ(read_bytes(d.file("blocks.log.cut-at-" + std::to_string(whole))),
                      slice(c.log, whole, c.log.size())) << c.name;
        }
    }
}

TEST(StoreReplay, CountingFramesReadsOnlyTheirLengths) {
    const Bytes log = sample_log();
    std::vector<std::uint64_t> laid_out;
    for (const auto& f : hand_scan(log)) laid_out.push_back(f.offset);
    laid_out.push_back(log.size());
    ASSERT_EQ(laid_out, std::vector<std::uint64_t>(std::begin(kSampleOffsets), std::end(kSampleOffsets)));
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
        std::uint64_t bytes;  // what those frames take
    } cases[] = {
        {"empty", Bytes{}, 0, 0, 0},
        {"whole", log, 0, 5, 1994},
        {"from the third frame", log, 649, 3, 1345},
        {"from the end", log, log.size(), 0, 0},
        {"torn last frame", torn, 0, 4, 1593},
        {"stops at a length over the cap", over, 0, 5, 1994},
        {"one byte of a length prefix", Bytes{0x10}, 0, 0, 0},
        // A damaged length word hides the whole frames behind it: none of them is counted.
        {"a middle length word running one byte past the end", with_length(log, 649, 1994 - 649 - 4 + 1), 0, 2, 649},
        {"a middle length word with a high bit flipped", with_length(log, 649, 620 | (1u << 22)), 320, 1, 329},
        {"a middle length word over the cap", with_length(log, 1273, 8388609), 649, 1, 624},
        {"a middle length word shorter than a header", with_length(log, 1273, 10), 0, 3, 1273},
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
        EXPECT_EQ(n->frames, c.frames) << c.name;
        EXPECT_EQ(n->bytes, c.bytes) << c.name;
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
    EXPECT_EQ(n->frames, 20u);
    EXPECT_EQ(n->bytes, big.size());
    EXPECT_LE(e.bytes_read["blocks.log"], 21u * 8192u);
    EXPECT_LT(e.bytes_read["blocks.log"], big.size() / 10);
}

TEST(StoreReplay, CutAtEveryByteOfTheLastFrame) {
    const Bytes log = sample_log();
    const auto frames = hand_scan(log);
    const std::uint64_t b = frames.back().offset;
    const std::string copy = "blocks.log.cut-at-" + std::to_string(b);
    for (std::uint64_t cut = b + 1; cut < log.size(); ++cut) {
        SCOPED_TRACE(cut);
        TempDir d;
        write_bytes(d.file("blocks.log"), slice(log, 0, cut));
        FaultEnv e;
        auto s = open_store(d.path, e);
        ASSERT_TRUE(s.ok());
        e.ops.clear();
        testing::internal::CaptureStderr();
        auto all = s->read_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), torn_line(d.path, b, cut - b, frames.back().len));
        ASSERT_TRUE(all.ok()) << all.error().message;
        ASSERT_EQ(all->size(), frames.size() - 1);
        for (std::size_t i = 0; i + 1 < frames.size(); ++i)
            EXPECT_EQ(pelun_pos::codec::encode_envelope((*all)[i]), frames[i].enc);
        // The torn bytes are kept beside the log, durably, before the cut; the cut is durable before
        // anything else happens to the log.
        EXPECT_EQ(filter_ops(e.ops, {"fsync", "rename", "truncate blocks.log", "write blocks.log "}),
                  (std::vector<std::string>{"fsync " + copy + ".tmp", "rename " + copy + ".tmp " + copy,
                                            "fsync-dir " + base_name(d.path),
                                            "truncate blocks.log " + std::to_string(b),
                                            "fsync blocks.log"}));
        EXPECT_EQ(read_bytes(d.file(copy)), slice(log, b, cut));
        EXPECT_EQ(read_bytes(d.file("blocks.log")), slice(log, 0, b));
        EXPECT_EQ(s->log_len(), b);
        // The next frame starts right after the last whole one, and its index record says so.
        Bytes next = make_encoding(99, 12);
        ASSERT_TRUE(s->append_encoded(next));
        Bytes want = slice(log, 0, b);
        pelun::put_raw(want, frame_of(next));
        EXPECT_EQ(read_bytes(d.file("blocks.log")), want);
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(want));
    }
}

// A damaged length word that runs past the end hides every frame behind it: the start keeps them all
// in the copy (the log up to the offset, then the copy, is the damaged log byte for byte), and a
// second start reads the cut log quietly.
TEST(StoreReplay, ALengthRunningPastTheEndSetsAsideTheFramesBehindIt) {
    const Bytes log = sample_log();
    const auto frames = hand_scan(log);
    struct Case {
        const char* name;
        std::size_t at;       // the frame whose length word is damaged
        std::uint32_t claim;  // its new length
    } cases[] = {
        {"one byte more than the log holds, in a middle frame", 2,
         static_cast<std::uint32_t>(log.size() - frames[2].offset - 4 + 1)},
        {"the cap, in the first frame", 0, 8388608},
        {"a flipped high bit, in the second to last frame", 3, frames[3].len ^ (1u << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t at = frames[c.at].offset;
        Bytes damaged = log;
        damaged[at] = static_cast<std::uint8_t>(c.claim);
        damaged[at + 1] = static_cast<std::uint8_t>(c.claim >> 8);
        damaged[at + 2] = static_cast<std::uint8_t>(c.claim >> 16);
        damaged[at + 3] = static_cast<std::uint8_t>(c.claim >> 24);
        ASSERT_GT(c.claim, damaged.size() - at - 4);
        TempDir d;
        write_bytes(d.file("blocks.log"), damaged);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        testing::internal::CaptureStderr();
        auto all = s->read_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), torn_line(d.path, at, damaged.size() - at, c.claim));
        ASSERT_TRUE(all.ok()) << all.error().message;
        ASSERT_EQ(all->size(), c.at);
        for (std::size_t i = 0; i < c.at; ++i) EXPECT_EQ(pelun_pos::codec::encode_envelope((*all)[i]), frames[i].enc);
        Bytes joined = read_bytes(d.file("blocks.log"));
        EXPECT_EQ(joined, slice(log, 0, at));
        const Bytes copy = read_bytes(d.file("blocks.log.cut-at-" + std::to_string(at)));
        joined.insert(joined.end(), copy.begin(), copy.end());
        EXPECT_EQ(joined, damaged);
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(slice(log, 0, at)));
        EXPECT_EQ(s->log_len(), at);

        { Store gone = std::move(*s); }  // releases the directory lock
        auto again = open_store(d.path);
        ASSERT_TRUE(again.ok());
        testing::internal::CaptureStderr();
        auto reread = again->read_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(reread.ok());
        EXPECT_EQ(reread->size(), c.at);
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(), torn_line(d.path, whole, 504, 8388608));
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 5u);
    EXPECT_EQ(read_bytes(d.file("blocks.log")).size(), whole);
    EXPECT_EQ(read_bytes(d.file("blocks.log.cut-at-" + std::to_string(whole))), slice(log, whole, log.size()));
}

// A save that fails (a full disk, say) leaves the log and the index as they were, leaves no temporary
// file, and says what was being saved, from where, why and with what error; a failure after the copy
// is durable says where the bytes are. Either way the next start, with the fault gone, ends as a
// start without it would.
TEST(StoreReplay, AFailedSaveOrCutOfATornTailSaysSoAndLosesNothing) {
    const Bytes torn_frame = frame_of(make_encoding(30, 40));
    const std::uint64_t at = sample_log().size();
    Bytes log = sample_log();
    log.insert(log.end(), torn_frame.begin(), torn_frame.begin() + 100);
    const std::string name = "blocks.log.cut-at-" + std::to_string(at);
    const std::string why =
        fmt::format("a frame claims {} bytes, but only 96 follow its length word", torn_frame.size() - 4);
    struct Case {
        const char* name;
        std::string op;
        int err;
        int nth;
        std::string file;  // the one the error names
        bool saved;        // the copy was durable when the step failed
    } cases[] = {
        {"no space for the copy", "write " + name + ".tmp", ENOSPC, 1, name + ".tmp", false},
        {"the copy's sync", "fsync " + name + ".tmp", EIO, 1, name + ".tmp", false},
        {"the rename", "rename", ENOSPC, 1, name, false},
        {"the directory's sync", "fsync-dir", EIO, 1, "", false},
        {"the log's cut", "truncate blocks.log", EIO, 1, "blocks.log", true},
        {"the cut's sync", "fsync blocks.log", EIO, 2, "blocks.log", true},  // the first match is the copy's sync
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_bytes(d.file("blocks.log"), log);
        {
            FaultEnv e;
            auto s = open_store(d.path, e);
            ASSERT_TRUE(s.ok());
            const Bytes idx_before = read_bytes(d.file("blocks.idx"));
            if (c.err == ENOSPC && c.op.rfind("write", 0) == 0) e.short_write(c.op, 10, c.err);  // a part is written
            else e.fail(c.op, c.err, c.nth);
            testing::internal::CaptureStderr();
            auto all = s->read_all();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_FALSE(all.ok());
            const std::string error = (c.file.empty() ? d.path : d.file(c.file)) + ": " + std::strerror(c.err);
            if (c.saved) {
                EXPECT_EQ(all.error().message,
                          fmt::format("the 100 bytes of {} from offset {} on ({}) are saved in {}, but cutting the "
                                      "log there failed: {}",
                                      d.file("blocks.log"), at, why, d.file(name), error));
                EXPECT_EQ(read_bytes(d.file(name)), slice(log, at, log.size()));
            } else {
                EXPECT_EQ(all.error().message,
                          fmt::format("could not set aside the 100 bytes of {} from offset {} on ({}) in {}: {}; "
                                      "the log was left as it was (mend that, then start again)",
                                      d.file("blocks.log"), at, why, d.file(name), error));
                EXPECT_EQ(read_bytes(d.file("blocks.log")), log);
                EXPECT_EQ(read_bytes(d.file("blocks.idx")), idx_before);
                EXPECT_EQ(exists(d.file(name)), c.op == "fsync-dir");  // renamed, but not known durable
            }
            EXPECT_FALSE(exists(d.file(name + ".tmp")));
        }
        // The next start, with the fault gone: the copy that is there is reused, not made twice.
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        const bool cut_before = c.op == "fsync blocks.log";  // its truncate went through
        testing::internal::CaptureStderr();
        auto all = s->read_all();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  cut_before ? "" : torn_line(d.path, at, 100, static_cast<std::uint32_t>(torn_frame.size() - 4)));
        ASSERT_TRUE(all.ok()) << all.error().message;
        EXPECT_EQ(all->size(), 5u);
        EXPECT_EQ(read_bytes(d.file("blocks.log")), slice(log, 0, at));
        EXPECT_EQ(read_bytes(d.file(name)), slice(log, at, log.size()));
        EXPECT_FALSE(exists(d.file(name + ".1")));
    }
}

// ---- The index against the frames the walk reads ----

namespace {

// Index bytes with record n's field at `at` (0 slot, 8 offset, 16 length) changed by delta.
Bytes with_record(Bytes idx, std::size_t n, std::size_t at, std::int64_t delta) {
    std::uint8_t* p = idx.data() + 8 + 20 * n + at;
    if (at == 16) {
        const std::uint32_t v = pelun::le32(p) + static_cast<std::uint32_t>(delta);
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    } else {
        const std::uint64_t v = pelun::le64(p) + static_cast<std::uint64_t>(delta);
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return idx;
}

std::string record_line(const std::string& dir, std::size_t n, const HandFrame& said, const std::string& but) {
    return fmt::format("store: {}/blocks.idx: record {} says slot {} at offset {} ({} bytes), but {}; the index is "
                       "rebuilt from the log\n",
                       dir, n, said.slot, said.offset, said.len, but);
}

std::string frame_is(std::size_t n, const HandFrame& f) {
    return fmt::format("frame {} of the log is slot {} at offset {} ({} bytes)", n, f.slot, f.offset, f.len);
}

}  // namespace

// A record that does not describe the frame of its place (offset, slot or length), or one left over
// when the log ends, is named in one line (the first only) and the index rebuilt: afterwards it is
// the one a walk of the log's frames gives, record for record. Frames after the last record are no
// disagreement. The records and lines are laid out here from a hand scan of the log.
TEST(StoreReplay, AFalseIndexRecordIsNamedOnceAndTheIndexRebuiltFromTheLog) {
    const Bytes log = sample_log();
    const auto frames = hand_scan(log);
    const Bytes good = hand_index(log);
    auto said = [&](std::size_t n, std::int64_t slot, std::int64_t offset, std::int64_t len) {
        HandFrame f = frames[n];
        f.slot += static_cast<std::uint64_t>(slot);
        f.offset += static_cast<std::uint64_t>(offset);
        f.len += static_cast<std::uint32_t>(len);
        return f;
    };
    Bytes extra = good;
    extra.insert(extra.end(), good.end() - 20, good.end());  // the last record twice
    Bytes torn = log;
    const Bytes more = frame_of(make_encoding(30, 40));
    torn.insert(torn.end(), more.begin(), more.begin() + 50);
    struct Case {
        const char* name;
        Bytes log;
        std::function<Bytes(std::string)> idx;  // the index, given the data directory's path
        bool after_open;     // written over the index the open left (which repairs a false last record)
        std::size_t stop_at;  // the walk stops at this frame (from 0) and the log is set aside there; 5: never
        std::function<std::string(std::string)> lines;
    } cases[] = {
        {"an offset 7 too far", log, [&](auto) { return with_record(good, 2, 8, 7); }, false, 5,
         [&](auto dir) { return record_line(dir, 2, said(2, 0, 7, 0), frame_is(2, frames[2])); }},
        {"a slot one too high", log, [&](auto) { return with_record(good, 3, 0, 1); }, false, 5,
         [&](auto dir) { return record_line(dir, 3, said(3, 1, 0, 0), frame_is(3, frames[3])); }},
        {"a length one short", log, [&](auto) { return with_record(good, 1, 16, -1); }, false, 5,
         [&](auto dir) { return record_line(dir, 1, said(1, 0, 0, -1), frame_is(1, frames[1])); }},
        {"two false records: the first is named", log,
         [&](auto) { return with_record(with_record(good, 1, 0, 1), 3, 8, 7); }, false, 5,
         [&](auto dir) { return record_line(dir, 1, said(1, 1, 0, 0), frame_is(1, frames[1])); }},
        {"a record left over", log, [&](auto) { return extra; }, false, 5,
         [&](auto dir) {
             return record_line(dir, 5, frames[4],
                                fmt::format("the log ends after 5 frames, at offset {}", log.size()));
         }},
        {"a false last record, found at the open", log, [&](auto) { return with_record(good, 4, 8, 7); }, false, 5,
         [](auto) { return std::string(); }},
        {"frames after the last record", log, [&](auto) { return Bytes(good.begin(), good.end() - 40); }, true, 5,
         [](auto) { return std::string(); }},
        {"an offset far beyond the log, with the log set aside from a later frame", log,
         [&](auto) { return with_record(good, 1, 8, std::int64_t{1} << 40); }, true, 3,
         [&](auto dir) { return record_line(dir, 1, said(1, 0, std::int64_t{1} << 40, 0), frame_is(1, frames[1])); }},
        {"a false record and a torn tail", torn, [&](auto) { return with_record(good, 1, 8, 7); }, false, 5,
         [&](auto dir) {
             return record_line(dir, 1, said(1, 0, 7, 0), frame_is(1, frames[1])) +
                    torn_line(dir, log.size(), 50, static_cast<std::uint32_t>(more.size() - 4));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_bytes(d.file("blocks.log"), c.log);
        if (!c.after_open) write_bytes(d.file("blocks.idx"), c.idx(d.path));
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        if (c.after_open) write_bytes(d.file("blocks.idx"), c.idx(d.path));
        const Bytes idx_before = read_bytes(d.file("blocks.idx"));
        std::size_t handed = 0;
        testing::internal::CaptureStderr();
        auto r = s->read_each([&](pelun_pos::store::LogFrame&&) { return ++handed <= c.stop_at; });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines(d.path));
        ASSERT_TRUE(r.ok()) << r.error().message;
        if (c.stop_at < frames.size()) {
            ASSERT_TRUE(s->set_aside_from(frames[c.stop_at].offset, kWhy).ok());
        }
        const Bytes now = read_bytes(d.file("blocks.log"));
        EXPECT_EQ(now, c.stop_at < frames.size() ? slice(log, 0, frames[c.stop_at].offset) : log);
        const bool quiet = c.lines(d.path).empty();
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), quiet && c.after_open ? idx_before : hand_index(now));

        // Once rebuilt, the next start has nothing to say.
        { Store gone = std::move(*s); }
        auto again = open_store(d.path);
        ASSERT_TRUE(again.ok());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(again->read_all().ok());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_bytes(d.file("blocks.idx")), hand_index(now));
    }
}

// The index is read beside the log a record at a time, never whole: a walk stopped at the first frame
// of a long log has read one buffer of it.
TEST(StoreReplay, TheIndexIsReadAlongsideNotWhole) {
    TempDir d;
    Bytes log;
    for (std::uint64_t slot = 1; slot <= 3000; ++slot) pelun::put_raw(log, frame_of(make_encoding(slot)));
    write_bytes(d.file("blocks.log"), log);
    FaultEnv e;
    auto s = open_store(d.path, e);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(read_bytes(d.file("blocks.idx")).size(), 8u + 20u * 3000u);
    e.bytes_read.clear();
    auto r = s->read_each([](pelun_pos::store::LogFrame&&) { return false; });
    ASSERT_TRUE(r.ok());
    EXPECT_LE(e.bytes_read["blocks.idx"], 8192u);
    e.bytes_read.clear();
    ASSERT_TRUE(s->read_all().ok());
    EXPECT_EQ(e.bytes_read["blocks.idx"], 8u + 20u * 3000u);  // each record once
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
    auto aside = s->set_aside_from(at, kWhy);
    ASSERT_TRUE(aside.ok()) << aside.error().message;
    EXPECT_EQ(aside->path, d.file(aside_name(at)));
    EXPECT_EQ(aside->frames, 3u);
    EXPECT_EQ(aside->bytes, log.size() - at);
    EXPECT_EQ(aside->rest, 100u);  // the torn frame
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
            EXPECT_FALSE(s->set_aside_from(at, kWhy).ok());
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
            auto again = s->set_aside_from(at, kWhy);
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

// What is set aside is counted as whole frames only as far as their length words lead; the bytes from
// there on (a damaged length word with the frames behind it, a torn frame) are counted as bytes.
TEST(StoreSetAside, TheWholeFramesAndTheBytesThatAreNoneAreCountedApart) {
    const Bytes log = sample_log();
    ASSERT_EQ(log.size(), kSampleOffsets[5]);
    Bytes torn = log;
    pelun::put_raw(torn, Bytes(100, 0x00));
    torn[1994] = 0x40;  // claims 320 bytes, of which 96 follow
    torn[1995] = 0x01;
    Bytes two_bytes = log;
    two_bytes.push_back(0x3C);
    two_bytes.push_back(0x01);
    struct Case {
        const char* name;
        Bytes log;
        std::uint64_t at;  // where the set-aside begins
        std::uint64_t frames, bytes, rest;
    } cases[] = {
        {"whole frames to the end", log, 649, 3, 1345, 0},
        {"a damaged length word after the cut point", with_length(log, 1273, 1u << 20), 649, 1, 1345, 721},
        {"a damaged length word right at the cut point", with_length(log, 649, 1u << 20), 649, 0, 1345, 1345},
        {"a length over the cap after the cut point", with_length(log, 1593, 8388609), 649, 2, 1345, 401},
        {"a length shorter than a header after the cut point", with_length(log, 1273, 10), 649, 1, 1345, 721},
        {"a torn last frame", torn, 649, 3, 1445, 100},
        {"two bytes of a length word at the end", two_bytes, 649, 3, 1347, 2},
        {"the torn frame alone", torn, 1994, 0, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_bytes(d.file("blocks.log"), c.log);
        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok());
        auto aside = s->set_aside_from(c.at, kWhy);
        ASSERT_TRUE(aside.ok()) << aside.error().message;
        EXPECT_EQ(aside->frames, c.frames);
        EXPECT_EQ(aside->bytes, c.bytes);
        EXPECT_EQ(aside->rest, c.rest);
        EXPECT_EQ(read_bytes(aside->path), slice(c.log, c.at, c.log.size()));
        EXPECT_EQ(read_bytes(d.file("blocks.log")), slice(c.log, 0, c.at));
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
        auto aside = s->set_aside_from(at, kWhy);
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
    auto none = s->set_aside_from(log.size(), kWhy);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, pelun::IoKind::InvalidInput);
    EXPECT_EQ(read_bytes(d.file("blocks.log")), log);
}
