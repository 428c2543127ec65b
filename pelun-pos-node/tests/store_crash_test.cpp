// Crash torture: a child process appends blocks and is killed with SIGKILL at random moments; after
// each kill the store must hold every block whose append returned, and nothing torn.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/store.hpp"
#include "common/tests/test_seed.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using pelun_pos::store::DirLock;
using pelun_pos::store::Store;

namespace {

// Hands every write to the kernel in 200-byte pieces with a pause between them, so that a kill can
// land inside a frame.
class PieceFile : public FaultFile {
public:
    using FaultFile::FaultFile;
    Result<Unit, IoError> write(ByteView b) override {
        while (!b.empty()) {
            auto n = std::min<std::size_t>(b.size(), 200);
            if (auto w = FaultFile::write(b.first(n)); !w) return w;
            b = b.subspan(n);
            if (!b.empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return Unit{};
    }
};
class PieceEnv : public FaultEnv {
public:
    Result<std::unique_ptr<pelun_pos::env::File>, IoError> open(const std::string& path, unsigned flags,
                                                               mode_t mode) override {
        auto f = pelun_pos::env::posix_env().open(path, flags, mode);
        if (!f) return f;
        return std::unique_ptr<pelun_pos::env::File>(new PieceFile(*this, std::move(f).value()));
    }
};

[[noreturn]] void child_appends(const std::string& dir, int out_fd, std::uint64_t seed, bool pieces) {
    PieceEnv piece_env;
    auto s = pieces ? open_store(dir, piece_env) : open_store(dir);
    if (!s) ::_exit(3);
    auto all = s->read_all();
    if (!all) ::_exit(4);
    std::uint64_t slot = all->empty() ? 1 : all->back().header.slot + 1;
    std::mt19937_64 rng(seed);
    for (;;) {
        if (!s->append_encoded(make_encoding(slot, rng() % 3000))) ::_exit(6);
        if (::write(out_fd, &slot, sizeof slot) != sizeof slot) ::_exit(5);
        ++slot;
    }
}

}  // namespace

TEST(StoreCrash, SigkillAtRandomMomentsLosesNoReturnedAppend) {
    const std::uint64_t seed = pelun::testing::test_seed();
    SCOPED_TRACE(pelun::testing::seed_note(seed));
    std::mt19937_64 rng(seed);
    TempDir d;
    std::vector<Bytes> history;  // the log's envelopes after the last round
    std::size_t kills_mid_frame = 0;
    for (int round = 0; round < 60; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::uint64_t child_seed = rng();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child_appends(d.path, fds[1], child_seed, round % 2 == 1);
        }
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
        std::vector<std::uint64_t> acked;
        std::uint64_t slot;
        while (::read(fds[0], &slot, sizeof slot) == sizeof slot) acked.push_back(slot);
        ::close(fds[0]);

        const Bytes raw = read_bytes(d.file("blocks.log"));
        std::size_t whole = 0;
        for (const auto& f : hand_scan(raw)) whole = f.offset + 4 + f.len;
        if (whole != raw.size()) ++kills_mid_frame;

        auto s = open_store(d.path);
        ASSERT_TRUE(s.ok()) << s.error().message;
        testing::internal::CaptureStderr();
        auto all = s->read_all();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(all.ok()) << all.error().message;

        // Earlier rounds' blocks, then every acknowledged block in order, then at most one block
        // whose append completed but was not yet acknowledged.
        ASSERT_GE(all->size(), history.size() + acked.size());
        ASSERT_LE(all->size(), history.size() + acked.size() + 1);
        for (std::size_t i = 0; i < history.size(); ++i)
            ASSERT_EQ(pelun_pos::codec::encode_envelope((*all)[i]), history[i]) << "round " << round;
        for (std::size_t i = 0; i < acked.size(); ++i)
            ASSERT_EQ((*all)[history.size() + i].header.slot, acked[i]) << "round " << round;

        // The log ends on a frame boundary and the index equals a fresh rebuild.
        const Bytes log = read_bytes(d.file("blocks.log"));
        const auto frames = hand_scan(log);
        ASSERT_EQ(frames.size(), all->size());
        ASSERT_EQ(frames.empty() ? 0 : frames.back().offset + 4 + frames.back().len, log.size());
        ASSERT_EQ(read_bytes(d.file("blocks.idx")), hand_index(log)) << "round " << round;

        // blocks_after agrees with a full scan for every slot.
        const std::uint64_t top = frames.empty() ? 0 : frames.back().slot;
        for (std::uint64_t after = 0; after <= top + 1; ++after) {
            auto page = Store::blocks_after(d.path, after, 3);
            ASSERT_TRUE(page.ok());
            std::vector<Bytes> want;
            for (const auto& f : frames)
                if (f.slot > after && want.size() < 3) want.push_back(f.enc);
            ASSERT_EQ(*page, want) << "round " << round << " after " << after;
        }
        history.clear();
        for (const auto& f : frames) history.push_back(f.enc);
    }
    RecordProperty("kills_mid_frame", static_cast<int>(kills_mid_frame));
    std::printf("crash torture: %zu blocks after 60 kills, %zu kills left a torn frame\n", history.size(),
                kills_mid_frame);
}
