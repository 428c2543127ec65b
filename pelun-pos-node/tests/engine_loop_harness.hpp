// The slot loop's test harness: a simulated wall clock behind every engine's clock, sleeps and
// inbox waits, so a run costs only its work; a "node" that wraps the fixture's engine with its
// inbox, queue budget and timed output; and a controller that lets time move only when every
// running loop waits, forwarding each broadcast frame (through decode_event and send_to_engine)
// to the other nodes' inboxes first.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_chain_builder.hpp"
#include "engine_fixture.hpp"
#include "pelun-pos-node/src/engine/loop.hpp"
#include "pelun-pos-node/src/net/budget.hpp"
#include "pelun-pos-node/src/net/frames.hpp"

namespace engine_test {

using pelun_pos::engine::EngineEvent;

// Simulated milliseconds. Without a controller a wait jumps the clock to its deadline at once
// (unless an event is already there); with one, time moves only when every participant waits.
class SimClock {
public:
    explicit SimClock(std::uint64_t start_ms) : now_(start_ms) {}

    std::uint64_t now() const { return now_.load(); }
    void set(std::uint64_t ms) { now_.store(ms); }

    // A new participant (a loop); its number.
    std::size_t join() {
        std::lock_guard l(m_);
        parts_.push_back(Part{});
        return parts_.size() - 1;
    }
    void leave(std::size_t i) {
        std::lock_guard l(m_);
        parts_[i].done = true;
        parts_[i].waiting = false;
        cv_.notify_all();
    }
    void set_controlled(bool c) { controlled_ = c; }

    // Waits until the clock reaches `deadline` or the controller wakes participant i.
    void wait_until(std::size_t i, std::uint64_t deadline) {
        std::unique_lock l(m_);
        if (!controlled_) {
            if (now_.load() < deadline) now_.store(deadline);
            return;
        }
        parts_[i].waiting = true;
        parts_[i].deadline = deadline;
        cv_.notify_all();
        cv_.wait(l, [&] { return !parts_[i].waiting; });
    }

    // The controller's turn: waits until every participant waits or is done (false when all are
    // done), runs `forward`; when it moved nothing, advances the clock to the earliest deadline.
    // Participants are woken either way.
    bool step(const std::function<bool()>& forward) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] {
            return std::all_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.done || p.waiting; });
        });
        if (std::all_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.done; })) return false;
        l.unlock();
        const bool moved = forward();
        l.lock();
        if (moved) {
            for (auto& p : parts_) p.waiting = false;
        } else {
            std::uint64_t earliest = UINT64_MAX;
            for (const auto& p : parts_) {
                if (p.waiting) earliest = std::min(earliest, p.deadline);
            }
            if (earliest != UINT64_MAX && earliest > now_.load()) now_.store(earliest);
            for (auto& p : parts_) {
                if (p.waiting && p.deadline <= now_.load()) p.waiting = false;
            }
        }
        cv_.notify_all();
        return true;
    }

private:
    struct Part {
        bool waiting = false;
        bool done = false;
        std::uint64_t deadline = 0;
    };
    std::atomic<std::uint64_t> now_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Part> parts_;
    bool controlled_ = false;
};

// A timed output line.
struct Line {
    std::uint64_t at_ms;
    std::string text;
};

// An engine with its inbox and budget, ready for run_loop on a simulated clock.
class LoopNode {
public:
    LoopNode(SimClock& clock, std::optional<pelun_pos::keys::Keystore> keystore,
             pelun_pos::genesis::Manifest manifest = chain_manifest())
        : clock_(clock), h(false, std::move(keystore), std::move(manifest)) {
        auto [tx, rx] = pelun_pos::net::unbounded<EngineEvent>();
        inbox.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
        budget = pelun_pos::net::QueueBudget::create();
        auto& e = *h.engine;
        e.clock.wall = [&clock] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now())); };
        e.started_at = e.last_head_change = clock.now();
        e.live = true;
        e.output.out = [this](std::string_view l) { out.push_back({clock_.now(), std::string(l)}); };
        e.output.err = [this](std::string_view l) { err.push_back({clock_.now(), std::string(l)}); };
    }

    pelun_pos::engine::Engine& engine() { return *h.engine; }

    // The loop's waits on the simulated clock; on_wait sees each receive before it waits.
    pelun_pos::engine::LoopWaits waits(std::size_t part) {
        pelun_pos::engine::LoopWaits w;
        w.sleep = [this, part](std::chrono::milliseconds d) {
            ++sleeps;
            if (on_sleep) on_sleep();
            clock_.wait_until(part, clock_.now() + static_cast<std::uint64_t>(d.count()));
        };
        w.receive = [this, part](pelun_pos::net::Receiver<EngineEvent>& rx, std::chrono::nanoseconds t)
            -> pelun::Result<EngineEvent, pelun_pos::net::RecvError> {
            if (on_receive) on_receive();
            auto r = rx.try_recv();
            if (r || r.error() == pelun_pos::net::RecvError::Disconnected) return r;
            const auto ms = static_cast<std::uint64_t>((t.count() + 999'999) / 1'000'000);
            clock_.wait_until(part, clock_.now() + ms);
            r = rx.try_recv();
            if (r || r.error() == pelun_pos::net::RecvError::Disconnected) return r;
            return pelun::Err(pelun_pos::net::RecvError::Timeout);
        };
        return w;
    }

    // Runs the loop on this thread until it ends.
    pelun::Result<pelun::Unit, pelun::IoError> run(std::optional<std::uint64_t> stop, std::size_t part) {
        pelun_pos::engine::LoopInputs in{std::move(*receiver), budget, stop, waits(part)};
        receiver.reset();
        auto r = pelun_pos::engine::run_loop(*h.engine, std::move(in));
        clock_.leave(part);
        return r;
    }

    // Sends a network event into the inbox under the budget, as the forwarder does.
    void deliver(pelun_pos::net::NetEvent ev) { pelun_pos::net::send_to_engine(*inbox, *budget, std::move(ev)); }

    std::vector<std::string> texts(const std::vector<Line>& lines) const {
        std::vector<std::string> t;
        for (const auto& l : lines) t.push_back(l.text);
        return t;
    }

    SimClock& clock_;
    EngineHarness h;
    std::optional<pelun_pos::net::Sender<EngineEvent>> inbox;
    std::optional<pelun_pos::net::Receiver<EngineEvent>> receiver;
    std::shared_ptr<pelun_pos::net::QueueBudget> budget;
    std::vector<Line> out, err;
    std::size_t sleeps = 0;
    std::function<void()> on_sleep;
    std::function<void()> on_receive;
};

// Hands every frame broadcast by one node to every other node; true when anything moved.
inline bool forward_frames(std::vector<std::unique_ptr<LoopNode>>& nodes) {
    bool moved = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (const Bytes& f : nodes[i]->h.frames()) {
            for (std::size_t j = 0; j < nodes.size(); ++j) {
                if (j == i) continue;
                auto ev = pelun_pos::net::decode_event(f);
                if (!ev) continue;
                nodes[j]->deliver(std::move(*ev));
                moved = true;
            }
        }
    }
    return moved;
}

}  // namespace engine_test
