// A limit on log lines whose cause lies with a remote peer (failed inbound connections, refused
// requests, rejected blocks), so that a peer repeating the cause in a loop cannot fill the
// operator's disk. Lines are grouped by key, a cause and the peer it came from. The first `limit`
// lines of a key within a window of `window` are written as they are; later ones of that window
// are only counted, and once the window has ended one line reports them:
//   "{summary} … and 4,211 more like this in the last 60 s"
// A key whose window ended starts a new window with its next line. At most `max_keys` keys are
// followed at once; the lines of further peers share one key per cause, whose summary is the
// cause's label followed by " (other peers)".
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
#include <utility>
#include <vector>

namespace pelun {

class LogLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;
    struct Settings {
        std::size_t limit = 5;
        std::chrono::seconds window{60};
        std::size_t max_keys = 128;
    };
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
    // it is counted. `summary` begins the line that reports what its window suppressed.
    void line(Cause cause, std::string_view peer, std::string_view text, std::string_view summary);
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
    // (cause, peer), or (cause, nullopt) for the peers beyond max_keys.
    using Key = std::pair<std::string, std::optional<std::string>>;
    void close_ended(Instant now);

    std::function<void(std::string_view)> sink_;
    std::function<Instant()> clock_;
    Settings settings_;
    std::map<Key, Window> keys_;
    std::optional<Instant> next_end_;  // the earliest end of a followed window
    std::uint64_t next_seq_ = 0;
};

}  // namespace pelun
