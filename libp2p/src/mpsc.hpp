// An unbounded multi-producer queue whose single receiver waits on an io_context thread: senders
// may live on any thread; the queue counts as closed once every sender is gone. Senders may outlive
// the receiver and its io_context: once the receiver is gone they post nothing to it.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "libp2p/src/asio.hpp"

namespace libp2p {

template <class T>
class MpscSender;
template <class T>
class MpscReceiver;

namespace detail {
template <class T>
struct MpscState {
    explicit MpscState(const asio::any_io_executor& e) : ex(e), sig(std::make_unique<Signal>(e)) {}
    std::mutex m;
    std::deque<T> q;
    std::size_t senders = 0;
    bool receiver = true;
    asio::any_io_executor ex;
    // Touched on the receiver's thread only; the receiver destroys it (with its io_context alive).
    std::unique_ptr<Signal> sig;
    // Lock held, receiver alive: the io_context still exists while the post is made.
    void wake_locked(const std::shared_ptr<MpscState>& self) {
        asio::post(ex, [self] {
            if (self->sig) self->sig->notify();
        });
    }
};
}  // namespace detail

template <class T>
class MpscSender {
public:
    MpscSender(const MpscSender& o) : s_(o.s_) { add(); }
    MpscSender(MpscSender&& o) noexcept : s_(std::move(o.s_)) {}
    MpscSender& operator=(MpscSender o) {
        std::swap(s_, o.s_);
        return *this;
    }
    ~MpscSender() {
        if (!s_) return;
        std::lock_guard l(s_->m);
        if (--s_->senders == 0 && s_->receiver) s_->wake_locked(s_);
    }
    // False when the receiver is gone (the value is dropped).
    bool send(T v) {
        std::lock_guard l(s_->m);
        if (!s_->receiver) return false;
        s_->q.push_back(std::move(v));
        s_->wake_locked(s_);
        return true;
    }

private:
    friend class MpscReceiver<T>;
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> make_mpsc(const asio::any_io_executor& ex);
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) { add(); }
    void add() {
        std::lock_guard l(s_->m);
        ++s_->senders;
    }
    std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class MpscReceiver {
public:
    MpscReceiver(MpscReceiver&&) noexcept = default;
    ~MpscReceiver() {
        if (!s_) return;
        std::deque<T> left;
        {
            std::lock_guard l(s_->m);
            s_->receiver = false;
            left.swap(s_->q);
        }
        // No sender posts from here on; a recv() still suspended wakes to "closed".
        s_->sig.reset();
    }
    // The next value, or none once the queue is empty and every sender is gone.
    Task<std::optional<T>> recv() {
        auto s = s_;
        for (;;) {
            {
                std::lock_guard l(s->m);
                if (!s->q.empty()) {
                    T v = std::move(s->q.front());
                    s->q.pop_front();
                    co_return std::optional<T>(std::move(v));
                }
                if (s->senders == 0 || !s->receiver) co_return std::nullopt;
            }
            co_await s->sig->wait();
        }
    }
    // A value if one is queued now.
    std::optional<T> try_recv() {
        std::lock_guard l(s_->m);
        std::optional<T> v;
        if (s_->q.empty()) return v;
        v.emplace(std::move(s_->q.front()));
        s_->q.pop_front();
        return v;
    }
    bool closed() const {
        std::lock_guard l(s_->m);
        return s_->q.empty() && s_->senders == 0;
    }

private:
    template <class U>
    friend std::pair<MpscSender<U>, MpscReceiver<U>> make_mpsc(const asio::any_io_executor& ex);
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::MpscState<T>> s_;
};

// The receiver must wait on the thread that runs `ex`.
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc(const asio::any_io_executor& ex) {
    auto s = std::make_shared<detail::MpscState<T>>(ex);
    return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

}  // namespace libp2p
