// The seen-block cache: its edges at 30 s, the order in which entries age out, and its answers
// against a plain model (a map scanned whole at every note) over random sequences of notes.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pelun-pos-node/src/p2p/seen_blocks.hpp"

namespace {

using pelun_pos::p2p::SeenBlocks;
using Instant = SeenBlocks::Instant;
using std::chrono::milliseconds;
using std::chrono::seconds;

pelun::Hash32 id(std::uint32_t n) {
    pelun::Hash32 h{};
    h[0] = static_cast<std::uint8_t>(n);
    h[1] = static_cast<std::uint8_t>(n >> 8);
    h[2] = static_cast<std::uint8_t>(n >> 16);
    return h;
}

const Instant T0 = Instant() + std::chrono::hours(5);

// The cache as a map of instants, every entry looked at on every note: an entry goes once its age,
// counted in whole seconds, is 30 or more.
struct Model {
    std::map<pelun::Hash32, Instant> m;
    bool note(const pelun::Hash32& k, Instant now) {
        std::erase_if(m, [&](const auto& e) {
            return e.second <= now && std::chrono::duration_cast<seconds>(now - e.second) >= seconds(30);
        });
        auto [it, fresh] = m.try_emplace(k, now);
        if (!fresh) it->second = now;
        return fresh;
    }
};

TEST(P2pSeenBlocks, AgesOutAtThirtySeconds) {
    struct Case {
        const char* name;
        Instant second_note;  // of the same id, first noted at T0
        bool fresh;
    };
    const Case cases[] = {
        {"the same instant", T0, false},
        {"29.999 s later", T0 + seconds(30) - milliseconds(1), false},
        {"one tick before 30 s", T0 + seconds(30) - Instant::duration(1), false},
        {"exactly 30 s later", T0 + seconds(30), true},
        {"31 s later", T0 + seconds(31), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeenBlocks s;
        ASSERT_TRUE(s.note(id(1), T0));
        EXPECT_EQ(s.note(id(1), c.second_note), c.fresh);
        EXPECT_EQ(s.noted_at(id(1)), c.second_note);
        EXPECT_EQ(s.size(), 1u);
    }
}

TEST(P2pSeenBlocks, RefreshedEntriesStayAndTheOldestGoFirst) {
    SeenBlocks s;
    ASSERT_TRUE(s.note(id(1), T0));
    ASSERT_TRUE(s.note(id(2), T0 + seconds(5)));
    ASSERT_TRUE(s.note(id(3), T0 + seconds(10)));
    // id 1 noted again: it is now the youngest, and 2 is the oldest.
    ASSERT_FALSE(s.note(id(1), T0 + seconds(20)));
    ASSERT_TRUE(s.note(id(4), T0 + seconds(35)));  // 2 goes (30 s), 3 stays (25 s), 1 stays (15 s)
    EXPECT_EQ(s.size(), 3u);
    EXPECT_FALSE(s.noted_at(id(2)));
    EXPECT_EQ(s.noted_at(id(3)), T0 + seconds(10));
    ASSERT_TRUE(s.note(id(5), T0 + seconds(40)));  // 3 goes
    EXPECT_FALSE(s.noted_at(id(3)));
    EXPECT_EQ(s.noted_at(id(1)), T0 + seconds(20));
    ASSERT_TRUE(s.note(id(6), T0 + seconds(50)));  // 1 goes; 4 and 5 stay
    EXPECT_FALSE(s.noted_at(id(1)));
    EXPECT_EQ(s.size(), 3u);
    // A block noted every 20 s never reaches 30 s of age.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(s.note(id(6), T0 + seconds(50 + 20 * (i + 1))));
    // Everything else has aged out meanwhile.
    EXPECT_EQ(s.size(), 1u);
}

TEST(P2pSeenBlocks, AnswersLikeAWholeScanOverRandomSequences) {
    std::mt19937_64 rng(20260602);
    for (int run = 0; run < 40; ++run) {
        SeenBlocks s;
        Model m;
        Instant now = T0;
        // Few ids, so that notes of ids already held and ids that aged out are both common; steps
        // from 0 to a few seconds, with many of exactly 0 and some around 30 s.
        const std::uint32_t ids = 5 + static_cast<std::uint32_t>(rng() % 200);
        for (int i = 0; i < 3000; ++i) {
            switch (rng() % 5) {
                case 0: break;
                case 1: now += milliseconds(rng() % 50); break;
                case 2: now += milliseconds(rng() % 4000); break;
                case 3: now += seconds(29) + milliseconds(rng() % 2000); break;
                default: now += Instant::duration(rng() % 1000); break;
            }
            const auto k = id(static_cast<std::uint32_t>(rng() % ids));
            ASSERT_EQ(s.note(k, now), m.note(k, now)) << "run " << run << " note " << i;
            ASSERT_EQ(s.size(), m.m.size());
        }
        for (const auto& [k, t] : m.m) ASSERT_EQ(s.noted_at(k), t);
    }
}

}  // namespace
