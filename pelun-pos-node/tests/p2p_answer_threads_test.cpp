// Sync answers written as their blocks are read, with the blocking pool's threads and the writer's
// thread really apart (also run under ThreadSanitizer): the hand-over of pieces, the writer's
// wake-ups, the log opened and closed by the pool's jobs, and answers given up while a job reads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "pelun-pos-node/src/p2p/sync.hpp"
#include "pelun-pos-node/tests/p2p_test_util.hpp"
#include "pelun-pos-node/tests/store_test_util.hpp"

using namespace testutil;
using pelun_pos::p2p::plan_sync;
using pelun_pos::p2p::SyncAnswerBody;
using pelun_pos::p2p::testing::CapturedLines;
using pelun_pos::p2p::testing::response_of;

// Twelve answers at once over a pool of two threads, each written by a writer that pauses now and
// then (so the pool sometimes runs ahead, sometimes behind) and finds its stream's room changing (so
// the pool's job reads ahead more or less), and four more given up after a piece or two: every
// whole answer is the one laid out by hand, and nothing is printed.
TEST(SyncAnswerThreads, AnswersReadOnThePoolArriveWhole) {
    TempDir d;
    std::vector<Bytes> encs;
    for (std::uint64_t s = 1; s <= 60; ++s) encs.push_back(make_encoding(s, s % 5 == 0 ? 90'000 : s * 300));
    Bytes log;
    for (const auto& e : encs) pelun::put_raw(log, frame_of(e));
    write_bytes(d.file("blocks.log"), log);
    const auto known = known_first(log);

    asio::io_context io;
    asio::thread_pool pool(2);
    CapturedLines lines;
    pelun_pos::p2p::BlockingRunner blocking = [&pool](std::function<void()> job) { asio::post(pool, std::move(job)); };
    struct Outcome {
        Bytes bytes;
        bool ended = false;
        bool failed = false;
    };
    std::vector<Outcome> outcomes(16);
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const std::uint64_t from = 3 * (k % 12);
        const bool given_up = k >= 12;
        auto body = std::make_shared<SyncAnswerBody>(plan_sync(d.path, from, 128, known, lines.lines()), blocking,
                                                     lines.lines());
        asio::co_spawn(io, [body, &out = outcomes[k], given_up, k]() mutable -> libp2p::Task<void> {
            std::mt19937 rng(static_cast<std::uint32_t>(k));
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (std::size_t pieces = 0;; ++pieces) {
                if (given_up && pieces == 1 + k % 2) co_return;  // the stream was reset: the body goes
                // The stream's room as the writer finds it: sometimes none, sometimes an empty queue.
                const std::size_t room = rng() % 3 == 0 ? 0 : rng() % (160 * 1024);
                auto p = co_await body->next(room);
                if (!p) {
                    out.failed = true;
                    co_return;
                }
                if (p->empty()) {
                    out.ended = true;
                    co_return;
                }
                out.bytes.insert(out.bytes.end(), p->begin(), p->end());
                if (rng() % 4 == 0) {
                    pause.expires_after(std::chrono::microseconds(rng() % 500));
                    co_await pause.async_wait(libp2p::use_awaitable);
                }
            }
        }, asio::detached);
    }
    io.run();
    pool.join();
    for (std::size_t k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        const std::size_t from = 3 * k;
        EXPECT_TRUE(outcomes[k].ended);
        EXPECT_FALSE(outcomes[k].failed);
        EXPECT_EQ(outcomes[k].bytes,
                  response_of(std::vector<Bytes>(encs.begin() + static_cast<long>(from), encs.end())));
    }
    EXPECT_TRUE(lines.err().empty());
}
