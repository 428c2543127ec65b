// The data-directory lock: contents of LOCK, refusal while another process holds it, a new start
// after the holder was killed, and the loop that settles a LOCK file replaced underneath us.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pelun-pos-node/src/store/store.hpp"
#include "store_test_util.hpp"

using namespace testutil;
using pelun_pos::store::DirLock;

namespace {

// A child process that holds the flock on dir/LOCK (through DirLock, or bare when write_pid is
// false, leaving LOCK empty) until it is killed.
struct Holder {
    pid_t pid = -1;
    // The constructor returns only once the child holds the lock, because the child writes one
    // byte to the pipe only after acquiring. If the child exits with code 3 instead, every write
    // end is closed, the parent's read returns 0, and the test binary aborts.
    Holder(const std::string& dir, bool through_dirlock) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (through_dirlock) {
                auto l = DirLock::acquire(dir);
                if (!l) ::_exit(3);
                (void)::write(fds[1], "k", 1);
                // pause in an endless loop keeps l, and with it the flock, alive until SIGKILL, so
                // the child never returns into the test runner.
                for (;;) ::pause();
            }
            // O_TRUNC with no write leaves LOCK empty. This is the holder whose pid cannot be read
            // back.
            int fd = ::open((dir + "/LOCK").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
            (void)::write(fds[1], "k", 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c;
        if (::read(fds[0], &c, 1) != 1) std::abort();
        ::close(fds[0]);
    }
    // SIGKILL ends the child and waitpid reaps it, so the kernel has closed its descriptors and
    // released the flock before this returns. Resetting pid to -1 turns the destructor's second
    // call into a no-op.
    void kill9() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
            pid = -1;
        }
    }
    ~Holder() { kill9(); }
};

// pid_part is ", pid N" when LOCK names its holder and empty when LOCK is empty, as the two
// refusal tests show.
std::string in_use_text(const std::string& lock_path, const std::string& pid_part) {
    return "data dir is already in use by another pelun-pos process (lock " + lock_path + pid_part +
           "). Refusing to start: two nodes over one data dir hold one keystore, reach the same duty and both "
           "sign it, which is the equivocation evidence slashing burns stake for. Stop the other process first.";
}

}  // namespace

TEST(DirLock, FreshDirectoryGetsPidLine) {
    TempDir d;
    auto l = DirLock::acquire(d.path);
    ASSERT_TRUE(l.ok()) << l.error().message;
    EXPECT_EQ(l->path(), d.file("LOCK"));
    // LOCK holds only the decimal pid and a newline; pid 4321 gives the five bytes "4321\n".
    EXPECT_EQ(read_bytes(d.file("LOCK")), pelun::to_bytes(std::to_string(::getpid()) + "\n"));
}

TEST(DirLock, StalePidFromEarlierRunIsOverwritten) {
    TempDir d;
    // The leftover text is longer than the new line, so a write without truncation would leave
    // stale bytes behind the pid.
    write_bytes(d.file("LOCK"), pelun::to_bytes("999999999\nleftover text\n"));
    auto l = DirLock::acquire(d.path);
    ASSERT_TRUE(l.ok()) << l.error().message;
    EXPECT_EQ(read_bytes(d.file("LOCK")), pelun::to_bytes(std::to_string(::getpid()) + "\n"));
}

TEST(DirLock, SecondProcessIsRefusedWithHolderPid) {
    TempDir d;
    Holder h(d.path, true);
    auto l = DirLock::acquire(d.path);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().kind, pelun::IoKind::AddrInUse);
    EXPECT_EQ(l.error().message, in_use_text(d.file("LOCK"), ", pid " + std::to_string(h.pid)));
    // The refusal leaves the holder's LOCK alone.
    EXPECT_EQ(read_bytes(d.file("LOCK")), pelun::to_bytes(std::to_string(h.pid) + "\n"));

    // kill -9 of the holder releases the flock; a new start takes over and rewrites the pid.
    h.kill9();
    // The same process that was refused now succeeds, so the failed attempt left nothing held.
    auto again = DirLock::acquire(d.path);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(read_bytes(d.file("LOCK")), pelun::to_bytes(std::to_string(::getpid()) + "\n"));
}

TEST(DirLock, HolderWithEmptyLockFileIsRefusedWithoutPidPart) {
    TempDir d;
    Holder h(d.path, false);
    auto l = DirLock::acquire(d.path);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().kind, pelun::IoKind::AddrInUse);
    EXPECT_EQ(l.error().message, in_use_text(d.file("LOCK"), ""));
}

TEST(DirLock, SecondAcquireInOneProcessIsRefusedAndDropReleases) {
    TempDir d;
    {
        auto first = DirLock::acquire(d.path);
        ASSERT_TRUE(first.ok());
        auto second = DirLock::acquire(d.path);
        ASSERT_FALSE(second.ok());
        // A second open of LOCK gets its own flock, which conflicts even inside one process, so
        // the refusal names this process's own pid.
        EXPECT_EQ(second.error().message, in_use_text(d.file("LOCK"), ", pid " + std::to_string(::getpid())));
    }
    EXPECT_TRUE(exists(d.file("LOCK")));  // dropping keeps the file
    EXPECT_TRUE(DirLock::acquire(d.path).ok());
}

namespace {

// Reports a different inode (or none) for LOCK on every stat: the file "keeps being replaced".
class ReplacingEnv : public FaultEnv {
public:
    bool gone = false;
    int stats = 0;
    // Each call bumps stats and shifts the real inode by 1000 plus that count (1001, 1002, ...),
    // so no two stats ever report the same inode. With gone set, every stat reports NotFound
    // instead.
    Result<pelun_pos::env::FileId, IoError> stat_id(const std::string& path) override {
        ++stats;
        if (gone) return pelun::Err(IoError{pelun::IoKind::NotFound, path + ": gone"});
        auto r = FaultEnv::stat_id(path);
        if (r) r->ino += 1000 + stats;
        return r;
    }
};

}  // namespace

TEST(DirLock, GivesUpAfterEightReplacements) {
    for (bool gone : {false, true}) {
        TempDir d;
        ReplacingEnv e;
        e.gone = gone;
        auto l = DirLock::acquire(d.path, e);
        ASSERT_FALSE(l.ok());
        EXPECT_EQ(l.error().kind, pelun::IoKind::Other);
        EXPECT_EQ(l.error().message, "could not settle the data-dir lock " + d.file("LOCK") +
                                         " after 8 attempts: the file keeps being replaced underneath this "
                                         "process. Refusing to start.");
        // Both variants stop after exactly eight stats, whether LOCK looks replaced or missing.
        EXPECT_EQ(e.stats, 8);
    }
}

TEST(DirLock, WriteOrSyncFailureIsReturned) {
    // Each step is failed in turn with EIO, and the strerror text must reach the returned message.
    for (const char* op : {"write LOCK", "fsync LOCK", "truncate LOCK"}) {
        TempDir d;
        FaultEnv e;
        e.fail(op, EIO);
        auto l = DirLock::acquire(d.path, e);
        ASSERT_FALSE(l.ok()) << op;
        EXPECT_NE(l.error().message.find("Input/output error"), std::string::npos) << op;
    }
}

TEST(DirLock, OrderOfCalls) {
    TempDir d;
    FaultEnv e;
    auto l = DirLock::acquire(d.path, e);
    ASSERT_TRUE(l.ok());
    // The write size is the pid's digit count plus one for the newline, so pid 4321 gives "write
    // LOCK 5". The truncate to 0 comes first.
    EXPECT_EQ(e.ops, (std::vector<std::string>{"open LOCK", "truncate LOCK 0", "write LOCK " +
                                                   std::to_string(std::to_string(::getpid()).size() + 1),
                                               "fsync LOCK"}));
}
