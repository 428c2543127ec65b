// Fork choice: the vote store, the head walk on hand-built trees, and the state's vote record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pelun-pos-committee/src/forkchoice.hpp"

namespace {

using namespace pelun_pos_committee;
using forkchoice::select_head;
using forkchoice::Store;
using forkchoice::Vote;
using pelun::Hash32;

// A root whose first byte orders it: id(2) > id(1) byte-wise.
Hash32 id(std::uint8_t first, std::uint8_t tail = 0) {
    Hash32 h{};
    h[0] = first;
    h[31] = tail;
    return h;
}

using Blocks = std::vector<std::pair<Hash32, Hash32>>;

TEST(ForkchoiceStore, Observe) {
    const Hash32 R = id(1), R2 = id(2), R3 = id(3);
    {
        Store s;
        EXPECT_TRUE(s.observe(7, {R, 5}));
        EXPECT_FALSE(s.observe(7, {R, 5}));  // the same vote again
        EXPECT_EQ(s.latest_votes.at(7), (Vote{R, 5}));
        EXPECT_FALSE(s.observe(7, {R2, 4}));  // older
        EXPECT_EQ(s.latest_votes.at(7), (Vote{R, 5}));
        EXPECT_TRUE(s.observe(7, {R2, 6}));  // newer replaces
        EXPECT_EQ(s.latest_votes.at(7), (Vote{R2, 6}));
        EXPECT_TRUE(s.equivocators.empty());
    }
    {
        Store s;
        EXPECT_TRUE(s.observe(7, {R, 5}));
        EXPECT_FALSE(s.observe(7, {R2, 5}));  // a different root for the same slot
        EXPECT_FALSE(s.latest_votes.contains(7));
        EXPECT_TRUE(s.equivocators.contains(7));
        EXPECT_FALSE(s.observe(7, {R3, 9}));  // and nothing it says counts any more
        EXPECT_FALSE(s.latest_votes.contains(7));
    }
    {
        Store s;
        s.set_stake(3, 10);
        s.set_stake(3, 4);
        EXPECT_EQ(s.stakes.at(3), 4u);
    }
}

struct HeadCase {
    std::string name;
    Blocks blocks;
    std::vector<std::pair<std::uint32_t, Vote>> votes;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> stakes;
    Hash32 start;
    Hash32 head;
};

TEST(ForkchoiceHead, HandBuiltTrees) {
    const Hash32 G = id(0x00), A = id(0x10), B = id(0x20), C = id(0x30), D = id(0x40), E = id(0x50), X = id(0xEE);
    // G ← A ← {B, C}; B ← D; C ← E. Listed in id order, as the engine hands them over.
    const Blocks tree = {{A, G}, {B, A}, {C, A}, {D, B}, {E, C}};
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> stakes = {{1, 10}, {2, 10}, {3, 25}, {4, 7}};
    std::vector<HeadCase> cases = {
        {"no votes: greatest id on every level", tree, {}, stakes, G, E},
        {"equal weight: greater id", tree, {{1, {D, 1}}, {2, {E, 1}}}, stakes, G, E},
        {"heavier subtree wins over greater id", tree, {{1, {D, 1}}, {2, {D, 1}}, {4, {E, 1}}}, stakes, G, D},
        {"grandchild vote counts for the child on its path", tree, {{3, {D, 2}}, {1, {C, 2}}, {2, {E, 2}}}, stakes, G, D},
        {"votes on an inner block count for its subtree", tree, {{3, {B, 2}}, {1, {E, 2}}, {2, {C, 2}}}, stakes, G, D},
        {"vote for a root outside the tree adds nothing", tree, {{3, {X, 2}}, {4, {D, 2}}}, stakes, G, D},
        {"validator without stake weighs nothing", tree, {{9, {D, 2}}}, stakes, G, E},
        {"start without children is the head", tree, {{3, {D, 2}}}, stakes, E, E},
        {"start outside the tree is the head", tree, {{3, {D, 2}}}, stakes, X, X},
        {"start inside the tree", tree, {{3, {E, 2}}, {1, {D, 2}}}, stakes, B, D},
        {"empty tree", {}, {{3, {D, 2}}}, stakes, G, G},
    };
    for (const HeadCase& k : cases) {
        Store s;
        for (auto [v, st] : k.stakes) s.set_stake(v, st);
        for (auto [v, vote] : k.votes) s.observe(v, vote);
        EXPECT_EQ(select_head(k.blocks, s, k.start), k.head) << k.name;
    }
}

TEST(ForkchoiceHead, LatestVoteReplacementMovesWeight) {
    const Hash32 G = id(0x00), A = id(0x10), B = id(0x20);
    const Blocks tree = {{A, G}, {B, G}};
    Store s;
    s.set_stake(1, 10);
    s.set_stake(2, 6);
    s.observe(1, {A, 3});
    s.observe(2, {B, 3});
    EXPECT_EQ(select_head(tree, s, G), A);
    s.observe(1, {B, 4});  // validator 1 moves over; its old vote no longer counts
    EXPECT_EQ(select_head(tree, s, G), B);
    s.observe(1, {A, 4});  // a second root for slot 4: both its votes are gone
    EXPECT_TRUE(s.equivocators.contains(1));
    EXPECT_EQ(select_head(tree, s, G), B);
    s.set_stake(2, 0);
    EXPECT_EQ(select_head(tree, s, G), B);  // all weights 0: the greater id
}

TEST(ForkchoiceHead, WeightsAreSummedIn128Bits) {
    const Hash32 G = id(0x00), A = id(0x10), B = id(0x20);
    const Blocks tree = {{A, G}, {B, G}};
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    Store s;
    // Two full stakes on A exceed 64 bits; B holds one full stake plus a little.
    s.set_stake(1, max);
    s.set_stake(2, max);
    s.set_stake(3, max);
    s.set_stake(4, 5);
    s.observe(1, {A, 1});
    s.observe(2, {A, 1});
    s.observe(3, {B, 1});
    s.observe(4, {B, 1});
    EXPECT_EQ(select_head(tree, s, G), A);
}

TEST(ForkchoiceHead, StepsAndCycleBound) {
    const Hash32 G = id(0x00), A = id(0x10), B = id(0x20), C = id(0x30), X = id(0xEE);
    // G ← A ← {B, C}, one vote for a root outside the tree.
    Store s;
    s.set_stake(1, 1);
    s.observe(1, {X, 1});
    const std::uint64_t before = forkchoice::FORKCHOICE_STEPS.load();
    EXPECT_EQ(select_head(Blocks{{A, G}, {B, A}, {C, A}}, s, G), C);
    // Sums: X, C, B, A popped (4); descent: A examined under G (1), B and C under A (2).
    EXPECT_EQ(forkchoice::FORKCHOICE_STEPS.load() - before, 7u);

    // Links that form a cycle: the walk stops after hop bound + 1 hops (bound = 2 + 2 + 1),
    // A → B → A → B → A → B → A.
    EXPECT_EQ(select_head(Blocks{{A, B}, {B, A}}, Store{}, A), A);
    EXPECT_EQ(select_head(Blocks{{A, B}, {B, A}}, Store{}, B), B);
}

// The rule read plainly: a block weighs the stake voting for it or any descendant; from the start,
// take the heaviest child, the greater id on equal weight.
Hash32 reference_head(const Blocks& blocks, const Store& store, const Hash32& start) {
    std::map<Hash32, std::vector<Hash32>> children;
    std::map<Hash32, unsigned __int128> own;
    for (const auto& [id, parent] : blocks) children[parent].push_back(id);
    for (const auto& [v, vote] : store.latest_votes) {
        auto st = store.stakes.find(v);
        own[vote.root] += st == store.stakes.end() ? 0 : st->second;
    }
    std::function<unsigned __int128(const Hash32&)> weight = [&](const Hash32& b) {
        unsigned __int128 w = own.contains(b) ? own.at(b) : 0;
        if (children.contains(b)) {
            for (const Hash32& c : children.at(b)) w += weight(c);
        }
        return w;
    };
    Hash32 head = start;
    while (children.contains(head)) {
        Hash32 best{};
        unsigned __int128 best_w = 0;
        bool first = true;
        for (const Hash32& c : children.at(head)) {
            const unsigned __int128 w = weight(c);
            if (first || w > best_w || (w == best_w && c > best)) best = c, best_w = w, first = false;
        }
        head = best;
    }
    return head;
}

TEST(ForkchoiceHead, RandomTreesAgreeWithThePlainRule) {
    std::mt19937_64 rng(20261212);
    for (int round = 0; round < 60; ++round) {
        const int n = 1 + static_cast<int>(rng() % 120);
        std::vector<Hash32> ids;
        Blocks blocks;
        const Hash32 root = id(0, 0xFF);
        for (int i = 0; i < n; ++i) {
            Hash32 h{};
            for (auto& b : h) b = static_cast<std::uint8_t>(rng());
            // Mostly into the tree, sometimes under a parent that is not a block (another root).
            Hash32 parent = ids.empty() || rng() % 4 == 0 ? root : ids[rng() % ids.size()];
            if (rng() % 10 == 0) parent[1] = static_cast<std::uint8_t>(rng());
            blocks.emplace_back(h, parent);
            ids.push_back(h);
        }
        std::sort(blocks.begin(), blocks.end());
        Store s;
        const int voters = static_cast<int>(rng() % 200);
        for (int v = 0; v < voters; ++v) {
            if (rng() % 8 != 0) s.set_stake(static_cast<std::uint32_t>(v), rng() % 3 == 0 ? rng() : rng() % 1000);
            Hash32 r = ids[rng() % ids.size()];
            if (rng() % 10 == 0) r[0] ^= 0x5A;  // outside the tree
            s.observe(static_cast<std::uint32_t>(v), {r, rng() % 4});
        }
        const Hash32 start = rng() % 3 == 0 ? ids[rng() % ids.size()] : root;
        EXPECT_EQ(select_head(blocks, s, start), reference_head(blocks, s, start)) << "round " << round;
    }

    // A forest of 200 one-block trees under roots that are not blocks: more roots than blocks and
    // votes, so the walk's root table has to grow.
    Blocks forest;
    for (int i = 0; i < 200; ++i) forest.emplace_back(id(1, static_cast<std::uint8_t>(i)), id(2, static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 200; i += 37) {
        EXPECT_EQ(select_head(forest, Store{}, id(2, static_cast<std::uint8_t>(i))), id(1, static_cast<std::uint8_t>(i)));
    }
}

// ---- the state's vote record ----

attestation::Attestation att(std::uint32_t v, std::uint64_t slot, const Hash32& head) {
    attestation::Attestation a;
    a.data.validator_index = v;
    a.data.slot = slot;
    a.data.head_root = head;
    a.data.target_epoch = 1;
    return a;
}

using interfaces::Roster;
using Messages = std::map<std::uint32_t, std::pair<std::uint64_t, Hash32>>;

TEST(ForkchoiceAccumulate, RealEpoch) {
    const Hash32 R = id(1), R2 = id(2), R3 = id(3);
    transition::CommittedState parent;
    parent.epoch = 10;
    parent.latest_messages.mut() = Messages{{1, {100, R}}, {2, {100, R}}};
    parent.equivocators = {9};
    parent.vote_history[4] = {{90, R}};  // left from genesis mode; never touched here
    const Roster roster = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {9, 5}};

    transition::CommittedState s = parent.clone();
    const std::vector<attestation::Attestation> atts = {
        att(1, 99, R2),   // older than the recorded vote: nothing changes
        att(2, 101, R3),  // newer: replaces
        att(3, 101, R),   // first vote
        att(4, 101, R), att(4, 101, R2),  // two roots for one slot in one block
        att(9, 105, R),   // already an equivocator
        att(3, 101, R),   // the same vote again
    };
    transition::accumulate_forkchoice(s, roster, atts, 101);

    EXPECT_EQ(*s.latest_messages, (Messages{{1, {100, R}}, {2, {101, R3}}, {3, {101, R}}}));
    EXPECT_EQ(s.equivocators, (std::set<std::uint32_t>{4, 9}));
    EXPECT_EQ(s.vote_history, parent.vote_history);
    // The parent is untouched.
    EXPECT_EQ(*parent.latest_messages, (Messages{{1, {100, R}}, {2, {100, R}}}));
    EXPECT_EQ(parent.equivocators, (std::set<std::uint32_t>{9}));

    // A recorded vote and a conflicting one for the same slot in a later block.
    transition::CommittedState s2 = s.clone();
    transition::accumulate_forkchoice(s2, roster, std::vector{att(3, 101, R2)}, 102);
    EXPECT_EQ(*s2.latest_messages, (Messages{{1, {100, R}}, {2, {101, R3}}}));
    EXPECT_EQ(s2.equivocators, (std::set<std::uint32_t>{3, 4, 9}));

    // Nothing new: the record stays shared with the parent.
    transition::CommittedState s3 = s.clone();
    transition::accumulate_forkchoice(s3, roster, std::vector{att(1, 100, R)}, 103);
    EXPECT_TRUE(s3.latest_messages.shares_with(s.latest_messages));
}

TEST(ForkchoiceAccumulate, GenesisModeHistory) {
    const Hash32 R = id(1), R2 = id(2);
    transition::CommittedState s;
    s.epoch = transition::GENESIS_MODE_EPOCH;
    const Roster roster = {{1, 5}, {2, 5}, {3, 5}};

    transition::accumulate_forkchoice(s, roster, std::vector{att(1, 10, R), att(2, 10, R), att(3, 5, R)}, 40);
    EXPECT_EQ(*s.latest_messages, (Messages{{1, {10, R}}, {2, {10, R}}, {3, {5, R}}}));
    // Slots below 40 - 31 = 9 fall out of the history; validator 3 has none left.
    EXPECT_EQ(s.vote_history, (std::map<std::uint32_t, std::map<std::uint64_t, Hash32>>{{1, {{10, R}}}, {2, {{10, R}}}}));

    // The history catches a second root for slot 10 before the store sees it.
    transition::accumulate_forkchoice(s, roster, std::vector{att(1, 10, R2), att(1, 11, R)}, 41);
    EXPECT_TRUE(s.equivocators.contains(1));
    EXPECT_FALSE(s.latest_messages->contains(1));
    EXPECT_FALSE(s.vote_history.contains(1));
    EXPECT_EQ(s.vote_history.at(2).at(10), R);

    // Two roots in one block for a slot without history: the history records the first, refuses
    // the second.
    transition::accumulate_forkchoice(s, roster, std::vector{att(3, 41, R), att(3, 41, R2)}, 42);
    EXPECT_TRUE(s.equivocators.contains(3));
    EXPECT_FALSE(s.latest_messages->contains(3));
    EXPECT_FALSE(s.vote_history.contains(3));

    // The window saturates at slot 0.
    transition::CommittedState g;
    g.epoch = transition::GENESIS_MODE_EPOCH;
    transition::accumulate_forkchoice(g, roster, std::vector{att(2, 0, R)}, 3);
    EXPECT_EQ(g.vote_history.at(2).at(0), R);
}

}  // namespace
