// The limit on log lines of remote causes: what passes in a window, the count of the rest and the
// line that reports it when the window ends, keys per cause and per peer, the peers beyond the
// followed ones, and the two pools of keys (settled peers and the rest). The clock is the test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/src/log_limit.hpp"

namespace {

using pelun::LogLimiter;
using Instant = LogLimiter::Instant;
using std::chrono::seconds;
constexpr auto SETTLED = LogLimiter::Pool::Settled;

const LogLimiter::Cause REFUSED{"refused", "p2p: refusing get-blocks"};
const LogLimiter::Cause FAILED{"failed", "p2p: inbound connection failed"};

struct Fixture {
    explicit Fixture(LogLimiter::Settings s = {})
        : lim([this](std::string_view l) { lines.emplace_back(l); }, [this] { return now; }, s) {}
    Instant now = Instant() + std::chrono::hours(3);
    std::vector<std::string> lines;
    LogLimiter lim;
    void refused(const std::string& peer, int n, LogLimiter::Pool pool = LogLimiter::Pool::Rest) {
        for (int i = 0; i < n; ++i)
            lim.line(REFUSED, peer, "p2p: refusing get-blocks from " + peer + ": RateLimited",
                     "p2p: refusing get-blocks from " + peer + ":", pool);
    }
    std::vector<std::string> since(std::size_t n) const { return {lines.begin() + static_cast<long>(n), lines.end()}; }
};

TEST(LogLimiter, SummaryTailGroupsThousands) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {1, "… and 1 more like this in the last 60 s"},
        {999, "… and 999 more like this in the last 60 s"},
        {1000, "… and 1,000 more like this in the last 60 s"},
        {4211, "… and 4,211 more like this in the last 60 s"},
        {1234567, "… and 1,234,567 more like this in the last 60 s"},
        {18446744073709551615ull, "… and 18,446,744,073,709,551,615 more like this in the last 60 s"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(LogLimiter::summary_tail(n, seconds(60)), want) << n;
}

TEST(LogLimiter, FirstLinesPassTheRestAreCountedUntilTheWindowEnds) {
    Fixture f;
    f.refused("A", 4216);
    ASSERT_EQ(f.lines.size(), 5u);
    for (const auto& l : f.lines) EXPECT_EQ(l, "p2p: refusing get-blocks from A: RateLimited");
    // The window began with the first line; its report comes at 60 s, not a tick before.
    f.now += seconds(60) - Instant::duration(1);
    EXPECT_EQ(f.lim.flush(), f.now + Instant::duration(1));
    EXPECT_EQ(f.lines.size(), 5u);
    f.now += Instant::duration(1);
    EXPECT_EQ(f.lim.flush(), std::nullopt);
    ASSERT_EQ(f.lines.size(), 6u);
    EXPECT_EQ(f.lines[5], "p2p: refusing get-blocks from A: … and 4,211 more like this in the last 60 s");
    // A new window: its first lines pass again.
    f.refused("A", 6);
    EXPECT_EQ(f.lines.size(), 11u);
}

TEST(LogLimiter, AWindowWithNothingSuppressedEndsWithoutALine) {
    Fixture f;
    f.refused("A", 5);
    f.now += seconds(61);
    EXPECT_EQ(f.lim.flush(), std::nullopt);
    EXPECT_EQ(f.lines.size(), 5u);
}

TEST(LogLimiter, TheReportComesBeforeTheFirstLineOfTheNextWindow) {
    Fixture f;
    f.refused("A", 7);
    f.now += seconds(90);  // no flush in between
    f.refused("A", 1);
    ASSERT_EQ(f.lines.size(), 7u);
    EXPECT_EQ(f.lines[5], "p2p: refusing get-blocks from A: … and 2 more like this in the last 60 s");
    EXPECT_EQ(f.lines[6], "p2p: refusing get-blocks from A: RateLimited");
}

TEST(LogLimiter, KeysPerCauseAndPerPeer) {
    Fixture f;
    f.refused("A", 6);
    f.refused("B", 6);
    for (int i = 0; i < 6; ++i)
        f.lim.line(FAILED, "A", "p2p: inbound connection from A failed: x", "p2p: inbound connection from A failed:");
    EXPECT_EQ(f.lines.size(), 15u);
    f.now += seconds(60);
    f.lim.flush();
    const std::vector<std::string> reports(f.lines.begin() + 15, f.lines.end());
    // In the order in which the windows began.
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "p2p: refusing get-blocks from A: … and 1 more like this in the last 60 s",
                           "p2p: refusing get-blocks from B: … and 1 more like this in the last 60 s",
                           "p2p: inbound connection from A failed: … and 1 more like this in the last 60 s",
                       }));
}

TEST(LogLimiter, PeersBeyondTheFollowedOnesShareOneKeyPerCause) {
    Fixture f(LogLimiter::Settings{2, seconds(10), 2});
    f.refused("A", 3);
    f.refused("B", 3);
    f.refused("C", 3);  // the table is full: C and D go under "other peers", 2 lines of them pass
    f.refused("D", 3);
    ASSERT_EQ(f.lines.size(), 6u);
    EXPECT_EQ(f.lines[4], "p2p: refusing get-blocks from C: RateLimited");
    EXPECT_EQ(f.lines[5], "p2p: refusing get-blocks from C: RateLimited");
    f.now += seconds(10);
    f.lim.flush();
    const std::vector<std::string> reports(f.lines.begin() + 6, f.lines.end());
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "p2p: refusing get-blocks from A: … and 1 more like this in the last 10 s",
                           "p2p: refusing get-blocks from B: … and 1 more like this in the last 10 s",
                           "p2p: refusing get-blocks (other peers) … and 4 more like this in the last 10 s",
                       }));
    // Every key went with its window: C is followed on its own again.
    f.refused("C", 3);
    f.now += seconds(10);
    f.lim.flush();
    EXPECT_EQ(f.lines.back(), "p2p: refusing get-blocks from C: … and 1 more like this in the last 10 s");
}

// Two pools of keys: however many peers fill the rest, settled peers get keys of their own, and the
// other way round; each pool's peers beyond its keys share its own count.
TEST(LogLimiter, SettledPeersHaveKeysThatOtherPeersCannotTake) {
    Fixture f(LogLimiter::Settings{2, seconds(10), 2, 2});
    f.refused("A", 3);
    f.refused("B", 3);
    f.refused("C", 3);  // the rest is full: C and D share its count, 2 lines of them pass
    f.refused("D", 3);
    f.refused("S", 3, SETTLED);
    f.refused("T", 3, SETTLED);
    f.refused("U", 3, SETTLED);  // the settled pool is full: U and V share its count
    f.refused("V", 1, SETTLED);
    const auto line = [](const char* p) { return std::string("p2p: refusing get-blocks from ") + p + ": RateLimited"; };
    EXPECT_EQ(f.lines, (std::vector<std::string>{line("A"), line("A"), line("B"), line("B"), line("C"), line("C"),
                                                 line("S"), line("S"), line("T"), line("T"), line("U"), line("U")}));
    f.now += seconds(10);
    EXPECT_EQ(f.lim.flush(), std::nullopt);
    EXPECT_EQ(f.since(12), (std::vector<std::string>{
                               "p2p: refusing get-blocks from A: … and 1 more like this in the last 10 s",
                               "p2p: refusing get-blocks from B: … and 1 more like this in the last 10 s",
                               "p2p: refusing get-blocks (other peers) … and 4 more like this in the last 10 s",
                               "p2p: refusing get-blocks from S: … and 1 more like this in the last 10 s",
                               "p2p: refusing get-blocks from T: … and 1 more like this in the last 10 s",
                               "p2p: refusing get-blocks (other settled peers) … and 2 more like this in the last 10 s",
                           }));

    // Every key went with its window. A full settled pool leaves the rest alone: A and B have keys
    // of their own, C and D share the count of the peers beyond.
    const std::size_t n = f.lines.size();
    for (const char* p : {"S", "T", "U"}) f.refused(p, 3, SETTLED);
    for (const char* p : {"A", "B", "C", "D"}) f.refused(p, 3);
    f.now += seconds(10);
    f.lim.flush();
    const auto reports = f.since(n + 12);
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "p2p: refusing get-blocks from S: … and 1 more like this in the last 10 s",
                           "p2p: refusing get-blocks from T: … and 1 more like this in the last 10 s",
                           "p2p: refusing get-blocks (other settled peers) … and 1 more like this in the last 10 s",
                           "p2p: refusing get-blocks from A: … and 1 more like this in the last 10 s",
                           "p2p: refusing get-blocks from B: … and 1 more like this in the last 10 s",
                           "p2p: refusing get-blocks (other peers) … and 4 more like this in the last 10 s",
                       }));
}

// A peer has one key per cause whichever pool its lines name, made in the pool of its first line:
// the lines of a peer that becomes settled, or stops being so, within a window count once. A peer
// that went under the rest's shared count gets a key of its own once it is settled.
TEST(LogLimiter, APeersKeyServesItsLinesInEitherPool) {
    using Pool = LogLimiter::Pool;
    struct Row {
        const char* name;
        std::vector<std::pair<Pool, int>> lines;  // in turn: this many lines of P in this pool
        bool rest_full;                           // other peers fill the rest first
        std::size_t written;                      // of P's lines
        std::string report;                       // at the window's end ("": none)
    };
    const std::string tail1 = " … and 1 more like this in the last 10 s";
    const std::string own = "p2p: refusing get-blocks from P:";
    const std::vector<Row> rows{
        {"rest, then settled", {{Pool::Rest, 1}, {SETTLED, 2}}, false, 2, own + tail1},
        {"settled, then rest", {{SETTLED, 2}, {Pool::Rest, 1}}, false, 2, own + tail1},
        {"settled, then rest, the rest full", {{SETTLED, 2}, {Pool::Rest, 1}}, true, 2, own + tail1},
        // one line under the shared count, then a key of its own in the settled pool
        {"beyond the rest's keys, then settled", {{Pool::Rest, 1}, {SETTLED, 3}}, true, 3, own + tail1},
        {"beyond the rest's keys throughout", {{Pool::Rest, 3}}, true, 2,
         "p2p: refusing get-blocks (other peers)" + tail1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f(LogLimiter::Settings{2, seconds(10), 2, 2});
        if (r.rest_full) {
            f.refused("A", 1);
            f.refused("B", 1);
        }
        const std::size_t before = f.lines.size();
        for (const auto& [pool, n] : r.lines) f.refused("P", n, pool);
        EXPECT_EQ(f.since(before), std::vector<std::string>(r.written, "p2p: refusing get-blocks from P: RateLimited"));
        f.now += seconds(10);
        f.lim.flush();
        const auto reports = f.since(before + r.written);
        EXPECT_EQ(reports, r.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.report});
    }
}

TEST(LogLimiter, WindowsOfDifferentKeysEndApart) {
    Fixture f;
    f.refused("A", 6);
    f.now += seconds(30);
    f.refused("B", 6);
    EXPECT_EQ(f.lim.flush(), f.now + seconds(30));
    f.now += seconds(30);
    EXPECT_EQ(f.lim.flush(), f.now + seconds(30));  // A reported, B's window ends 30 s later
    EXPECT_EQ(f.lines.back(), "p2p: refusing get-blocks from A: … and 1 more like this in the last 60 s");
    f.now += seconds(30);
    EXPECT_EQ(f.lim.flush(), std::nullopt);
    EXPECT_EQ(f.lines.back(), "p2p: refusing get-blocks from B: … and 1 more like this in the last 60 s");
}

}  // namespace
