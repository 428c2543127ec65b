// Blocking channels between the node's threads, and the shared values they publish.
//
// - unbounded<T>(): multi-producer, single-consumer, no limit; senders are cloned by copying; a send
//   fails only when the receiver is gone, and then hands the value back (the engine inbox, the
//   forwarder channel).
// - bounded<T>(capacity): the same with a capacity in items; senders offer without waiting and learn
//   "full" apart from "receiver gone" (the mesh's per-peer frame queues).
// - reply_channel<T>(): one-shot; one sender that delivers at most one outcome (RPC replies).
// A receiver tells a value, "nothing yet" (time-out, empty) and "no sender left" apart. The
// receiver's thread may wait; a sender never does.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/src/result.hpp"

namespace pelun_pos::net {

enum class RecvError {
    Empty,         // try_recv: nothing queued, some sender still alive
    Timeout,       // recv_timeout: the time ran out, some sender still alive
    Disconnected,  // nothing queued and every sender is gone
};

// A failed send: the receiver is gone; the value comes back.
template <class T>
struct SendError {
    T value;
};

// A refused offer to a bounded channel; the value comes back.
template <class T>
struct TrySendError {
    enum Kind { Full, Disconnected } kind;
    T value;
};

namespace detail {

template <class T>
struct ChanState {
    explicit ChanState(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> q;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver = true;
    bool waiting = false;  // the receiver sleeps on cv: only then does a send notify

    void add_sender() {
        std::lock_guard l(m);
        ++senders;
    }
    void drop_sender() {
        bool last;
        {
            std::lock_guard l(m);
            last = --senders == 0;
        }
        if (last) cv.notify_all();
    }
    // 0: queued; 1: full; 2: receiver gone. The value is moved only when queued.
    int offer(T& v) {
        bool wake;
        {
            std::lock_guard l(m);
            if (!receiver) return 2;
            if (q.size() >= capacity) return 1;
            q.push_back(std::move(v));
            wake = waiting;
        }
        if (wake) cv.notify_one();
        return 0;
    }
    bool ready() const { return !q.empty() || senders == 0; }
    // Waits (lock held) until ready or the deadline; false on time-out.
    template <class Deadline>
    bool wait(std::unique_lock<std::mutex>& l, const Deadline* deadline) {
        while (!ready()) {
            waiting = true;
            std::cv_status st = std::cv_status::no_timeout;
            if (deadline) {
                st = cv.wait_until(l, *deadline);
            } else {
                cv.wait(l);
            }
            waiting = false;
            if (st == std::cv_status::timeout) return ready();
        }
        return true;
    }
};

template <class T>
class SenderBase {
public:
    SenderBase(const SenderBase& o) : s_(o.s_) {
        if (s_) s_->add_sender();
    }
    SenderBase(SenderBase&& o) noexcept : s_(std::move(o.s_)) {}
    SenderBase& operator=(SenderBase o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~SenderBase() {
        if (s_) s_->drop_sender();
    }
    // False once the receiver is gone (a later send will fail).
    bool receiver_alive() const {
        std::lock_guard l(s_->m);
        return s_->receiver;
    }

protected:
    explicit SenderBase(std::shared_ptr<ChanState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<ChanState<T>> s_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class BoundedSender;
template <class T>
class ReplySender;

// The single receiving end. Dropping it makes every later send fail and drops what is queued.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        Receiver old(std::move(o));
        std::swap(s_, old.s_);
        return *this;
    }
    ~Receiver() {
        if (!s_) return;
        std::deque<T> left;
        {
            std::lock_guard l(s_->m);
            s_->receiver = false;
            left.swap(s_->q);
        }
        // `left` (the values nobody will take) is destroyed outside the lock.
    }

    // Waits until a value arrives (the value) or every sender is gone (Disconnected).
    pelun::Result<T, RecvError> recv() {
        std::unique_lock l(s_->m);
        s_->wait(l, static_cast<const std::chrono::steady_clock::time_point*>(nullptr));
        return take(l);
    }
    // As recv, waiting at most `timeout` (Timeout).
    pelun::Result<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        const auto room = Clock::time_point::max() - now;
        const auto deadline = timeout >= room ? Clock::time_point::max() : now + timeout;
        std::unique_lock l(s_->m);
        if (!s_->wait(l, &deadline)) return pelun::Err(RecvError::Timeout);
        return take(l);
    }
    // Never waits: a value, Empty, or Disconnected.
    pelun::Result<T, RecvError> try_recv() {
        std::unique_lock l(s_->m);
        if (s_->q.empty() && s_->senders != 0) return pelun::Err(RecvError::Empty);
        return take(l);
    }
    // True once every sender is gone (values may still be queued).
    bool senders_gone() const {
        std::lock_guard l(s_->m);
        return s_->senders == 0;
    }

private:
    friend struct ChannelFactory;
    explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
    pelun::Result<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (s_->q.empty()) return pelun::Err(RecvError::Disconnected);
        T v = std::move(s_->q.front());
        s_->q.pop_front();
        return v;
    }
    std::shared_ptr<detail::ChanState<T>> s_;
};

// A sending end of an unbounded channel; copying it adds a sender.
template <class T>
class Sender : public detail::SenderBase<T> {
public:
    // Queues the value; fails only when the receiver is gone, handing the value back.
    pelun::Result<pelun::Unit, SendError<T>> send(T v) const {
        if (this->s_->offer(v) == 0) return pelun::Unit{};
        return pelun::Err(SendError<T>{std::move(v)});
    }

private:
    friend struct ChannelFactory;
    using detail::SenderBase<T>::SenderBase;
};

// A sending end of a bounded channel; copying it adds a sender. Offers never wait.
template <class T>
class BoundedSender : public detail::SenderBase<T> {
public:
    pelun::Result<pelun::Unit, TrySendError<T>> try_send(T v) const {
        const int r = this->s_->offer(v);
        if (r == 0) return pelun::Unit{};
        return pelun::Err(TrySendError<T>{r == 1 ? TrySendError<T>::Full : TrySendError<T>::Disconnected, std::move(v)});
    }

private:
    friend struct ChannelFactory;
    using detail::SenderBase<T>::SenderBase;
};

// The one sender of a one-shot channel: delivers at most one outcome. Dropped without one, its
// receiver sees Disconnected.
template <class T>
class ReplySender {
public:
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    // Delivers the outcome; false when the waiter is gone (or an outcome was already sent).
    bool send(T v) {
        if (!inner_) return false;
        Sender<T> s = std::move(*inner_);
        inner_.reset();
        return s.send(std::move(v)).ok();
    }

private:
    friend struct ChannelFactory;
    explicit ReplySender(Sender<T> s) : inner_(std::make_unique<Sender<T>>(std::move(s))) {}
    std::unique_ptr<Sender<T>> inner_;
};

struct ChannelFactory {
    template <class T>
    static std::pair<Sender<T>, Receiver<T>> unbounded() {
        auto s = std::make_shared<detail::ChanState<T>>(std::numeric_limits<std::size_t>::max());
        return {Sender<T>(s), Receiver<T>(s)};
    }
    template <class T>
    static std::pair<BoundedSender<T>, Receiver<T>> bounded(std::size_t capacity) {
        auto s = std::make_shared<detail::ChanState<T>>(capacity);
        return {BoundedSender<T>(s), Receiver<T>(s)};
    }
    template <class T>
    static std::pair<ReplySender<T>, Receiver<T>> reply() {
        auto [tx, rx] = unbounded<T>();
        return {ReplySender<T>(std::move(tx)), std::move(rx)};
    }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return ChannelFactory::unbounded<T>();
}
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return ChannelFactory::bounded<T>(capacity);
}
template <class T>
std::pair<ReplySender<T>, Receiver<T>> reply_channel() {
    return ChannelFactory::reply<T>();
}

// A shared atomic counter or value: the head slot (written by the engine, read by the transports)
// and the peer counters (written by a transport, read by the engine).
using SharedU64 = std::shared_ptr<std::atomic<std::uint64_t>>;
inline SharedU64 make_shared_u64(std::uint64_t v = 0) { return std::make_shared<std::atomic<std::uint64_t>>(v); }
using HeadSlot = SharedU64;

}  // namespace pelun_pos::net
