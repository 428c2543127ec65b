/*
 * line() first closes windows that have ended. It then uses the line's key in its own pool, else
 * the peer's key in the other pool, else the pool's shared key once the pool is full, else a new
 * window. next_end_ holds the earliest window end, so close_ended scans keys_ only once some
 * window has ended; flush() runs the same close from the owner's loop.
 */
#include "common/src/log_limit.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pelun {

LogLimiter::LogLimiter(std::function<void(std::string_view)> sink, std::function<Instant()> clock, Settings settings)
    : sink_(std::move(sink)), clock_(std::move(clock)), settings_(settings) {}

std::string LogLimiter::summary_tail(std::uint64_t suppressed, std::chrono::seconds window) {
    std::string digits = std::to_string(suppressed);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each group of three digits counted from the right: for 4211 one goes
        // before the second digit, giving "4,211".
        if (i != 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return fmt::format("… and {} more like this in the last {} s", grouped, window.count());
}

void LogLimiter::close_ended(Instant now) {
    // No window can have ended before next_end_, so most calls return here without scanning.
    if (!next_end_ || now < *next_end_) return;
    next_end_.reset();
    std::vector<Window> ended;
    // The scan rebuilds next_end_ from the windows that remain.
    for (auto it = keys_.begin(); it != keys_.end();) {
        const Instant end = it->second.start + settings_.window;
        if (now < end) {
            next_end_ = next_end_ ? std::min(*next_end_, end) : end;
            ++it;
            continue;
        }
        // A window that suppressed nothing ends without a report.
        if (it->second.suppressed != 0) ended.push_back(std::move(it->second));
        --keys_of(std::get<0>(it->first));
        it = keys_.erase(it);
    }
    // Reported in the order in which their windows began.
    std::sort(ended.begin(), ended.end(), [](const Window& a, const Window& b) { return a.seq < b.seq; });
    for (const Window& w : ended) sink_(w.summary + " " + summary_tail(w.suppressed, settings_.window));
}

void LogLimiter::line(Cause cause, std::string_view peer, std::string_view text, std::string_view summary,
                      Pool pool) {
    const Instant now = clock_();
    close_ended(now);
    const Pool other = pool == Pool::Settled ? Pool::Rest : Pool::Settled;
    Key key{pool, std::string(cause.name), std::string(peer)};
    auto it = keys_.find(key);
    if (it == keys_.end()) {
        // The peer's key made in the other pool, if its window goes on.
        std::get<0>(key) = other;
        it = keys_.find(key);
        std::get<0>(key) = pool;
    }
    if (it == keys_.end()) {
        std::string first_summary(summary);
        const std::size_t max = pool == Pool::Settled ? settings_.settled_max_keys : settings_.max_keys;
        // At the limit the peer is removed from the key, so the line joins this pool's shared key
        // for the cause. That key is made below if absent and counts against the same limit.
        if (keys_of(pool) >= max) {
            std::get<2>(key).reset();
            first_summary = std::string(cause.label) +
                            (pool == Pool::Settled ? " (other settled peers)" : " (other peers)");
            it = keys_.find(key);
        }
        if (it == keys_.end()) {
            it = keys_.emplace(std::move(key), Window{now, next_seq_++, 0, 0, std::move(first_summary)}).first;
            ++keys_of(pool);
            const Instant end = now + settings_.window;
            next_end_ = next_end_ ? std::min(*next_end_, end) : end;
        }
    }
    Window& w = it->second;
    if (w.written < settings_.limit) {
        ++w.written;
        sink_(text);
    } else if (w.suppressed != UINT64_MAX) {
        // The count stops at UINT64_MAX instead of wrapping to zero.
        ++w.suppressed;
    }
}

std::optional<LogLimiter::Instant> LogLimiter::flush() {
    close_ended(clock_());
    return next_end_;
}

}  // namespace pelun
