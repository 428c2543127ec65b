// The sync serving task over block logs written by hand in a temp dir: the blocks it chooses and the
// answer it reads from the log for them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include "libp2p/src/request_response.hpp"
#include "libp2p/src/yamux.hpp"
#include "libp2p/tests/p2p_pipe.hpp"
#include "pelun-pos-node/src/p2p/sync.hpp"
#include "pelun-pos-node/src/store/store.hpp"
#include "pelun-pos-node/tests/p2p_test_util.hpp"
#include "pelun-pos-node/tests/store_test_util.hpp"

using namespace testutil;
using pelun_pos::p2p::testing::CapturedLines;
using pelun_pos::p2p::testing::response_of;

namespace {

// An encoding of exactly `len` bytes (at least 320) for the slot.
Bytes encoding_of_len(std::uint64_t slot, std::size_t len) { return make_encoding(slot, len - 320); }

// blocks.log holding the given encodings (no index: the store rebuilds what it needs).
void write_log(const TempDir& d, const std::vector<Bytes>& encs) {
    Bytes log;
    for (const auto& e : encs) pelun::put_raw(log, frame_of(e));
    write_bytes(d.file("blocks.log"), log);
}

// The answer the node writes for a request, read whole from the log and decoded: its blocks.
std::vector<Bytes> serve(const std::string& dir, std::uint64_t from, std::uint32_t max,
                         std::shared_ptr<pelun_pos::store::KnownFrames> known, CapturedLines& lines,
                         pelun_pos::env::Env& e = pelun_pos::env::posix_env()) {
    pelun_pos::p2p::SyncAnswerReader r(pelun_pos::p2p::plan_sync(dir, from, max, std::move(known), lines.lines(), e),
                                       e);
    Bytes answer;
    for (bool last = false; !last;) {
        auto p = r.next(pelun_pos::p2p::SYNC_PIECE_BYTES);
        if (!p) {
            ADD_FAILURE() << "reading the answer: " << p.error().message;
            return {};
        }
        answer.insert(answer.end(), p->bytes.begin(), p->bytes.end());
        last = p->last;
    }
    auto decoded = pelun_pos::p2p::SyncResponse::decode(answer);
    if (!decoded) {
        ADD_FAILURE() << "the answer does not decode";
        return {};
    }
    return decoded->blocks();
}

std::vector<Bytes> served(const TempDir& d, std::uint64_t from, std::uint32_t max, CapturedLines& lines,
                          pelun_pos::env::Env& e = pelun_pos::env::posix_env()) {
    return serve(d.path, from, max, nullptr, lines, e);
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
        const auto got = serve(d.path, 0, 128, known_first(log, known), lines);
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
    const auto known = store->known_frames();
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(serve(d.path, 0, 128, known, lines),
                  std::vector<Bytes>(encs.begin(), encs.begin() + 3));
        EXPECT_TRUE(serve(d.path, 3, 128, known, lines).empty());
        EXPECT_EQ(serve(d.path, 4, 128, known, lines),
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
        serve(missing.path + "/nowhere", 0, 128, nullptr, more).empty());
    EXPECT_EQ(CapturedLines::count(more.err(), "p2p: serving get-blocks failed: "), 1u);
}

// ---- Answers written as their blocks are read ---------------------------------------------------------

namespace {

using pelun_pos::p2p::plan_sync;
using pelun_pos::p2p::SyncAnswerReader;
using pelun_pos::p2p::SyncReadError;
using pelun_pos::p2p::SyncResponse;

// What the reader of a plan gives, piece by piece, and how it ended.
struct Streamed {
    Bytes bytes;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    bool last = false;
    std::optional<SyncReadError> error;
};

void flip_byte(const std::string& path, std::uint64_t at) {
    Bytes b = read_bytes(path);
    b[at] ^= 0x01;
    write_bytes(path, b);
}

Streamed read_all(SyncAnswerReader& r, std::size_t piece) {
    Streamed s;
    while (!s.last && !s.error) {
        auto p = r.next(piece);
        if (!p) {
            s.error = p.error();
            break;
        }
        s.bytes.insert(s.bytes.end(), p->bytes.begin(), p->bytes.end());
        s.largest = std::max(s.largest, p->bytes.size());
        ++s.pieces;
        s.last = p->last;
    }
    return s;
}

Streamed streamed(const TempDir& d, std::uint64_t from, std::uint32_t max,
                  std::shared_ptr<pelun_pos::store::KnownFrames> known, CapturedLines& lines, std::size_t piece,
                  pelun_pos::env::Env& e = pelun_pos::env::posix_env()) {
    SyncAnswerReader r(plan_sync(d.path, from, max, std::move(known), lines.lines(), e), e);
    return read_all(r, piece);
}

}  // namespace

// The answer written from the log piece by piece is, byte for byte, the encoding of the blocks the
// serving rule gives (laid out by hand from the blocks written),
// whatever the size of the pieces; entries of a megabyte are read in many pieces, never more at once.
TEST(SyncStreamed, TheBytesOfTheServingRule) {
    struct Case {
        const char* name;
        std::vector<Bytes> log;
        std::uint64_t from;
        std::uint32_t max;
        std::optional<std::size_t> known;  // frames known good (none: no record)
        std::size_t first, last;           // the blocks of the answer: log[first, last)
    };
    std::vector<Bytes> small, large, mixed, known6;
    for (std::uint64_t s = 1; s <= 210; ++s) small.push_back(make_encoding(s, s % 7 * 50));
    for (std::uint64_t s = 1; s <= 10; ++s) large.push_back(encoding_of_len(s, 1'000'000));
    for (std::uint64_t s = 1; s <= 12; ++s)
        mixed.push_back(s % 4 == 0 ? encoding_of_len(s, 200'000) : make_encoding(s, s));
    for (std::uint64_t s = 1; s <= 6; ++s) known6.push_back(make_encoding(s, s * 10));
    const std::vector<Case> cases{
        {"200 blocks after the start slot: the first 128", small, 10, 128, std::nullopt, 10, 138},
        {"a max of 500 is 128", small, 0, 500, std::nullopt, 0, 128},
        {"a max of 5", small, 100, 5, std::nullopt, 100, 105},
        {"at the head: none", small, 210, 128, std::nullopt, 0, 0},
        {"above the head: none", small, 900, 128, std::nullopt, 0, 0},
        {"blocks of 1,000,000 bytes: eight", large, 0, 128, std::nullopt, 0, 8},
        {"blocks larger than a piece among small ones", mixed, 2, 128, std::nullopt, 2, 12},
        {"a first entry of 8,387,580 bytes alone", {encoding_of_len(1, 8'387'580), make_encoding(2)}, 0, 128,
         std::nullopt, 0, 1},
        {"a first entry of 8,387,581 bytes: none", {encoding_of_len(1, 8'387'581), make_encoding(2)}, 0, 128,
         std::nullopt, 0, 0},
        {"three of six known good", known6, 0, 128, 3, 0, 3},
        {"six of six known good, after slot 2", known6, 2, 128, 6, 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_log(d, c.log);
        const Bytes log = read_bytes(d.file("blocks.log"));
        const Bytes expected = response_of(std::vector<Bytes>(c.log.begin() + static_cast<long>(c.first),
                                                              c.log.begin() + static_cast<long>(c.last)));
        CapturedLines lines;
        auto known = [&] { return c.known ? known_first(log, *c.known) : nullptr; };
        for (std::size_t piece : {std::size_t{512}, std::size_t{4096}, pelun_pos::p2p::SYNC_PIECE_BYTES}) {
            SCOPED_TRACE(piece);
            const Streamed s = streamed(d, c.from, c.max, known(), lines, piece);
            EXPECT_FALSE(s.error.has_value());
            EXPECT_TRUE(s.last);
            EXPECT_EQ(s.bytes, expected);
            EXPECT_LE(s.largest, piece);
        }
        EXPECT_TRUE(lines.err().empty());
    }
}

// The blocks of an answer are chosen from the frames' lengths and headers alone, whatever their size:
// the choice reads 308 bytes a frame it looks at (each frame's length and header, its body passed
// over), and the pieces read each byte of the answer once. Blocks smaller than a read buffer were
// read whole by the choice, then again by the pieces.
TEST(SyncStreamed, TheChoiceLeavesTheBodiesUnread) {
    struct Case {
        std::size_t block;    // each block's encoding
        std::uint64_t count;  // blocks in the log
        std::size_t chosen;   // blocks in the answer (the count and byte budgets)
    };
    const std::vector<Case> cases{{400, 200, 128}, {1'000, 200, 128}, {7'000, 200, 128}, {1'000'000, 10, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("blocks of {} bytes", c.block));
        TempDir d;
        std::vector<Bytes> encs;
        for (std::uint64_t s = 1; s <= c.count; ++s) encs.push_back(encoding_of_len(s, c.block));
        write_log(d, encs);
        CapturedLines lines;
        FaultEnv env;
        auto plan = plan_sync(d.path, 0, 128, nullptr, lines.lines(), env);
        ASSERT_EQ(plan.entries.size(), c.chosen);
        EXPECT_EQ(plan.size(), 5 + c.chosen * (4 + c.block));
        // The chosen frames' heads, and the one after them that the byte budget turns away.
        const std::size_t heads = c.chosen < c.count && c.chosen < 128 ? c.chosen + 1 : c.chosen;
        EXPECT_EQ(env.bytes_read["blocks.log"], heads * (4 + 304));
        const std::size_t size = plan.size();
        SyncAnswerReader r(std::move(plan), env);
        env.bytes_read.clear();
        std::size_t given = 0;
        for (bool last = false; !last;) {
            const std::size_t before = env.bytes_read["blocks.log"];
            auto p = r.next(pelun_pos::p2p::SYNC_PIECE_BYTES);
            ASSERT_TRUE(p.ok());
            // Each piece reads its own bytes (the first has the head, which is not in the log).
            EXPECT_EQ(env.bytes_read["blocks.log"] - before, given == 0 ? p->bytes.size() - 5 : p->bytes.size());
            given += p->bytes.size();
            last = p->last;
        }
        EXPECT_EQ(given, size);
        EXPECT_TRUE(lines.err().empty());
    }
}

namespace {

// The real file system; a read of blocks.log, once armed, runs `then` right after it has read its
// bytes and before it returns them: the log changes just after the reader read them.
class ChangingEnv : public pelun_pos::env::Env {
public:
    bool armed = false;
    std::function<void()> then;
    Result<std::unique_ptr<pelun_pos::env::File>, IoError> open(const std::string& path, unsigned flags,
                                                               mode_t mode) override;
    Result<pelun_pos::env::FileId, IoError> stat_id(const std::string& p) override { return base().stat_id(p); }
    Result<std::uint64_t, IoError> file_size(const std::string& p) override { return base().file_size(p); }
    Result<Unit, IoError> rename(const std::string& f, const std::string& t) override { return base().rename(f, t); }
    Result<Unit, IoError> remove_file(const std::string& p) override { return base().remove_file(p); }
    Result<Unit, IoError> sync_dir(const std::string& d) override { return base().sync_dir(d); }
    Result<Unit, IoError> create_dirs(const std::string& d) override { return base().create_dirs(d); }
    static pelun_pos::env::Env& base() { return pelun_pos::env::posix_env(); }
};

class ChangingFile : public ForwardingFile {
public:
    ChangingFile(ChangingEnv& env, std::unique_ptr<pelun_pos::env::File> f) : ForwardingFile(std::move(f)), env_(env) {}
    Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) override {
        auto r = f_->read(buf, n);
        if (r && env_.armed && base_name(path_) == "blocks.log") {
            env_.armed = false;
            env_.then();
        }
        return r;
    }

private:
    ChangingEnv& env_;
};

Result<std::unique_ptr<pelun_pos::env::File>, IoError> ChangingEnv::open(const std::string& path, unsigned flags,
                                                                         mode_t mode) {
    auto f = base().open(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<pelun_pos::env::File>(new ChangingFile(*this, std::move(f).value()));
}

}  // namespace

// An answer begun before the log changed under it never goes on with other bytes than planned: a
// reorganisation that rewrites the tail in place with frames of the same lengths, a whole log
// renamed in, a planned block's header damaged on disk, or a log cut short by hand each end it with
// an error (the stream is reset and the requester asks again), whether the change comes between two
// pieces or while a piece is read. What it gave before is the planned answer's beginning.
TEST(SyncStreamed, AnAnswerBegunBeforeTheLogChangedIsNotFinished) {
    using Kind = SyncReadError::Kind;
    enum class Change { Tail, Whole, Damage, Cut };
    struct Case {
        const char* name;
        Change change;
        bool checked;  // the store's record of known frames is used
        Kind kind;
    };
    const std::vector<Case> cases{
        {"a tail rewritten in place", Change::Tail, true, Kind::Changed},
        {"a tail rewritten in place, unchecked", Change::Tail, false, Kind::Changed},
        {"a whole log renamed in", Change::Whole, true, Kind::Changed},
        {"a whole log renamed in, unchecked", Change::Whole, false, Kind::Changed},
        {"a planned header damaged", Change::Damage, true, Kind::Damaged},
        {"a log cut short by hand", Change::Cut, true, Kind::Failed},
    };
    // Eight blocks of 5,000 to 5,700 bytes, and eight others whose frames have the same lengths.
    std::vector<Bytes> old, other;
    for (std::uint64_t s = 1; s <= 8; ++s) {
        old.push_back(make_encoding(s, 5000 + (s * 97) % 700));
        other.push_back(make_encoding(s + 100, 5000 + (s * 97) % 700));
    }
    const Bytes planned = response_of(old);
    for (const Case& c : cases) {
        for (const bool during : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, during ? "while a piece is read" : "between two pieces"));
            TempDir d;
            auto opened = open_store(d.path);
            ASSERT_TRUE(opened.ok());
            pelun_pos::store::Store s = std::move(opened).value();
            for (const Bytes& b : old) ASSERT_TRUE(s.append_encoded(b).ok());
            const auto frames = hand_scan(read_bytes(d.file("blocks.log")));
            const pelun_pos::store::StoredFrame kept{frames[3].offset, frames[3].enc};
            const auto change = [&] {
                switch (c.change) {
                    case Change::Tail:
                        ASSERT_TRUE(s.replace_tail(kept, std::vector<Bytes>(other.begin() + 4, other.end())).ok());
                        break;
                    case Change::Whole: ASSERT_TRUE(s.rewrite(other).ok()); break;
                    case Change::Damage: flip_byte(d.file("blocks.log"), frames[6].offset + 4 + 9); break;
                    case Change::Cut: std::filesystem::resize_file(d.file("blocks.log"), frames[6].offset + 100); break;
                }
            };
            CapturedLines lines;
            ChangingEnv env;
            env.then = change;
            auto known = c.checked ? s.known_frames() : nullptr;
            SyncAnswerReader r(plan_sync(d.path, 0, 128, known, lines.lines(), env), env);
            testing::internal::CaptureStderr();
            // The first piece holds the head and the first block.
            auto first = r.next(4096);
            ASSERT_TRUE(first.ok());
            if (during) {
                env.armed = true;
            } else {
                r.close();  // as the pool's job does once it has read far enough ahead
                change();
            }
            const Streamed rest = read_all(r, 4096);
            const std::string err = testing::internal::GetCapturedStderr();
            Bytes given = first->bytes;
            given.insert(given.end(), rest.bytes.begin(), rest.bytes.end());
            if (c.change == Change::Whole && !c.checked && during) {
                // Unchecked, a reader that holds the old log open reads on in it: the planned bytes.
                EXPECT_FALSE(rest.error.has_value());
                EXPECT_EQ(given, planned);
                continue;
            }
            ASSERT_TRUE(rest.error.has_value());
            EXPECT_EQ(rest.error->kind, c.kind) << rest.error->message;
            EXPECT_LT(given.size(), planned.size());
            EXPECT_EQ(given, Bytes(planned.begin(), planned.begin() + static_cast<long>(given.size())));
            // A damaged block is named once, by the store's record; nothing else is written.
            EXPECT_EQ(err.find("is damaged") != std::string::npos, c.change == Change::Damage) << err;
            EXPECT_TRUE(lines.err().empty());
        }
    }
}

// An answer whose requester stops reading reads no further than a few pieces ahead of the one its
// writer holds, however large the answer, and no more than the room its stream had left once that
// piece is written: one piece ahead with little or no room (a full queue or a shut window), two with
// 96 KiB, three with 128 KiB (an empty queue), four for a stream that cannot tell. Each piece the
// writer takes lets as many more be read.
TEST(SyncStreamed, AnAnswerNotReadReadsAheadWhatItsStreamHasRoomFor) {
    using pelun_pos::p2p::SYNC_PIECE_BYTES;
    struct Case {
        std::size_t room;
        std::size_t ahead;
    };
    const std::vector<Case> cases{{0, 1},
                                  {SYNC_PIECE_BYTES, 1},
                                  {64 * 1024 + 100, 1},
                                  {96 * 1024, 2},
                                  {128 * 1024, 3},
                                  {std::numeric_limits<std::size_t>::max(), 4}};
    TempDir d;
    std::vector<Bytes> encs;
    for (std::uint64_t s = 1; s <= 8; ++s) encs.push_back(encoding_of_len(s, 1'000'000));
    write_log(d, encs);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("room {}", c.room));
        CapturedLines lines;
        FaultEnv env;
        asio::io_context io;
        std::deque<std::function<void()>> jobs;
        auto body = std::make_shared<pelun_pos::p2p::SyncAnswerBody>(
            plan_sync(d.path, 0, 128, nullptr, lines.lines(), env),
            [&](std::function<void()> job) { jobs.push_back(std::move(job)); }, lines.lines(), env);
        env.bytes_read.clear();
        std::size_t taken = 0;
        // The writer: takes `n` pieces more, then waits on its stream (as when the requester reads no more).
        auto take = [&](std::size_t n) {
            bool done = false;
            asio::co_spawn(io, [&, n]() -> libp2p::Task<void> {
                for (std::size_t i = 0; i < n; ++i) {
                    auto p = co_await body->next(c.room);
                    EXPECT_TRUE(p.ok() && p->size() == SYNC_PIECE_BYTES);
                    ++taken;
                }
                done = true;
            }, asio::detached);
            // The pool's jobs and the writer's wake-ups, until nothing more happens.
            for (;;) {
                io.restart();
                io.poll();
                if (jobs.empty()) break;
                auto j = std::move(jobs.front());
                jobs.pop_front();
                j();
            }
            EXPECT_TRUE(done);
        };
        take(1);
        EXPECT_EQ(env.bytes_read["blocks.log"], (1 + c.ahead) * SYNC_PIECE_BYTES - 5);
        take(3);
        EXPECT_EQ(env.bytes_read["blocks.log"], (4 + c.ahead) * SYNC_PIECE_BYTES - 5);
        EXPECT_EQ(taken, 4u);
        EXPECT_TRUE(lines.err().empty());
    }
}

namespace {

// The sending side of a connection that passes the session's writes on to the remote only as the
// test lets them (a requester that leaves its socket full, then lets it drain), each whole.
struct Gate : libp2p::ByteStream {
    libp2p::Signal changed;
    std::size_t permits = 0;
    std::size_t held = 0;  // the size of the write waiting to pass
    std::shared_ptr<libp2p::testing::PipeEnd> end;
    void let_one_through() {
        ++permits;
        changed.notify();
    }
    Gate(asio::io_context& io, std::shared_ptr<libp2p::testing::PipeEnd> e)
        : changed(io.get_executor()), end(std::move(e)) {}
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> write(pelun::ByteView d) override {
        held = d.size();
        while (permits == 0) co_await changed.wait();
        --permits;
        held = 0;
        co_return co_await end->write(d);
    }
    libp2p::Task<libp2p::StreamResult<pelun::Unit>> close_write() override { co_return co_await end->close_write(); }
    void reset() override { end->reset(); }

protected:
    libp2p::Task<libp2p::StreamResult<Bytes>> read_chunk() override { co_return co_await end->read_some(1 << 16); }
};

}  // namespace

// An answer written over a yamux connection whose requester lets one write of the connection's
// writer through at a time, as its socket drains: while the connection's queue is full, the answer
// holds no more than the piece its writer is writing and one read ahead; the answer arrives whole,
// and the log is read once for it.
TEST(SyncStreamed, AnAnswerOnAFullConnectionReadsOnlyWhatItTakes) {
    using namespace libp2p;
    using pelun_pos::p2p::SYNC_PIECE_BYTES;
    TempDir d;
    std::vector<Bytes> encs;
    for (std::uint64_t s = 1; s <= 8; ++s) encs.push_back(encoding_of_len(s, 150'000 + s * 1'000));
    write_log(d, encs);
    CapturedLines lines;
    FaultEnv env;
    asio::io_context io;
    std::deque<std::function<void()>> jobs;
    auto [ours, theirs] = libp2p::testing::make_pipe(io.get_executor());
    auto gate = std::make_shared<Gate>(io, ours);
    YamuxConfig cfg;
    cfg.initial_window = 16 * 1024 * 1024;  // the window never stops the writer here: the queue does
    auto session = std::make_shared<YamuxSession>(
        io.get_executor(), gate, false, cfg, PeerId::from_public_key(Ed25519Keypair::generate().public_key()), 1);
    std::shared_ptr<YamuxStream> stream;
    session->on_inbound = [&](std::shared_ptr<YamuxStream> st) { stream = std::move(st); };
    session->start();
    auto settle = [&] {
        for (;;) {
            io.restart();
            io.poll();
            if (jobs.empty()) break;
            auto j = std::move(jobs.front());
            jobs.pop_front();
            j();
        }
    };
    // The requester: opens the stream, then reads what comes on it.
    Bytes got;
    bool fin = false;
    asio::co_spawn(io, [&, theirs = theirs]() -> Task<void> {
        if (!co_await theirs->write(yamux::encode(yamux::Header{0, yamux::WindowUpdate, yamux::SYN, 1, 0}))) co_return;
        for (;;) {
            auto hb = co_await theirs->read_exact(yamux::kHeaderSize);
            if (!hb) co_return;
            auto h = yamux::decode_header(*hb);
            if (!h) co_return;
            // A frame's bytes are counted as they come, whether or not the rest of it has.
            for (std::size_t left = h->type == yamux::Data ? h->length : 0; left > 0;) {
                auto data = co_await theirs->read_some(left);
                if (!data || data->empty()) co_return;
                got.insert(got.end(), data->begin(), data->end());
                left -= data->size();
            }
            if (h->flags & yamux::FIN) fin = true;
        }
    }, asio::detached);
    gate->let_one_through();  // the stream's acknowledgement
    settle();
    ASSERT_TRUE(stream);

    auto plan = plan_sync(d.path, 0, 128, nullptr, lines.lines(), env);
    const std::size_t size = plan.size();
    ASSERT_EQ(plan.entries.size(), 8u);
    auto body = std::make_shared<pelun_pos::p2p::SyncAnswerBody>(
        std::move(plan), [&](std::function<void()> job) { jobs.push_back(std::move(job)); }, lines.lines(), env);
    env.bytes_read.clear();
    std::optional<StreamResult<pelun::Unit>> written;
    asio::co_spawn(io, [&, stream = stream]() -> Task<void> {
        auto w = co_await RequestResponse::write_body(*stream, *body);
        if (w) w = co_await stream->close_write();
        written = w;
    }, asio::detached);
    std::size_t most_held = 0, stalls = 0;
    for (int step = 0; step < 1000 && !fin; ++step) {
        settle();
        if (!written) {
            // Stalled: the writer of the connection waits with a block, the queue is full, and the
            // answer holds what it read and has not yet handed to the stream.
            ++stalls;
            EXPECT_GT(session->queued(), cfg.max_write_queue);
            const std::size_t read = env.bytes_read["blocks.log"] + 5;  // the head is not read from the log
            const std::size_t handed = got.size() + gate->held + session->queued();
            ASSERT_GE(read + 64, handed);
            most_held = std::max(most_held, read - std::min(read, handed));
        }
        gate->let_one_through();
    }
    settle();
    ASSERT_TRUE(fin) << got.size() << " of " << size << " bytes, " << stalls << " stalls, held " << gate->held
                     << ", queued " << session->queued() << ", written " << written.has_value();
    ASSERT_TRUE(written && written->ok());
    EXPECT_EQ(got, response_of(encs));
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(env.bytes_read["blocks.log"], size - 5);  // every byte of the answer read once
    EXPECT_GT(stalls, 10u);
    // The piece being written and one ahead (before, up to four ahead: 160 KiB).
    EXPECT_LE(most_held, 2 * SYNC_PIECE_BYTES);
    EXPECT_TRUE(lines.err().empty());
    session->close();
    settle();
}
