// Standalone asio with C++20 coroutines, and a wake-all signal for the single-threaded runtime.
#pragma once
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
// asio 1.22 looks for clang's coroutines only in libc++'s <experimental/coroutine>; with
// libstdc++'s <coroutine> (which clang 14 supports) the keyword support must be switched on here.
#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine) && __has_include(<coroutine>)
#define ASIO_HAS_CO_AWAIT 1
#endif
#include <asio.hpp>
#include <asio/redirect_error.hpp>
#include <chrono>

namespace libp2p {

template <class T>
using Task = asio::awaitable<T>;
using asio::use_awaitable;

// Wakes every coroutine waiting on it. Waiters re-check their condition after each wake-up; all
// users run on one thread, so a notify can only happen while a waiter is suspended.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : t_(ex, std::chrono::steady_clock::time_point::max()) {}
    Task<void> wait() {
        asio::error_code ec;
        co_await t_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    void notify() { t_.cancel(); }

private:
    asio::steady_timer t_;
};

}  // namespace libp2p
