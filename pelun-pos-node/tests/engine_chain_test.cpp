// The block road over a real chain: 200 slots of blocks from the block builder applied in order,
// out of order and twice over, and replayed from blocks.log by a second engine. Expected roots,
// finality and latch come from the consensus library's states kept by the builder; the log is
// compared with frames laid out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <random>

#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "store_test_util.hpp"

namespace engine_test {
namespace {

using eng::IngestSource;
using eng::IngestVerdict;

// Two hundred slots span epochs 0 to 6 at 32 slots per epoch, since 200 / 32 is 6 with 8 left
// over. That is long enough for the first test's demand of a finalized epoch of at least 3.
constexpr std::uint64_t SLOTS = 200;

// One chain of 200 slots, built once for the whole file.
using Built = BuiltChain<SLOTS>;

// The lines a live engine prints for the chain, from the builder's states.
std::vector<std::string> expected_out(const Built& x) {
    // Each block gives one "applied" line. A JUSTIFIED or FINALIZED line follows it only for the
    // block whose post state raises that epoch.
    std::vector<std::string> lines;
    for (const auto& blk : x.chain) {
        const Hash32 id = ChainBuilder::id_of(blk);
        // The parent's post state is the state before the block. For the block at slot 1 this is
        // the genesis state, which the builder keeps under genesis_id.
        const auto& before = *x.b.state_of(blk.header.parent);
        const auto& after = *x.b.state_of(id);
        lines.push_back(fmt::format("[slot {}] applied {} by v{} — head root {}, justified e{}, finalized e{}",
                                    blk.header.slot, pelun_pos::codec::hex8(id), blk.header.proposer_index,
                                    pelun_pos::codec::hex8(blk.header.state_root), after.finality.justified.epoch,
                                    after.finality.finalized.epoch));
        // The epochs are compared, not the roots, so a block that leaves the justified epoch as it
        // was prints nothing more.
        if (after.finality.justified.epoch > before.finality.justified.epoch) {
            lines.push_back(fmt::format("*** JUSTIFIED epoch {} ({})", after.finality.justified.epoch,
                                        pelun_pos::codec::hex8(after.finality.justified.root)));
        }
        if (after.finality.finalized.epoch > before.finality.finalized.epoch) {
            lines.push_back(fmt::format("*** FINALIZED epoch {} ({})", after.finality.finalized.epoch,
                                        pelun_pos::codec::hex8(after.finality.finalized.root)));
        }
    }
    return lines;
}

// The latch the chain must end with: the finalized root's position, none for genesis.
std::optional<std::pair<std::uint64_t, Hash32>> expected_latch(const Built& x) {
    // The head state's finalized root is searched among the blocks. Block i sits at slot i + 1
    // because the chain starts at slot 1, so the latch position equals the block's slot. A root
    // that matches no block, such as genesis, gives nullopt.
    const Hash32 f = x.head().finality.finalized.root;
    for (std::size_t i = 0; i < x.chain.size(); ++i) {
        if (ChainBuilder::id_of(x.chain[i]) == f) return std::make_pair(std::uint64_t(i + 1), f);
    }
    return std::nullopt;
}

void expect_chain_state(EngineHarness& h, const Built& x) {
    const auto& e = *h.engine;
    // The canonical list holds genesis at position 0 and then one entry per block, hence the extra
    // one.
    ASSERT_EQ(e.canonical.size(), x.chain.size() + 1);
    for (std::size_t i = 0; i < x.chain.size(); ++i) {
        EXPECT_EQ(e.canonical[i + 1].second, ChainBuilder::id_of(x.chain[i])) << i;
    }
    // The engine's root must agree with the root the proposer put in the header and with the
    // builder's own head state.
    EXPECT_EQ(e.state.current->compute_root(), x.chain.back().header.state_root);
    EXPECT_EQ(e.state.current->compute_root(), x.head().compute_root());
    // The state published through the shared pointer must be the same object as the engine's
    // current state.
    EXPECT_EQ(e.state.shared->load(), e.state.current);
    // Every slot from 1 to 200 carries a block, so the head slot is the last slot.
    EXPECT_EQ(e.head_slot->load(), SLOTS);
    EXPECT_EQ(e.finality_latch, expected_latch(x));
    EXPECT_TRUE(e.orphans.empty());
}

TEST(EngineChain, TwoHundredSlotsInOrderGiveTheBuildersChainLinesLatchAndLog) {
    Built& x = Built::get();
    // Without finality the latch and FINALIZED checks below would pass trivially, so the chain is
    // required to finalize first.
    ASSERT_GE(x.head().finality.finalized.epoch, 3u) << "the chain must finalize for this test to mean anything";
    EngineHarness h(false, std::nullopt, x.b.manifest);
    h.engine->live = true;
    h.at_wall_slot(SLOTS);
    // The metric counters belong to the process, so a baseline is taken and only the difference
    // made by this test is checked.
    const std::uint64_t applied0 = pelun_pos::metrics::NODE.blocks_applied_total.load();
    for (const auto& blk : x.chain) {
        ASSERT_EQ(eng::ingest_from_judged(*h.engine, blk, IngestSource::Network), IngestVerdict::Accepted)
            << blk.header.slot;
    }
    expect_chain_state(h, x);
    EXPECT_EQ(h.out, expected_out(x));
    EXPECT_TRUE(h.err.empty()) << h.err.front();
    EXPECT_EQ(pelun_pos::metrics::NODE.blocks_applied_total.load() - applied0, SLOTS);
    // The finality time is the wall time of slot 200 in whole seconds, which is genesis plus 200
    // slot lengths.
    EXPECT_EQ(pelun_pos::metrics::NODE.last_finality_advance_unix.load(), (GENESIS_MS + SLOTS * SLOT_MS) / 1000);
    EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), log_of(x.chain));
    // The index file is compared with one derived by hand from the same log bytes.
    EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.idx"), testutil::hand_index(log_of(x.chain)));
}

TEST(EngineChain, OutOfOrderAndTwiceOverEndsWithTheSameChain) {
    Built& x = Built::get();
    // A fresh seed each run, put into the trace, so that a failing order can be reproduced.
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int twice = 0; twice < 2; ++twice) {
        SCOPED_TRACE(twice ? "each delivered twice" : "each once");
        std::vector<BlockEnvelope> order = x.chain;
        // In the second pass each block appears twice before the shuffle, so copies may come
        // before or after the first delivery.
        if (twice) order.insert(order.end(), x.chain.begin(), x.chain.end());
        std::shuffle(order.begin(), order.end(), rng);
        EngineHarness h(false, std::nullopt, x.b.manifest);
        h.engine->live = true;
        h.at_wall_slot(SLOTS);
        std::set<Hash32> seen;
        for (const auto& blk : order) {
            const Hash32 id = ChainBuilder::id_of(blk);
            const std::size_t err_before = h.err.size();
            const IngestVerdict v = eng::ingest_from_judged(*h.engine, blk, IngestSource::Network);
            // insert returns false for an id already delivered. Only a first delivery may be
            // accepted or held, and a first delivery may come before its parent, so the only
            // verdict excluded is Rejected.
            if (!seen.insert(id).second) {
                // A block already judged: ignored, silently.
                EXPECT_EQ(v, IngestVerdict::Ignored);
                EXPECT_EQ(h.err.size(), err_before);
            } else {
                EXPECT_NE(v, IngestVerdict::Rejected);
            }
        }
        expect_chain_state(h, x);
        // However the blocks arrived, the log holds them in chain order.
        EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), log_of(x.chain));
    }
}

TEST(EngineChain, ReplayOfTheLogReachesTheSameRootQuietly) {
    Built& x = Built::get();
    EngineHarness live(false, std::nullopt, x.b.manifest);
    live.engine->live = true;
    live.at_wall_slot(SLOTS);
    // Verdicts are not checked here, because the first test covers them; only the resulting log
    // matters.
    for (const auto& blk : x.chain) eng::ingest_from_judged(*live.engine, blk, IngestSource::Network);
    const Bytes log = testutil::read_bytes(live.dir.path + "/blocks.log");
    ASSERT_EQ(log, log_of(x.chain));

    EngineHarness h(false, std::nullopt, x.b.manifest);
    // The live engine's log is written into the second harness's directory before that engine
    // reads it.
    testutil::write_bytes(h.dir.path + "/blocks.log", log);
    auto replay = h.engine->store.read_all();
    ASSERT_TRUE(replay);
    // The replay engine's store was opened on an empty log; its own copy now holds the frames.
    const std::uint64_t applied0 = pelun_pos::metrics::NODE.blocks_applied_total.load();
    h.at_wall_slot(SLOTS);
    // Blocks come from the replay, so they are moved into ingest with the Replay source.
    for (auto& blk : *replay) {
        EXPECT_EQ(eng::ingest_from_judged(*h.engine, std::move(blk), IngestSource::Replay), IngestVerdict::Accepted);
    }
    expect_chain_state(h, x);
    EXPECT_EQ(pelun_pos::metrics::NODE.blocks_applied_total.load() - applied0, SLOTS);
    // This engine was never made live and takes the blocks as a replay, so it prints no lines.
    EXPECT_TRUE(h.out.empty()) << h.out.front();
    EXPECT_TRUE(h.err.empty()) << h.err.front();
    EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), log);  // nothing appended
}

}  // namespace
}  // namespace engine_test
