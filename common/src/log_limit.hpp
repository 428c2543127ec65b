// A limit on log lines whose cause lies with a remote peer (failed inbound connections, refused
// requests, rejected blocks), so that a peer repeating the cause in a loop cannot fill the
// operator's disk. Lines are grouped by key, a cause and the peer it came from. The first `limit`
// lines of a key within a window of `window` are written as they are; later ones of that window
// are only counted, and once the window has ended one line reports them:
//   "{summary} … and 4,211 more like this in the last 60 s"
// A key whose window ended starts a new window with its next line.
//
// Keys come from two pools. The caller puts a line's peer in the settled pool when it has reason to
// trust that peer more than an identity anyone can make in a moment (what that is belongs to the
// caller); every other line goes to the rest, among them lines keyed by something other than a
// peer. Each pool follows at most its own number of keys at once (max_keys for the rest,
// settled_max_keys for the settled pool); the lines of further peers share one key per cause and
// pool, whose summary is the cause's label followed by " (other peers)" in the rest and by
// " (other settled peers)" in the settled pool. So a host making fresh identities fills the rest,
// never the keys of settled peers. A peer's key, once made, serves its lines of that cause in either
// pool until its window ends (five lines a window per cause and peer, whichever pool it is in).
//
// Not thread-safe: each owner (the peer-to-peer loop, the engine) keeps its own and calls it from
// its one thread. The owner calls flush() from its loop, so that summaries come out when their
// window ends even if no further line arrives.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace pelun {

class LogLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;
    struct Settings {
        std::size_t limit = 5;
        std::chrono::seconds window{60};
        std::size_t max_keys = 128;          // keys of the rest, their shared ones included
        std::size_t settled_max_keys = 128;  // keys of the settled pool, likewise
    };
    enum class Pool : std::uint8_t { Rest, Settled };
    // A cause: its name in the key, and the label that stands for it in the summary of its
    // "other peers".
    struct Cause {
        std::string_view name;
        std::string_view label;
    };

    LogLimiter(std::function<void(std::string_view)> sink, std::function<Instant()> clock, Settings settings);
    LogLimiter(std::function<void(std::string_view)> sink, std::function<Instant()> clock)
        : LogLimiter(std::move(sink), std::move(clock), Settings{}) {}

    // Writes `text` unless its key has written `limit` lines in its current window, in which case
    // it is counted. `summary` begins the line that reports what its window suppressed. `pool` is
    // where a new key of the peer is made.
    void line(Cause cause, std::string_view peer, std::string_view text, std::string_view summary,
              Pool pool = Pool::Rest);
    // Writes the reports of the windows that have ended and forgets their keys; the instant at
    // which the next window ends, if a key is followed.
    std::optional<Instant> flush();

    // "… and {n} more like this in the last {s} s", n with a comma between thousands.
    static std::string summary_tail(std::uint64_t suppressed, std::chrono::seconds window);

private:
    struct Window {
        Instant start;
        std::uint64_t seq = 0;  // the order in which windows began
        std::uint64_t written = 0;
        std::uint64_t suppressed = 0;
        std::string summary;
    };
    // (pool, cause, peer), or (pool, cause, nullopt) for the peers beyond the pool's keys.
    using Key = std::tuple<Pool, std::string, std::optional<std::string>>;
    void close_ended(Instant now);
    std::size_t& keys_of(Pool pool) { return pool == Pool::Settled ? settled_keys_ : rest_keys_; }

    std::function<void(std::string_view)> sink_;
    std::function<Instant()> clock_;
    Settings settings_;
    std::map<Key, Window> keys_;
    std::size_t rest_keys_ = 0, settled_keys_ = 0;  // of keys_, those of each pool
    std::optional<Instant> next_end_;  // the earliest end of a followed window
    std::uint64_t next_seq_ = 0;
};

}  // namespace pelun
