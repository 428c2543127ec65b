// Fork choice from the engine's books against the plain rebuild from every known block and vote:
// random block trees with random votes (equivocations, repeats and votes for unknown roots
// included), blocks added, removed and folded out (their votes kept as held for the blocks that
// leave memory at finality), from several start roots.
#include <gtest/gtest.h>

#include <random>

#include "engine_fixture.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/books.hpp"

namespace engine_test {
namespace {

namespace fc = pelun_pos_committee::forkchoice;
using pelun_pos_committee::attestation::Attestation;
using pelun_pos_committee::header::BlockEnvelope;
using pelun_pos_committee::header::BlockId;

void expect_same_store(const fc::Store& a, const fc::Store& b) {
    EXPECT_EQ(a.equivocators, b.equivocators);
    ASSERT_EQ(a.latest_votes.size(), b.latest_votes.size());
    for (const auto& [v, vote] : a.latest_votes) {
        auto it = b.latest_votes.find(v);
        ASSERT_NE(it, b.latest_votes.end()) << v;
        EXPECT_EQ(it->second, vote) << v;
    }
}

TEST(EngineForkChoice, TheBooksGiveThePlainRebuildsHead) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };

    for (int round = 0; round < 20; ++round) {
        EngineHarness h;
        auto& e = *h.engine;
        const Hash32 genesis = e.canonical.front().second;
        std::vector<Hash32> ids{genesis};
        pelun_pos_committee::interfaces::Roster roster;
        for (std::uint32_t v = 0; v < 10; ++v) roster.push_back({v, rng() % 4 == 0 ? 0 : 1 + rng() % 100});

        auto vote = [&](std::uint64_t slot) {
            Attestation a;
            a.data.validator_index = static_cast<std::uint32_t>(pick(12));  // 10 and 11 have no stake
            a.data.slot = slot;
            a.data.head_root = pick(10) == 0 ? h32(0xEE) : ids[pick(ids.size())];
            return a;
        };
        std::uint64_t n = 0;
        for (int step = 0; step < 150; ++step) {
            const int op = static_cast<int>(pick(10));
            if (op < 6 || e.blocks.empty()) {
                BlockEnvelope b;
                b.header.parent = ids[pick(ids.size())];
                b.header.slot = 1 + pick(40);
                b.header.proposer_index = static_cast<std::uint32_t>(n++);
                const std::size_t votes = pick(5);
                for (std::size_t i = 0; i < votes; ++i) b.body.attestations.push_back(vote(1 + pick(20)));
                if (!b.body.attestations.empty() && pick(4) == 0) b.body.attestations.push_back(b.body.attestations[0]);
                const Hash32 id = BlockId::of(b.header);
                eng::known_insert(e, id, b);
                ids.push_back(id);
            } else if (op < 8) {
                auto it = e.blocks.begin();
                std::advance(it, static_cast<long>(pick(e.blocks.size())));
                // Gone for good, or gone to the block log at finality with its votes folded.
                if (pick(2) == 0) {
                    eng::known_erase(e, it->first);
                } else {
                    eng::fold_out(e, it->first);
                }
            } else {
                const Attestation a = vote(1 + pick(20));
                e.recorded_votes.insert_or_assign({a.data.validator_index, a.data.signing_root()}, a);
            }
            if (step % 10 != 9) continue;
            expect_same_store(eng::block_vote_store(e), eng::plain_block_vote_store(e));
            for (int s = 0; s < 3; ++s) {
                const Hash32 start = s == 0 ? genesis : ids[pick(ids.size())];
                EXPECT_EQ(eng::best_head(e, roster, start), eng::plain_best_head(e, roster, start))
                    << "round " << round << " step " << step;
            }
        }
        // The books notice a change made behind their back.
        e.blocks.erase(e.blocks.begin());
        expect_same_store(eng::block_vote_store(e), eng::plain_block_vote_store(e));
        EXPECT_EQ(eng::best_head(e, roster, genesis), eng::plain_best_head(e, roster, genesis));
    }
}

}  // namespace
}  // namespace engine_test
