// An in-memory duplex byte pipe for driving protocol code without sockets.
#pragma once
#include <deque>

#include "libp2p/src/byte_stream.hpp"

namespace libp2p::testing {

class PipeEnd : public ByteStream {
public:
    explicit PipeEnd(const asio::any_io_executor& ex) : sig_(ex) {}
    std::weak_ptr<PipeEnd> peer_w;
    std::size_t written = 0;

    Task<StreamResult<pelun::Unit>> write(pelun::ByteView d) override {
        auto peer = peer_w.lock();
        if (closed_ || !peer || peer->closed_) co_return pelun::Err{StreamError{StreamError::Kind::ConnectionClosed, ""}};
        written += d.size();
        if (!d.empty()) peer->in_.emplace_back(d.begin(), d.end());
        peer->sig_.notify();
        co_return pelun::Unit{};
    }
    Task<StreamResult<pelun::Unit>> close_write() override {
        if (auto peer = peer_w.lock()) {
            peer->eof_ = true;
            peer->sig_.notify();
        }
        co_return pelun::Unit{};
    }
    void reset() override {
        closed_ = true;
        sig_.notify();
        if (auto peer = peer_w.lock()) {
            peer->closed_ = true;
            peer->sig_.notify();
        }
    }

protected:
    Task<StreamResult<pelun::Bytes>> read_chunk() override {
        for (;;) {
            if (!in_.empty()) {
                auto b = std::move(in_.front());
                in_.pop_front();
                co_return b;
            }
            if (closed_) co_return pelun::Err{StreamError{StreamError::Kind::ConnectionClosed, ""}};
            if (eof_) co_return pelun::Bytes{};
            co_await sig_.wait();
        }
    }

private:
    std::deque<pelun::Bytes> in_;
    bool eof_ = false, closed_ = false;
    Signal sig_;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(const asio::any_io_executor& ex) {
    auto a = std::make_shared<PipeEnd>(ex), b = std::make_shared<PipeEnd>(ex);
    a->peer_w = b;
    b->peer_w = a;
    return {a, b};
}

// Runs the io_context until pred() holds. The limit only bounds how long a failing test hangs:
// it is generous so that a loaded machine never trips it.
template <class F>
bool run_until(asio::io_context& io, F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (io.stopped()) io.restart();  // it stops whenever it runs out of work
        io.run_for(std::chrono::milliseconds(2));
        if (pred()) return true;
    }
    return false;
}

}  // namespace libp2p::testing
