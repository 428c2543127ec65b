// A TCP relay on 127.0.0.1 for tests of slow and stalled links. Each connection it accepts is
// joined to a new connection to the target port, and bytes pass both ways, each way at most at the
// set rate (as through a slow link: the relay then reads only a little ahead of what it passes
// on). Bytes toward the target can be held back: the relay still reads them, so the dialler's
// writes complete, and they wait until the test lets some or all of them through.
// Runs on the test's io_context, like the swarms it joins.
#pragma once
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/src/bytes.hpp"
#include "libp2p/src/asio.hpp"

namespace libp2p::testing {

class Relay {
public:
    // bytes_per_second 0: no limit.
    Relay(asio::io_context& io, std::uint16_t target_port, std::size_t bytes_per_second = 0)
        : s_(std::make_shared<State>(io, bytes_per_second)) {
        asio::co_spawn(io, accept_loop(s_, target_port), asio::detached);
    }
    ~Relay() { s_->stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return s_->acceptor.local_endpoint().port(); }
    // Toward the target: pass nothing on from now, pass `n` more bytes, or pass everything again.
    void hold() { change([](State& s) { s.allowance = 0; }); }
    void let_through(std::size_t n) {
        change([n](State& s) {
            if (s.allowance) *s.allowance += n;
        });
    }
    void release() { change([](State& s) { s.allowance.reset(); }); }
    // Bytes read from the dialler and not yet passed on.
    std::size_t held() const { return s_->held; }
    // The kernel's receive buffer (SO_RCVBUF) of the connections accepted from now on: with a small
    // one the dialler's writes run little ahead of what the relay passes on (with the default,
    // the kernel's receive window may take megabytes the relay has not read).
    void set_receive_buffer(int bytes) { s_->acceptor.set_option(asio::socket_base::receive_buffer_size(bytes)); }

private:
    using tcp = asio::ip::tcp;
    // What a rate-limited direction reads ahead of what it has passed on.
    static constexpr std::size_t kReadAhead = 16 * 1024;

    struct State {
        State(asio::io_context& io, std::size_t rate)
            : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), rate(rate), changed(io.get_executor()) {}
        void stop() {
            stopped = true;
            asio::error_code ec;
            acceptor.close(ec);
            for (auto& w : sockets)
                if (auto s = w.lock()) s->close(ec);
            changed.notify();
        }
        tcp::acceptor acceptor;
        const std::size_t rate;
        std::optional<std::size_t> allowance;  // toward the target; none: no limit
        std::size_t held = 0;
        bool stopped = false;
        Signal changed;  // any of the above, or a direction's buffer
        std::vector<std::weak_ptr<tcp::socket>> sockets;
    };
    // One direction of one relayed connection.
    struct Direction {
        std::shared_ptr<tcp::socket> from, to;
        bool toward_target = false;
        std::deque<pelun::Bytes> buffer;
        std::size_t buffered = 0;
        bool ended = false;  // `from` is done: what is buffered goes on, then `to` is shut
        std::chrono::steady_clock::time_point ready_at{};
    };

    template <class F>
    void change(F f) {
        f(*s_);
        s_->changed.notify();
    }

    static Task<void> accept_loop(std::shared_ptr<State> s, std::uint16_t target_port) {
        for (;;) {
            asio::error_code ec;
            tcp::socket in = co_await s->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec || s->stopped) co_return;
            auto a = std::make_shared<tcp::socket>(std::move(in));
            auto b = std::make_shared<tcp::socket>(s->acceptor.get_executor());
            co_await b->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port),
                                      asio::redirect_error(use_awaitable, ec));
            if (ec || s->stopped) {
                a->close(ec);
                continue;
            }
            a->set_option(tcp::no_delay(true), ec);
            b->set_option(tcp::no_delay(true), ec);
            s->sockets.push_back(a);
            s->sockets.push_back(b);
            for (bool toward : {true, false}) {
                auto d = std::make_shared<Direction>();
                d->from = toward ? a : b;
                d->to = toward ? b : a;
                d->toward_target = toward;
                asio::co_spawn(s->acceptor.get_executor(), read_side(s, d), asio::detached);
                asio::co_spawn(s->acceptor.get_executor(), write_side(s, d), asio::detached);
            }
        }
    }

    static Task<void> read_side(std::shared_ptr<State> s, std::shared_ptr<Direction> d) {
        for (;;) {
            while (!s->stopped && s->rate > 0 && d->buffered >= kReadAhead) co_await s->changed.wait();
            if (s->stopped) co_return;
            pelun::Bytes buf(64 * 1024);
            asio::error_code ec;
            const std::size_t n = co_await d->from->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                d->ended = true;
                s->changed.notify();
                co_return;
            }
            buf.resize(n);
            d->buffer.push_back(std::move(buf));
            d->buffered += n;
            if (d->toward_target) s->held += n;
            s->changed.notify();
        }
    }

    static Task<void> write_side(std::shared_ptr<State> s, std::shared_ptr<Direction> d) {
        auto ready = [&] {
            if (s->stopped || (d->buffer.empty() && d->ended)) return true;
            return !d->buffer.empty() && !(d->toward_target && s->allowance && *s->allowance == 0);
        };
        for (;;) {
            while (!ready()) co_await s->changed.wait();
            if (s->stopped) co_return;
            asio::error_code ec;
            if (d->buffer.empty()) {  // the sender is done and all of it went on
                d->to->shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
            if (s->rate > 0 && std::chrono::steady_clock::now() < d->ready_at) {
                asio::steady_timer pause(s->acceptor.get_executor(), d->ready_at);
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;  // the gate may have changed meanwhile
            }
            const auto started = std::chrono::steady_clock::now();
            pelun::Bytes& front = d->buffer.front();
            std::size_t n = front.size();
            if (d->toward_target && s->allowance) n = std::min(n, *s->allowance);
            // A tenth of a second's worth at a time.
            if (s->rate > 0) n = std::min(n, std::max<std::size_t>(1, s->rate / 10));
            co_await asio::async_write(*d->to, asio::buffer(front.data(), n), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                d->from->close(ec);
                co_return;
            }
            // The next piece is due when this one's time at the rate is up; a late write is made
            // up for within the next piece, so the pace holds on a busy machine.
            if (s->rate > 0)
                d->ready_at = std::max(d->ready_at + std::chrono::microseconds(n * 1'000'000 / s->rate), started);
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            if (front.empty()) d->buffer.pop_front();
            d->buffered -= n;
            if (d->toward_target) {
                s->held -= n;
                // A piece that was on its way when hold() came counts as passed before it.
                if (s->allowance) *s->allowance -= std::min(*s->allowance, n);
            }
            s->changed.notify();
        }
    }

    std::shared_ptr<State> s_;
};

}  // namespace libp2p::testing
