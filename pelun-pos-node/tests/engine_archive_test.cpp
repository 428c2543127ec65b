// The canonical blocks at or below the finalized checkpoint leave memory for the block log, and a
// reorganisation starts from the nearest kept state: each checked against a reference engine that
// keeps every block in memory and rebuilds every ancestor state from genesis (the node as it was),
// fed the same blocks. RPC answers, fork choice, seeds, the chain, the state and the block log must
// agree: on a finalizing chain, across a rewind below the finalized checkpoint, and on random forks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <random>

#include "common/tests/test_seed.hpp"
#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/reorg.hpp"
#include "pelun-pos-node/src/engine/rpc_answers.hpp"
#include "pelun-pos-node/src/engine/side_blocks.hpp"
#include "store_test_util.hpp"

namespace engine_test {
namespace {

using eng::IngestSource;
using pelun_pos::rpc::RpcRequest;

// 160 slots with every vote (finality reaches epoch 3), a payment at slot 20 and a side block at
// slot 50.
struct Long {
    ChainBuilder b;
    std::vector<BlockEnvelope> c;
    BlockEnvelope side;
    tr::PosTransaction pay;
    Long() {
        c = b.chain(b.genesis_id, 1, 19);
        pay = b.pay(0, 1, 2'000'000, ChainBuilder::id_of(c.back()), 20);
        c.push_back(b.build(ChainBuilder::id_of(c.back()), 20, carrying({pay})));
        const auto rest = b.chain(ChainBuilder::id_of(c.back()), 21, 160);
        c.insert(c.end(), rest.begin(), rest.end());
        side = b.build(ChainBuilder::id_of(c[48]), 50, no_votes());
    }
    static Long& get() {
        static Long l;
        return l;
    }
};

// The engine under test and the reference, fed alike.
struct Pair {
    pelun_pos::genesis::Manifest m;
    EngineHarness a{false, std::nullopt, m};
    EngineHarness r{false, std::nullopt, m};
    explicit Pair(const pelun_pos::genesis::Manifest& manifest, std::uint64_t wall) : m(manifest) {
        for (EngineHarness* h : {&a, &r}) {
            h->engine->live = true;
            h->at_wall_slot(wall);
        }
        eng::books(*r.engine).archive.keep_in_memory = true;
        eng::books(*r.engine).archive.rebuild_from_genesis = true;
    }
    void ingest(const BlockEnvelope& blk) {
        for (EngineHarness* h : {&a, &r}) eng::ingest_from_judged(*h->engine, blk, IngestSource::Network);
    }
    void reorg(const Hash32& fork, const std::vector<BlockEnvelope>& branch) {
        for (EngineHarness* h : {&a, &r}) {
            // As fork choice hands a switch over: from the last block of the branch already on the
            // chain, with only the blocks off it (a canonical one may be held only in the block log,
            // and is not to come back into the known blocks beside it).
            Hash32 from = fork;
            auto first = branch.begin();
            for (; first != branch.end() && h->engine->canonical_ids.contains(ChainBuilder::id_of(*first)); ++first) {
                from = ChainBuilder::id_of(*first);
            }
            const std::vector<BlockEnvelope> rest(first, branch.end());
            for (const auto& blk : rest) {
                const Hash32 id = ChainBuilder::id_of(blk);
                if (!h->engine->blocks.contains(id)) eng::known_insert(*h->engine, id, blk);
            }
            eng::do_reorg(*h->engine, from, rest);
        }
    }
    template <class R>
    std::string ask(EngineHarness& h, R req) {
        auto out = eng::serve_rpc(*h.engine, RpcRequest{std::move(req)});
        return out ? out->to_string() : fmt::format("error {} {}", out.error().code, out.error().message);
    }
    // The chain, the state, the records and the block log agree.
    void expect_same(const std::string& at) {
        eng::Engine& x = *a.engine;
        eng::Engine& y = *r.engine;
        EXPECT_EQ(eng::head_id(x), eng::head_id(y)) << at;
        EXPECT_EQ(x.state.current->compute_root(), y.state.current->compute_root()) << at;
        EXPECT_EQ(x.canonical, y.canonical) << at;
        EXPECT_EQ(x.finality_latch, y.finality_latch) << at;
        EXPECT_EQ(x.included_txs.in_order(), y.included_txs.in_order()) << at;
        EXPECT_EQ(eng::known_count(x), eng::known_count(y)) << at;
        for (const auto& [id, blk] : y.blocks) {
            EXPECT_EQ(eng::find_block(x, id), std::optional<BlockEnvelope>(blk)) << at;
        }
        const Bytes log = testutil::read_bytes(a.dir.path + "/blocks.log");
        EXPECT_EQ(log, testutil::read_bytes(r.dir.path + "/blocks.log")) << at;
        EXPECT_EQ(testutil::read_bytes(a.dir.path + "/blocks.idx"), testutil::hand_index(log)) << at;
        EXPECT_EQ(ask(a, RpcRequest::GetChainInfo{}), ask(r, RpcRequest::GetChainInfo{})) << at;
    }
};

std::vector<BlockEnvelope> canonical_chain(eng::Engine& e) {
    std::vector<BlockEnvelope> out;
    for (std::size_t h = 1; h < e.canonical.size(); ++h) out.push_back(*eng::canonical_block(e, h));
    return out;
}

TEST(EngineArchive, FinalBlocksLeaveMemoryAndEveryAnswerStaysTheSame) {
    Long& l = Long::get();
    Pair p(l.b.manifest, 170);
    for (std::size_t i = 0; i < l.c.size(); ++i) {
        p.ingest(l.c[i]);
        if (i == 49) p.ingest(l.side);
    }
    eng::Engine& a = *p.a.engine;
    eng::Engine& r = *p.r.engine;
    p.expect_same("after the chain");
    EXPECT_EQ(testutil::read_bytes(p.a.dir.path + "/blocks.log"), log_of(l.c));

    // Memory holds only what is above the finalized checkpoint.
    const auto fh = eng::canonical_height(a, a.state.current->finality.finalized.root);
    ASSERT_TRUE(fh);
    ASSERT_GE(a.state.current->finality.finalized.epoch, 3u);
    EXPECT_EQ(a.blocks.size(), a.canonical.size() - 1 - *fh);
    for (std::size_t h = 1; h < a.canonical.size(); ++h) {
        EXPECT_EQ(a.blocks.contains(a.canonical[h].second), h > *fh) << h;
    }
    EXPECT_EQ(r.blocks.size(), l.c.size());  // the side block went below finality in both

    // Every block, by slot and by id, the payment's status, the counts.
    for (std::uint64_t s = 0; s <= 162; ++s) {
        EXPECT_EQ(p.ask(p.a, RpcRequest::GetBlockBySlot{s}), p.ask(p.r, RpcRequest::GetBlockBySlot{s})) << s;
    }
    std::vector<Hash32> ids{l.b.genesis_id, ChainBuilder::id_of(l.side), h32(0x42)};
    for (const auto& blk : l.c) ids.push_back(ChainBuilder::id_of(blk));
    for (const Hash32& id : ids) {
        EXPECT_EQ(p.ask(p.a, RpcRequest::GetBlockById{id}), p.ask(p.r, RpcRequest::GetBlockById{id}));
    }
    EXPECT_EQ(p.ask(p.a, RpcRequest::GetTxStatus{l.pay.txid()}), "{\"status\":\"finalized\"}");
    EXPECT_EQ(p.ask(p.r, RpcRequest::GetTxStatus{l.pay.txid()}), "{\"status\":\"finalized\"}");
    EXPECT_EQ(p.ask(p.a, RpcRequest::GetBlockCount{}), p.ask(p.r, RpcRequest::GetBlockCount{}));

    // The committee seeds seen from every block, and fork choice.
    for (const Hash32& id : ids) {
        for (std::uint64_t epoch = 0; epoch <= 6; ++epoch) {
            EXPECT_EQ(eng::seed_for_attestation(a, id, epoch), eng::seed_for_attestation(r, id, epoch)) << epoch;
        }
    }
    const pelun_pos_committee::forkchoice::Store sa = eng::block_vote_store(a), sr = eng::block_vote_store(r);
    EXPECT_EQ(sa.equivocators, sr.equivocators);
    EXPECT_EQ(sa.latest_votes.size(), sr.latest_votes.size());
    for (const auto& [v, vote] : sr.latest_votes) EXPECT_EQ(sa.latest_votes.at(v), vote) << v;
    // (Fork choice starts at the justified checkpoint, at or above the finalized one.)
    const auto roster = eng::head_roster(a);
    for (const Hash32& start : {a.state.current->finality.justified.root, a.state.current->finality.finalized.root}) {
        EXPECT_EQ(eng::best_head(a, roster, start), eng::best_head(r, roster, start));
        EXPECT_EQ(eng::best_head(a, roster, start), eng::plain_best_head(a, roster, start));
    }

    // A node started on the data directory holds back the same blocks.
    EngineHarness again(false, std::nullopt, l.b.manifest, nullptr, [&](const std::string& d) {
        std::filesystem::copy_file(p.a.dir.path + "/blocks.log", d + "/blocks.log");
    });
    again.at_wall_slot(170);
    for (const auto& blk : l.c) eng::ingest_from_judged(*again.engine, blk, IngestSource::Replay);
    EXPECT_EQ(again.engine->blocks.size(), a.blocks.size());
    EXPECT_EQ(canonical_chain(*again.engine), l.c);
}

// The pair fed the whole long chain, rewinds allowed, then switched back to slot 10, below everything
// final, onto a branch whose first block pays `amount` (epoch 0 carries no votes, so the payment makes
// the branch differ from the chain). Returns the fork point and the branch.
std::pair<Hash32, std::vector<BlockEnvelope>> rewound_to_slot_10(Long& l, Pair& p, std::uint64_t amount) {
    for (const auto& blk : l.c) p.ingest(blk);
    for (EngineHarness* h : {&p.a, &p.r}) h->engine->rewind_allowed = true;
    EXPECT_GE(eng::books(*p.a.engine).archive.through, 30u);
    const Hash32 fork = ChainBuilder::id_of(l.c[9]);
    std::vector<BlockEnvelope> branch{l.b.build(fork, 11, carrying({l.b.pay(1, 1, amount, fork, 11)}))};
    const auto more = l.b.chain(ChainBuilder::id_of(branch[0]), 12, 13);
    branch.insert(branch.end(), more.begin(), more.end());
    p.reorg(fork, branch);
    return {fork, branch};
}

TEST(EngineArchive, ARewindBelowTheFinalizedCheckpointAndBackMatchTheNodeThatKeptEverything) {
    Long& l = Long::get();
    Pair p(l.b.manifest, 170);
    // Back to slot 10: the payment at 20 is abandoned.
    const auto [fork, branch] = rewound_to_slot_10(l, p, 3'000'000);
    EXPECT_EQ(eng::head_id(*p.a.engine), ChainBuilder::id_of(branch.back()));
    p.expect_same("after the rewind");
    std::vector<BlockEnvelope> chain(l.c.begin(), l.c.begin() + 10);
    chain.insert(chain.end(), branch.begin(), branch.end());
    EXPECT_EQ(testutil::read_bytes(p.a.dir.path + "/blocks.log"), log_of(chain));
    EXPECT_EQ(p.ask(p.a, RpcRequest::GetTxStatus{l.pay.txid()}), p.ask(p.r, RpcRequest::GetTxStatus{l.pay.txid()}));

    // And forward again onto the old chain, which both still know.
    p.reorg(fork, std::vector<BlockEnvelope>(l.c.begin() + 10, l.c.end()));
    EXPECT_EQ(eng::head_id(*p.a.engine), ChainBuilder::id_of(l.c.back()));
    p.expect_same("after the way back");
    EXPECT_EQ(testutil::read_bytes(p.a.dir.path + "/blocks.log"), log_of(l.c));
}

TEST(EngineArchive, TheVotesOfBlocksTakenBackForARewindGoWithThemWhenTheyAreDropped) {
    Long& l = Long::get();
    Pair p(l.b.manifest, 170);
    // Back to slot 10 (epoch 0, which carries no vote): the old chain above it comes back into memory
    // as side blocks, and then leaves, dropped over the side-block cap. No vote is left to count.
    rewound_to_slot_10(l, p, 4'000'000);
    for (EngineHarness* h : {&p.a, &p.r}) {
        eng::books(*h->engine).side.byte_cap = 0;
        eng::cap_side_blocks(*h->engine);
    }
    eng::Engine& a = *p.a.engine;
    eng::Engine& r = *p.r.engine;
    ASSERT_EQ(r.blocks.size(), 13u);
    p.expect_same("after the old chain was dropped");
    for (eng::Engine* e : {&a, &r}) {
        const auto store = eng::block_vote_store(*e);
        EXPECT_TRUE(store.latest_votes.empty());
        EXPECT_TRUE(store.equivocators.empty());
    }
    const auto roster = eng::head_roster(a);
    EXPECT_EQ(eng::best_head(a, roster, l.b.genesis_id), eng::best_head(r, roster, l.b.genesis_id));
}

// Fork choice, started where the head's state starts it, picks the head itself.
bool kept_by_fork_choice(eng::Engine& e) {
    return eng::best_head(e, eng::head_roster(e), e.state.current->finality.justified.root) == eng::head_id(e);
}

TEST(EngineArchive, KeptStatesGiveWhatARebuildFromGenesisGivesOnRandomForks) {
    const std::uint64_t seed = pelun::testing::test_seed();
    SCOPED_TRACE(pelun::testing::seed_note(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return rng() % n; };

    ChainBuilder b;
    Pair p(b.manifest, 1000);
    for (const auto& blk : b.chain(b.genesis_id, 1, 130)) p.ingest(blk);
    eng::Engine& a = *p.a.engine;
    std::size_t reorgs = 0, rewinds = 0, held_back = 0;
    for (int step = 0; step < 30; ++step) {
        const std::string at = "step " + std::to_string(step);
        const std::uint64_t height = a.canonical.size() - 1;
        // Now and then a switch may go below the finalized checkpoint.
        const bool rewind = pick(5) == 0;
        for (EngineHarness* h : {&p.a, &p.r}) h->engine->rewind_allowed = rewind;
        const std::uint64_t floor = rewind || !a.finality_latch ? 0 : a.finality_latch->first;
        if (pick(2) == 0 || height < floor + 3) {
            // The head grows by a few blocks, some slots missed.
            Hash32 parent = eng::head_id(a);
            std::uint64_t slot = a.head_index_slot();
            for (std::uint64_t n = 2 + pick(7); n > 0; --n) {
                slot += 1 + pick(2);
                const BlockEnvelope blk = b.build(parent, slot);
                p.ingest(blk);
                parent = ChainBuilder::id_of(blk);
            }
        } else {
            // A branch from a fork point at or above the floor and at least two blocks below the head.
            const std::uint64_t depth = 2 + pick(std::min<std::uint64_t>(height - floor - 1, 50));
            const auto [fork_slot, fork] = a.canonical[height - depth];
            std::vector<BlockEnvelope> branch;
            Hash32 parent = fork;
            std::uint64_t slot = fork_slot;
            for (std::uint64_t n = 1 + pick(4); n > 0; --n) {
                slot += 1 + pick(3);
                BlockOptions o;
                // The first block unlike any seen so far (a payment of its own when its slots carry no vote).
                if (branch.empty()) {
                    o.repeat_first_vote = 1 + pick(3);
                    for (std::size_t coin = pick(12), tries = 0; tries < 12; ++tries, coin = (coin + 1) % 12) {
                        const tr::OutPoint input = wallet_coin(b.manifest, coin / 4, coin % 4);
                        if (!b.state_of(parent)->utxos.contains_key(input)) continue;
                        o.txs = {b.pay(coin / 4, coin % 4, 1'000 + pick(1'000'000), parent, slot)};
                        break;
                    }
                }
                if (pick(3) == 0) o.voters = {static_cast<std::uint32_t>(pick(4))};
                branch.push_back(b.build(parent, slot, o));
                parent = ChainBuilder::id_of(branch.back());
            }
            held_back = std::max<std::size_t>(held_back, eng::books(a).archive.through);
            // Only a head that fork choice keeps: a forced switch to one it would leave can make
            // the next ingestion swing between two heads whose states start fork choice at different
            // justified checkpoints, each preferring the other, pass after pass. While it would leave
            // the head, the branch grows past the old head's slot with blocks whose votes name it.
            const std::uint64_t old_head_slot = a.head_index_slot();
            p.reorg(fork, branch);
            for (int more = 0; !kept_by_fork_choice(a) && more < 64; ++more) {
                slot = std::max(slot, old_head_slot) + 1 + pick(2);
                branch.push_back(b.build(parent, slot));
                parent = ChainBuilder::id_of(branch.back());
                p.reorg(fork, branch);
            }
            ASSERT_TRUE(kept_by_fork_choice(a)) << at;
            EXPECT_EQ(eng::head_id(a), ChainBuilder::id_of(branch.back())) << at;
            ++reorgs;
            if (rewind && a.finality_latch && height - depth < a.finality_latch->first) ++rewinds;
        }
        p.expect_same(at);
        EXPECT_LE(eng::books(a).archive.kept.size(), eng::MAX_KEPT_STATES) << at;
    }
    EXPECT_GE(reorgs, 5u);
    EXPECT_GT(held_back, 0u);
    // The kept states spared work (the reference replays from genesis every time); after a rewind
    // below them a switch may have to start from genesis too.
    EXPECT_LE(eng::books(a).pipeline_calls, eng::books(*p.r.engine).pipeline_calls);
    if (rewinds == 0) {
        EXPECT_LT(eng::books(a).pipeline_calls, eng::books(*p.r.engine).pipeline_calls);
    }
}

}  // namespace
}  // namespace engine_test
