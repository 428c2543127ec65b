#include "pelun-pos-node/src/net/frame_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "pelun-pos-node/src/net/frames.hpp"
#include "pelun-pos-node/src/net/socket.hpp"

namespace pelun_pos::net {

using pelun::Err;
using pelun::IoKind;

// ---- FrameBudget ------------------------------------------------------------------------------------

bool FrameBudget::take(std::uint64_t n, MonoTime deadline, const std::function<bool()>& give_up) {
    if (n > capacity_) return false;
    std::unique_lock l(m_);
    const auto me = queue_.insert(queue_.end(), 0);
    auto fits = [&] { return queue_.begin() == me && used_ + n <= capacity_; };
    bool got = fits();
    while (!got) {
        const MonoTime slice = std::min(deadline, std::chrono::steady_clock::now() + GIVE_UP_CHECK);
        got = cv_.wait_until(l, slice, fits);
        if (got || std::chrono::steady_clock::now() >= deadline) break;
        if (give_up) {
            l.unlock();
            const bool stop = give_up();
            l.lock();
            if (stop) break;
            got = fits();
        }
    }
    queue_.erase(me);
    if (got) used_ += n;
    // The next in line may fit now, or be first now.
    cv_.notify_all();
    return got;
}

void FrameBudget::give(std::uint64_t n) {
    {
        std::lock_guard l(m_);
        used_ -= std::min(n, used_);
    }
    cv_.notify_all();
}

std::uint64_t FrameBudget::in_use() const {
    std::lock_guard l(m_);
    return used_;
}

std::size_t FrameBudget::waiting() const {
    std::lock_guard l(m_);
    return queue_.size();
}

// ---- Reading --------------------------------------------------------------------------------------

Result<Unit, IoError> read_exact_until(int fd, std::uint8_t* buf, std::size_t n, MonoTime deadline) {
    std::size_t got = 0;
    while (got < n) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Err(IoError{IoKind::TimedOut, "frame deadline exceeded"});
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        if (left.count() < 1) left = std::chrono::microseconds(1);
        if (auto s = set_recv_timeout(fd, left); !s) return Err(s.error());
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Err(IoError{pelun::io_kind_of(errno), std::strerror(errno)});
        }
        if (r == 0) return Err(IoError{IoKind::UnexpectedEof, "incomplete frame"});
        got += static_cast<std::size_t>(r);
    }
    return Unit{};
}

namespace {

// True when the peer has closed its side of the connection and fewer than `missing` bytes wait
// in the socket: the frame being read can never be whole.
bool closed_short(int fd, std::size_t missing) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return true;
    return static_cast<std::size_t>(queued) < missing;
}

// The room a frame being read holds in the budget, given back with the frame's read.
class Held {
public:
    Held(FrameBudget& b, std::uint64_t n) : b_(b), n_(n) {}
    ~Held() { b_.give(n_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    FrameBudget& b_;
    std::uint64_t n_;
};

// Fills buf[0, n) before the deadline like read_exact_until, for a frame that holds room in the
// budget: while others wait for room, each FRAME_SMALL bytes must come within FRAME_STEP_DEADLINE
// (on the budget's clock) of the ones before, or the read ends with "frame stalled". A receive
// waits until the step is due at most, and no longer than GIVE_UP_CHECK once it is, so a late step
// is seen when a reader starts to wait even while no byte comes.
Result<Unit, IoError> read_held(int fd, std::uint8_t* buf, std::size_t n, MonoTime deadline, const FrameBudget& budget) {
    using std::chrono::steady_clock;
    std::size_t got = 0;
    std::size_t step_end = std::min(n, FRAME_SMALL);
    MonoTime step_due = budget.now() + FRAME_STEP_DEADLINE;
    while (got < n) {
        const auto now = steady_clock::now();
        if (now >= deadline) return Err(IoError{IoKind::TimedOut, "frame deadline exceeded"});
        steady_clock::duration wait = std::min<steady_clock::duration>(deadline - now, FrameBudget::GIVE_UP_CHECK);
        if (const auto due_in = step_due - budget.now(); due_in.count() > 0) wait = std::min(wait, due_in);
        auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(wait);
        if (wait_us.count() < 1) wait_us = std::chrono::microseconds(1);
        if (auto s = set_recv_timeout(fd, wait_us); !s) return Err(s.error());
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r == 0) return Err(IoError{IoKind::UnexpectedEof, "incomplete frame"});
        if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return Err(IoError{pelun::io_kind_of(errno), std::strerror(errno)});
        if (r > 0) got += static_cast<std::size_t>(r);
        if (got >= step_end) {
            step_end = std::min(n, (got / FRAME_SMALL + 1) * FRAME_SMALL);
            step_due = budget.now() + FRAME_STEP_DEADLINE;
        } else if (budget.now() >= step_due && budget.waiting() > 0) {
            return Err(IoError{IoKind::TimedOut, "frame stalled"});
        }
    }
    return Unit{};
}

}  // namespace

Result<Frame, IoError> read_frame(int fd, FrameBudget* budget) {
    const auto now = std::chrono::steady_clock::now();
    if (now > MonoTime::max() - FRAME_DEADLINE) return Err(IoError{IoKind::InvalidInput, "frame deadline out of range"});
    const MonoTime deadline = now + FRAME_DEADLINE;
    std::uint8_t len[LENGTH_PREFIX_LEN];
    if (auto r = read_exact_until(fd, len, sizeof len, deadline); !r) return Err(r.error());
    const std::uint32_t n = pelun::le32(len);
    if (!frame_len_ok(n)) return Err(IoError{IoKind::InvalidData, "bad frame length"});
    auto frame = Frame::of_size(n);
    if (!frame) return Err(frame.error());
    const std::size_t head = std::min<std::size_t>(n, FRAME_SMALL);
    if (auto r = read_exact_until(fd, frame->data(), head, deadline); !r) return Err(r.error());
    std::uint8_t* const rest = frame->data() + head;
    if (budget == nullptr || head == n) {
        if (auto r = read_exact_until(fd, rest, n - head, deadline); !r) return Err(r.error());
        return frame;
    }
    // Room for the whole rest at once: readers that each hold part of what they need could wait on
    // one another until their deadlines. Waiting for it, the reader reads nothing: it looks whether
    // the peer has closed without the rest of the frame, which then can never come.
    bool cut_short = false;
    const auto gone = [&] {
        cut_short = closed_short(fd, n - head);
        return cut_short;
    };
    if (!budget->take(n - head, deadline, gone)) {
        if (cut_short) return Err(IoError{IoKind::UnexpectedEof, "incomplete frame"});
        return Err(IoError{IoKind::TimedOut, "frame deadline exceeded"});
    }
    Held held(*budget, n - head);
    if (auto r = read_held(fd, rest, n - head, deadline, *budget); !r) return Err(r.error());
    return frame;
}

}  // namespace pelun_pos::net
