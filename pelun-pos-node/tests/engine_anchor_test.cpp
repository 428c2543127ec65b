// The weak-subjectivity anchor against the finalized chain, and a block-log rewrite that fails at
// each of its steps (through the fault-injecting file layer).
#include <gtest/gtest.h>

#include <cerrno>
#include <fmt/format.h>

#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/reorg.hpp"
#include "store_test_util.hpp"

namespace engine_test {
namespace {

using eng::IngestSource;
using pelun_pos::codec::hex32;

// 100 slots: the chain finalizes an epoch of at least 1.
struct Final {
    ChainBuilder b;
    std::vector<BlockEnvelope> c;
    Final() { c = b.chain(b.genesis_id, 1, 100); }
    static Final& get() {
        static Final f;
        return f;
    }
    // The last block below the anchor epoch's first slot (genesis when none).
    Hash32 checkpoint(std::uint64_t epoch) const {
        Hash32 id = b.genesis_id;
        for (const auto& blk : c) {
            if (blk.header.slot < epoch * 32) id = ChainBuilder::id_of(blk);
        }
        return id;
    }
};

struct Finalized {
    Final& f = Final::get();
    EngineHarness h{false, std::nullopt, f.b.manifest};
    eng::Engine& e = *h.engine;
    std::uint64_t fin = 0;
    Finalized() {
        e.live = true;
        h.at_wall_slot(100);
        for (const auto& blk : f.c) eng::ingest_from_judged(e, blk, IngestSource::Network);
        fin = e.state.current->finality.finalized.epoch;
        h.out.clear();
        h.err.clear();
    }
};

std::string conflict(std::uint64_t a, const Hash32& mine, const Hash32& anchor) {
    return fmt::format("WS_CONFLICT at epoch {}: this node finalized {} where its weak-subjectivity anchor says {}.", a,
                       hex32(mine), hex32(anchor));
}
const std::string OWN_FINALITY =
    "Own finality stands: NOT reorganizing (a checkpoint can never override a running node's finality). Alert the "
    "operator and compare the published digest across independent channels.";
const std::string NO_OWN_FINALITY =
    "FATAL: this node synced with no finality of its own — the anchor was its only defense against a forged history, "
    "and the chain it followed contradicts it. Stopping rather than serving a history nothing vouches for. Re-check "
    "the checkpoint digest across independent publication channels before restarting.";

TEST(EngineAnchor, SilentBelowTheAnchorEpochAndOnAMatch) {
    Finalized s;
    ASSERT_GE(s.fin, 1u);
    s.e.ws_anchor = std::make_pair(s.fin + 1, h32(0x99));  // not reached yet
    eng::enforce_ws_anchor(s.e);
    s.e.ws_anchor = std::make_pair(s.fin, s.f.checkpoint(s.fin));
    eng::enforce_ws_anchor(s.e);
    s.e.ws_anchor = std::make_pair(std::uint64_t{0}, s.f.b.genesis_id);
    eng::enforce_ws_anchor(s.e);
    EXPECT_TRUE(s.h.err.empty()) << s.h.err.front();
    EXPECT_FALSE(s.e.ws_conflict_reported);
}

TEST(EngineAnchor, AContradictionIsReportedOnceAndOwnFinalityStands) {
    Finalized s;
    s.e.ws_anchor = std::make_pair(s.fin, h32(0x99));
    eng::enforce_ws_anchor(s.e);
    eng::enforce_ws_anchor(s.e);
    EXPECT_EQ(s.h.err, (std::vector<std::string>{conflict(s.fin, s.f.checkpoint(s.fin), h32(0x99)), OWN_FINALITY}));
}

TEST(EngineAnchor, TheRoadChecksTheAnchorWhenFinalityMoves) {
    Final& f = Final::get();
    EngineHarness h(false, std::nullopt, f.b.manifest);
    auto& e = *h.engine;
    e.live = true;
    h.at_wall_slot(100);
    e.ws_anchor = std::make_pair(std::uint64_t{1}, h32(0x98));
    for (const auto& blk : f.c) eng::ingest_from_judged(e, blk, IngestSource::Network);
    EXPECT_EQ(h.err, (std::vector<std::string>{conflict(1, f.checkpoint(1), h32(0x98)), OWN_FINALITY}));
}

TEST(EngineAnchor, WithoutOwnFinalityAContradictionIsFatal) {
    {
        Finalized s;
        s.e.started_without_own_finality = true;
        s.e.ws_anchor = std::make_pair(s.fin, h32(0x99));
        try {
            eng::enforce_ws_anchor(s.e);
            ADD_FAILURE() << "no fatal exit";
        } catch (const std::runtime_error& x) {
            EXPECT_EQ(std::string(x.what()), NO_OWN_FINALITY);
        }
        EXPECT_EQ(s.h.err, std::vector<std::string>{conflict(s.fin, s.f.checkpoint(s.fin), h32(0x99))});
    }
    // With the real fatal exit: the line on standard error and status 1.
    EXPECT_EXIT(
        {
            Finalized s;
            s.e.started_without_own_finality = true;
            s.e.ws_anchor = std::make_pair(s.fin, h32(0x99));
            s.e.output = eng::Output::standard();
            eng::enforce_ws_anchor(s.e);
        },
        testing::ExitedWithCode(1), "FATAL: this node synced with no finality of its own");
}

// An engine over the fault-injecting env holding ten blocks, and a block beside the tenth.
struct Faulty {
    Final& f = Final::get();
    testutil::FaultEnv env;
    EngineHarness h{false, std::nullopt, f.b.manifest, &env};
    eng::Engine& e = *h.engine;
    BlockEnvelope side;
    Faulty() {
        e.live = true;
        h.at_wall_slot(100);
        for (std::size_t i = 0; i < 10; ++i) eng::ingest_from_judged(e, f.c[i], IngestSource::Network);
        const Hash32 parent = ChainBuilder::id_of(f.c[8]);
        side = f.b.build(parent, 11, carrying({f.b.pay(1, 3, 1'000'000, parent, 11)}));
        eng::known_insert(e, ChainBuilder::id_of(side), side);
        env.ops.clear();
    }
    void reorg() { eng::do_reorg(e, ChainBuilder::id_of(f.c[8]), {side}); }
};

TEST(EngineRewrite, TheLogIsRewrittenThroughATemporaryFileInOrder) {
    Faulty s;
    s.reorg();
    EXPECT_EQ(testutil::filter_ops(s.env.ops, {"open", "fdatasync", "close", "rename", "fsync-dir", "truncate"}),
              (std::vector<std::string>{"open blocks.log.tmp", "fdatasync blocks.log.tmp", "close blocks.log.tmp",
                                        "rename blocks.log.tmp blocks.log", "fsync-dir " + testutil::base_name(s.h.dir.path),
                                        "open blocks.log", "truncate blocks.idx 0", "truncate blocks.idx 0", "open blocks.log",
                                        "fdatasync blocks.idx"}));
    std::vector<BlockEnvelope> chain(s.f.c.begin(), s.f.c.begin() + 9);
    chain.push_back(s.side);
    const Bytes log = testutil::read_bytes(s.h.dir.path + "/blocks.log");
    EXPECT_EQ(log, log_of(chain));
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.idx"), testutil::hand_index(log));
    // The store appends after the new log's end.
    const BlockEnvelope next = s.f.b.build(ChainBuilder::id_of(s.side), 12);
    ASSERT_TRUE(s.e.store.append(next));
    chain.push_back(next);
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log_of(chain));
}

TEST(EngineRewrite, AFailureAtAnyStepIsFatal) {
    struct Step {
        std::string op;
        int nth;
    };
    for (const Step& step : std::vector<Step>{{"open blocks.log.tmp", 1},
                                              {"write blocks.log.tmp", 1},
                                              {"fdatasync blocks.log.tmp", 1},
                                              {"close blocks.log.tmp", 1},
                                              {"rename blocks.log.tmp", 1},
                                              {"fsync-dir", 1},
                                              {"open blocks.log", 2},
                                              {"truncate blocks.idx", 1}}) {
        SCOPED_TRACE(step.op);
        Faulty s;
        s.env.fail(step.op, EIO, step.nth);
        try {
            s.reorg();
            ADD_FAILURE() << "no fatal exit";
        } catch (const std::runtime_error& x) {
            EXPECT_TRUE(std::string(x.what()).starts_with("FATAL: block log rewrite failed: ")) << x.what();
        }
    }
    EXPECT_EXIT(
        {
            Faulty s;
            s.e.output = eng::Output::standard();
            s.env.fail("rename blocks.log.tmp", EIO);
            s.reorg();
        },
        testing::ExitedWithCode(1), "FATAL: block log rewrite failed: ");
}

}  // namespace
}  // namespace engine_test
