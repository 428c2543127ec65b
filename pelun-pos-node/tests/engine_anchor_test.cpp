// The weak-subjectivity anchor against the finalized chain, and the block-log rewrite of a switch:
// what it writes, and a kill at each of its steps followed by a start-up on what is left (through
// the fault-injecting file layer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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

TEST(EngineRewrite, OnlyTheBranchIsWrittenAfterTheForkPointsFrame) {
    Faulty s;
    s.reorg();
    std::vector<BlockEnvelope> kept(s.f.c.begin(), s.f.c.begin() + 9);
    const std::string dir = testutil::base_name(s.h.dir.path);
    const std::size_t keep = log_of(kept).size();
    const std::size_t frame = log_frame(s.side).size();
    // Index cut to the nine kept frames; the record (60 fixed bytes, the frame, a digest) made
    // durable; the log cut and the branch appended; its index record; the record removed.
    EXPECT_EQ(testutil::filter_ops(s.env.ops, {"write", "fdatasync", "fsync", "truncate", "close", "rename", "unlink"}),
              (std::vector<std::string>{
                  "truncate blocks.idx " + std::to_string(8 + 20 * 9), "fdatasync blocks.idx",
                  "write blocks.rewrite.tmp " + std::to_string(60 + frame + 32), "fsync blocks.rewrite.tmp",
                  "close blocks.rewrite.tmp", "rename blocks.rewrite.tmp blocks.rewrite", "fsync-dir " + dir,
                  "truncate blocks.log " + std::to_string(keep), "write blocks.log " + std::to_string(frame),
                  "fdatasync blocks.log", "write blocks.idx 20", "fdatasync blocks.idx", "unlink blocks.rewrite",
                  "fsync-dir " + dir}));
    std::vector<BlockEnvelope> chain = kept;
    chain.push_back(s.side);
    const Bytes log = testutil::read_bytes(s.h.dir.path + "/blocks.log");
    EXPECT_EQ(log, log_of(chain));
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.idx"), testutil::hand_index(log));
    EXPECT_FALSE(testutil::exists(s.h.dir.path + "/blocks.rewrite"));
    EXPECT_FALSE(testutil::exists(s.h.dir.path + "/blocks.rewrite.tmp"));
    // The store appends after the new log's end.
    const BlockEnvelope next = s.f.b.build(ChainBuilder::id_of(s.side), 12);
    ASSERT_TRUE(s.e.store.append(next));
    chain.push_back(next);
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log_of(chain));
}

// The head after a node's start-up on a copy of `dir`: the store opened (carrying out an
// interrupted rewrite) and the log replayed through the block road; the log and index it leaves.
struct Restarted {
    Hash32 head;
    Bytes log, idx;
    bool record_left = false;
};
Restarted restart_on(const std::string& dir) {
    Final& f = Final::get();
    EngineHarness h(false, std::nullopt, f.b.manifest, nullptr, [&](const std::string& fresh) {
        for (const auto& file : std::filesystem::directory_iterator(dir)) {
            const std::string name = file.path().filename().string();
            if (name != "LOCK") std::filesystem::copy(file.path(), fresh + "/" + name);
        }
    });
    Restarted r;
    r.log = testutil::read_bytes(h.dir.path + "/blocks.log");
    r.idx = testutil::read_bytes(h.dir.path + "/blocks.idx");
    r.record_left = testutil::exists(h.dir.path + "/blocks.rewrite");
    h.at_wall_slot(100);
    for (const auto& frame : testutil::hand_scan(r.log)) {
        eng::ingest_from_judged(*h.engine, pelun_pos::codec::decode_envelope(frame.enc).value(), IngestSource::Replay);
    }
    r.head = eng::head_id(*h.engine);
    return r;
}

TEST(EngineRewrite, AKillAtAnyStepStartsUpOnTheOldChainOrTheNewNeverAMix) {
    Final& f = Final::get();
    const std::vector<BlockEnvelope> old_chain(f.c.begin(), f.c.begin() + 10);
    const Bytes old_log = log_of(old_chain);
    const Hash32 old_tip = ChainBuilder::id_of(old_chain.back());

    // The switch runs until one file operation fails (the process stops there: the engine exits),
    // or to its end; then the power goes, and a node starts on what is left.
    std::vector<std::string> outcomes;
    auto judge = [&](Faulty& s, const std::string& what) {
        bool stopped = false;
        try {
            s.reorg();
        } catch (const std::runtime_error& x) {
            stopped = true;
            EXPECT_TRUE(std::string(x.what()).starts_with("FATAL: block log rewrite failed: "))
                << what << ": " << x.what();
        }
        s.env.crash();
        std::vector<BlockEnvelope> new_chain(f.c.begin(), f.c.begin() + 9);
        new_chain.push_back(s.side);
        const Restarted r = restart_on(s.h.dir.path);
        EXPECT_FALSE(r.record_left) << what;
        EXPECT_EQ(r.idx, testutil::hand_index(r.log)) << what;
        const bool old = r.log == old_log;
        if (old) {
            EXPECT_TRUE(stopped) << what << ": a switch that ran to its end left the old log";
            EXPECT_EQ(r.head, old_tip) << what;
        } else {
            EXPECT_EQ(r.log, log_of(new_chain)) << what << ": the log is neither chain";
            EXPECT_EQ(r.head, ChainBuilder::id_of(s.side)) << what;
        }
        // (A failed read of the advisory index only sends the lookup to a scan of the log.)
        if (stopped) outcomes.push_back(old ? "old" : "new");
    };
    std::vector<std::string> ops;
    {
        Faulty s;
        s.reorg();
        ops = s.env.ops;
    }
    ASSERT_GE(ops.size(), 14u);
    for (std::size_t k = 1; k <= ops.size(); ++k) {
        Faulty s;
        s.env.fail("", EIO, static_cast<int>(k));
        judge(s, "stop at " + ops[k - 1]);
    }
    // The old chain until the record is durable, the new one from there on.
    EXPECT_EQ(outcomes.front(), "old");
    EXPECT_EQ(outcomes.back(), "new");
    EXPECT_TRUE(std::is_partitioned(outcomes.begin(), outcomes.end(), [](const auto& o) { return o == "old"; }));
    // A write that stops part way: the record, the log, the index.
    std::size_t writes = 0;
    for (const auto& op : ops) {
        if (!op.starts_with("write ")) continue;
        ++writes;
        Faulty s;
        s.env.short_write(op.substr(0, op.rfind(' ')), 10);
        judge(s, "short " + op);
    }
    EXPECT_EQ(writes, 3u);

    // With the real fatal exit: the line on standard error and status 1.
    EXPECT_EXIT(
        {
            Faulty s;
            s.e.output = eng::Output::standard();
            s.env.fail("rename blocks.rewrite.tmp", EIO);
            s.reorg();
        },
        testing::ExitedWithCode(1), "FATAL: block log rewrite failed: ");
}

}  // namespace
}  // namespace engine_test
