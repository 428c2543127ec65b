// Block ingestion: the judging steps as one table, the proposer schedule where the parent's state is
// at hand, the orphan pool (its cap, duplicates, re-queues after a parent or a deposit), the byte
// cap of the side blocks, pruning below finality, and the votes around an accepted block.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>

#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/archive.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/views.hpp"
#include "pelun-pos-node/src/net/frames.hpp"

namespace engine_test {
namespace {

using eng::IngestSource;
using eng::IngestVerdict;
using pelun_pos::codec::hex8;

// A chain of 100 slots (it finalizes) and a few blocks on genesis beside it.
struct Data {
    ChainBuilder b;
    std::vector<BlockEnvelope> c;
    BlockEnvelope at9, at70;
    Data() {
        c = b.chain(b.genesis_id, 1, 100);
        at9 = b.build(b.genesis_id, 9);
        at70 = b.build(b.genesis_id, 70);
    }
    static Data& get() {
        static Data d;
        return d;
    }
};

// A changed header signed again by its proposer.
BlockEnvelope changed(BlockEnvelope env, const std::function<void(BlockEnvelope&)>& change) {
    change(env);
    ChainBuilder::resign(env);
    return env;
}

struct Row {
    std::string name;
    BlockEnvelope env;
    IngestSource source = IngestSource::Network;
    std::uint64_t wall = 200;
    bool live = true;
    IngestVerdict verdict = IngestVerdict::Accepted;
    std::vector<std::string> err = {};  // {} placeholders: the block id's hex8
    bool parked = false;
    std::uint64_t future_ignored = 0;
    std::uint64_t signature_rejections = 0;
    bool genesis_plus_v4 = false;  // the head registry also holds validator 4
};

TEST(EngineIngest, JudgingTable) {
    Data& d = Data::get();
    const Keys& k = Keys::get();
    const auto undecodable = tr::PosTransaction::from_canonical_bytes(Bytes{0xFF});
    ASSERT_FALSE(undecodable);

    std::vector<Row> rows;
    rows.push_back({.name = "attestation root mismatch",
                    .env = changed(d.c[0], [](BlockEnvelope& e) { e.header.attestation_root[0] ^= 1; }),
                    .verdict = IngestVerdict::Rejected,
                    .err = {"reject {}: body/attestation commitment mismatch"}});
    rows.push_back({.name = "body root mismatch",
                    .env = [&] {
                        BlockEnvelope e = d.c[0];
                        e.body.transactions.push_back(Bytes{1, 2, 3});
                        return e;
                    }(),
                    .verdict = IngestVerdict::Rejected,
                    .err = {"reject {}: body/attestation commitment mismatch"}});
    rows.push_back({.name = "undecodable transaction",
                    .env = changed(d.c[0],
                                   [](BlockEnvelope& e) {
                                       e.body.transactions = {Bytes{0xFF}};
                                       e.header.body_root = pc::derive::body_root(e.body.transactions);
                                   }),
                    .verdict = IngestVerdict::Rejected,
                    .err = {"reject {}: undecodable transaction in block body: " + undecodable.error().to_string()}});
    rows.push_back({.name = "slot 0",
                    .env = changed(d.c[0], [](BlockEnvelope& e) { e.header.slot = 0; }),
                    .verdict = IngestVerdict::Rejected});
    rows.push_back({.name = "wall + 64 before live", .env = d.at70, .wall = 6, .live = false});
    rows.push_back({.name = "wall + 64 once live",
                    .env = d.at70,
                    .wall = 6,
                    .verdict = IngestVerdict::Ignored,
                    .err = {"reject {}: slot 70 is more than 8 ahead of wall slot 6"},
                    .future_ignored = 1});
    rows.push_back({.name = "wall + 65",
                    .env = d.at70,
                    .wall = 5,
                    .live = false,
                    .verdict = IngestVerdict::Rejected,
                    .err = {"reject {}: slot 70 is past this node's horizon 69 (wall 5 + 64)"}});
    rows.push_back({.name = "live wall + 8", .env = d.at9, .wall = 1});
    rows.push_back({.name = "live wall + 9",
                    .env = d.at9,
                    .wall = 0,
                    .verdict = IngestVerdict::Ignored,
                    .err = {"reject {}: slot 9 is more than 8 ahead of wall slot 0"},
                    .future_ignored = 1});
    rows.push_back({.name = "replayed at wall + 65", .env = d.at70, .source = IngestSource::Replay, .wall = 5});
    rows.push_back({.name = "own at wall + 65", .env = d.at70, .source = IngestSource::Own, .wall = 5});
    rows.push_back({.name = "unknown proposer",
                    .env = [&] {
                        BlockEnvelope e = d.c[0];
                        e.header.proposer_index = 7;  // no key: the signature is never looked at
                        return e;
                    }(),
                    .verdict = IngestVerdict::Ignored,
                    .parked = true});
    rows.push_back({.name = "bad signature from 3 of 4 genesis validators",
                    .env = [&] {
                        BlockEnvelope e = d.c[0];
                        e.header.proposer_index = 3;
                        e.signature = k.sign(2, e.header.proposal_signing_root());
                        return e;
                    }(),
                    .verdict = IngestVerdict::Rejected,
                    .err = {"reject {}: proposer 3 signature does not verify"},
                    .signature_rejections = 1});
    rows.push_back({.name = "bad signature from 4",
                    .env = [&] {
                        BlockEnvelope e = d.c[0];
                        e.header.proposer_index = 4;
                        e.signature = k.sign(2, e.header.proposal_signing_root());
                        return e;
                    }(),
                    .verdict = IngestVerdict::Ignored,
                    .parked = true,
                    .genesis_plus_v4 = true});
    rows.push_back({.name = "unknown parent", .env = d.c[1], .verdict = IngestVerdict::Ignored, .parked = true});

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EngineHarness h(false, std::nullopt, d.b.manifest);
        auto& e = *h.engine;
        e.live = r.live;
        h.at_wall_slot(r.wall);
        if (r.genesis_plus_v4) {
            tr::CommittedState s = h.genesis_state.clone();
            pc::interfaces::ValidatorRecord v4 = s.validators->at(3);
            v4.index = 4;
            v4.pubkey = k.wallet(0);
            s.validators.mut()[4] = v4;
            h.set_head(std::move(s));
        }
        const Hash32 id = ChainBuilder::id_of(r.env);
        EXPECT_EQ(eng::ingest_from_judged(e, r.env, r.source), r.verdict);
        std::vector<std::string> want;
        for (const auto& line : r.err) want.push_back(fmt::format(fmt::runtime(line), hex8(id)));
        EXPECT_EQ(h.err, want);
        EXPECT_EQ(e.orphans.size(), r.parked ? 1u : 0u);
        EXPECT_EQ(e.sync_wanted, r.parked);
        EXPECT_EQ(e.future_blocks_ignored.value, r.future_ignored);
        EXPECT_EQ(e.signature_rejections.value, r.signature_rejections);
        EXPECT_EQ(e.blocks.contains(id), r.verdict == IngestVerdict::Accepted);
        if (r.verdict == IngestVerdict::Accepted) {
            EXPECT_EQ(eng::head_id(e), id);
        }
        // Offered again: ignored, silently, whatever it is.
        const std::size_t lines = h.err.size();
        if (r.verdict == IngestVerdict::Accepted || r.parked) {
            const IngestVerdict again = eng::ingest_from_judged(e, r.env, r.source);
            EXPECT_EQ(again, IngestVerdict::Ignored);
            EXPECT_EQ(h.err.size(), lines);
        }
    }
}

// The block `right` signed instead by the validator after its scheduled proposer.
BlockEnvelope by_another(const BlockEnvelope& right) {
    return changed(right, [](BlockEnvelope& e) { e.header.proposer_index = (e.header.proposer_index + 1) % 4; });
}

// A network block whose proposer is not the scheduled one is refused where the state the pipeline
// would judge it on is at hand (the head, a recent state, the head rolled in the cache), and
// judged as before elsewhere. The schedule comes from the builder, which draws it as a proposer does.
TEST(EngineIngest, TheProposerScheduleWhereTheParentsStateIsAtHand) {
    Data& d = Data::get();
    struct ScheduleRow {
        std::string name;
        std::size_t canonical;  // blocks of the chain ingested first
        std::size_t parent;     // index in the chain of the block's parent (chain size: genesis)
        std::uint64_t slot;
        bool rolled;  // the head rolled to the block's epoch beforehand
        bool refused;
    };
    const std::size_t G = d.c.size();
    const std::vector<ScheduleRow> rows = {
        {"on the head, same epoch", 10, 9, 12, false, true},
        {"on the head's parent (a recent state), same epoch", 10, 8, 12, false, true},
        {"on the genesis head", 0, G, 5, false, true},
        {"on an older block: no state at hand", 10, 5, 12, false, false},
        {"on the head, a later epoch, nothing rolled", 30, 29, 40, false, false},
        {"on the head, a later epoch, rolled to it", 30, 29, 40, true, true},
        {"on the head's parent, a later epoch, the head rolled", 30, 28, 40, true, false},
    };
    for (const ScheduleRow& r : rows) {
        SCOPED_TRACE(r.name);
        EngineHarness h(false, std::nullopt, d.b.manifest);
        auto& e = *h.engine;
        e.live = true;
        h.at_wall_slot(r.slot);
        for (std::size_t i = 0; i < r.canonical; ++i) {
            ASSERT_EQ(eng::ingest_from_judged(e, d.c[i], IngestSource::Network), IngestVerdict::Accepted);
        }
        if (r.rolled) eng::rolled_to(e, r.slot / 32);
        const Hash32 parent = r.parent == G ? d.b.genesis_id : ChainBuilder::id_of(d.c[r.parent]);
        const BlockEnvelope right = d.b.build(parent, r.slot, no_votes());
        const BlockEnvelope wrong = by_another(right);
        const Hash32 wrong_id = ChainBuilder::id_of(wrong);
        h.err.clear();
        const IngestVerdict v = eng::ingest_from_judged(e, wrong, IngestSource::Network);
        if (r.refused) {
            EXPECT_EQ(v, IngestVerdict::Rejected);
            EXPECT_EQ(h.err, (std::vector<std::string>{fmt::format(
                                 "reject {}: proposer {} is not the scheduled proposer of slot {}", hex8(wrong_id),
                                 wrong.header.proposer_index, r.slot)}));
            EXPECT_FALSE(e.blocks.contains(wrong_id));
            EXPECT_TRUE(e.orphans.empty());
        } else {
            EXPECT_EQ(v, IngestVerdict::Accepted);
        }
        // The scheduled proposer's block always passes.
        EXPECT_EQ(eng::ingest_from_judged(e, right, IngestSource::Network), IngestVerdict::Accepted);
        EXPECT_TRUE(e.blocks.contains(ChainBuilder::id_of(right)) || e.canonical_ids.contains(ChainBuilder::id_of(right)));
    }
}

// Blocks this node proposed or replays are not judged against the schedule here (the pipeline
// still is): a replayed block of the wrong proposer is accepted by ingestion and refused by the
// pipeline.
TEST(EngineIngest, OnlyNetworkBlocksMeetTheScheduleAtIngestion) {
    Data& d = Data::get();
    for (IngestSource source : {IngestSource::Own, IngestSource::Replay}) {
        EngineHarness h(false, std::nullopt, d.b.manifest);
        auto& e = *h.engine;
        h.at_wall_slot(5);
        const BlockEnvelope wrong = by_another(d.b.build(d.b.genesis_id, 5, no_votes()));
        EXPECT_EQ(eng::ingest_from_judged(e, wrong, source), IngestVerdict::Accepted);
        EXPECT_EQ(eng::head_id(e), d.b.genesis_id);
        EXPECT_FALSE(e.blocks.contains(ChainBuilder::id_of(wrong)));
    }
}

// The known blocks off the canonical chain are capped in bytes: the lowest slots go first, each
// with the blocks built on it; the canonical blocks are not counted and stay.
TEST(EngineIngest, SideBlocksAreCappedInBytesLowestSlotFirst) {
    Data& d = Data::get();
    EngineHarness h(false, std::nullopt, d.b.manifest);
    auto& e = *h.engine;
    e.live = true;
    h.at_wall_slot(60);
    for (std::size_t i = 0; i < 40; ++i) eng::ingest_from_judged(e, d.c[i], IngestSource::Network);
    const Hash32 head = eng::head_id(e);
    ASSERT_EQ(head, ChainBuilder::id_of(d.c[39]));
    EXPECT_EQ(eng::books(e).side.bytes, 0u);

    // Side blocks on genesis at slots 2-7, and one at slot 9 on the one at slot 2.
    std::vector<BlockEnvelope> side;
    for (std::uint64_t s = 2; s <= 7; ++s) side.push_back(d.b.build(d.b.genesis_id, s, no_votes()));
    const BlockEnvelope child = d.b.build(ChainBuilder::id_of(side[0]), 9, no_votes());
    auto size = [](const BlockEnvelope& b) { return pelun_pos::codec::envelope_len(b); };
    eng::books(e).side.byte_cap = size(side[3]) + size(side[4]) + size(side[5]);

    std::vector<const BlockEnvelope*> order{&side[0], &child};
    for (std::size_t i = 1; i < side.size(); ++i) order.push_back(&side[i]);
    for (const BlockEnvelope* b : order) {
        ASSERT_EQ(eng::ingest_from_judged(e, *b, IngestSource::Network), IngestVerdict::Accepted);
        EXPECT_LE(eng::books(e).side.bytes, eng::books(e).side.byte_cap);
    }
    for (std::size_t i = 0; i < side.size(); ++i) {
        EXPECT_EQ(e.blocks.contains(ChainBuilder::id_of(side[i])), i >= 3) << "slot " << side[i].header.slot;
    }
    EXPECT_FALSE(e.blocks.contains(ChainBuilder::id_of(child)));
    EXPECT_EQ(e.side_blocks_dropped.value, 4u);
    EXPECT_EQ(eng::books(e).side.bytes, eng::books(e).side.byte_cap);
    EXPECT_EQ(eng::head_id(e), head);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(e.blocks.contains(ChainBuilder::id_of(d.c[i])));
}

BlockEnvelope synthetic(std::uint64_t n) {
    BlockEnvelope b;
    b.header.slot = 500 + n;
    b.header.parent = h32(0x42);
    return b;
}

TEST(EngineIngest, TheOrphanPoolKeeps256AndNoDuplicates) {
    Data& d = Data::get();
    EngineHarness h(false, std::nullopt, d.b.manifest);
    auto& e = *h.engine;
    for (std::uint64_t i = 0; i < 256; ++i) eng::park_orphan(e, ChainBuilder::id_of(synthetic(i)), synthetic(i));
    ASSERT_EQ(e.orphans.size(), 256u);
    EXPECT_EQ(e.orphans_dropped.value, 0u);
    eng::park_orphan(e, ChainBuilder::id_of(synthetic(256)), synthetic(256));
    ASSERT_EQ(e.orphans.size(), 256u);
    EXPECT_EQ(e.orphans_dropped.value, 1u);
    EXPECT_EQ(e.orphans.front().first, ChainBuilder::id_of(synthetic(1)));
    EXPECT_EQ(e.orphans.back().first, ChainBuilder::id_of(synthetic(256)));

    // The same orphan again: one entry, and sync is not wanted again.
    e.sync_wanted = false;
    eng::park_orphan(e, ChainBuilder::id_of(synthetic(100)), synthetic(100));
    EXPECT_EQ(e.orphans.size(), 256u);
    EXPECT_FALSE(e.sync_wanted);
    EXPECT_EQ(e.orphans_dropped.value, 1u);
}

TEST(EngineIngest, TheOrphanPoolIsCappedInBytes) {
    Data& d = Data::get();
    EngineHarness h(false, std::nullopt, d.b.manifest);
    auto& e = *h.engine;
    auto big = [](std::uint64_t n) {
        BlockEnvelope b = synthetic(n);
        b.body.transactions.push_back(Bytes(2000, 7));
        return b;
    };
    const std::uint64_t each = pelun_pos::codec::envelope_len(big(0));
    eng::books(e).orphan_byte_cap = 3 * each + 10;
    for (std::uint64_t i = 0; i < 5; ++i) eng::park_orphan(e, ChainBuilder::id_of(big(i)), big(i));
    ASSERT_EQ(e.orphans.size(), 3u);
    EXPECT_EQ(e.orphans.front().first, ChainBuilder::id_of(big(2)));
    EXPECT_EQ(e.orphans_dropped.value, 2u);
}

TEST(EngineIngest, AcceptedParentsBringTheirOrphansBackInPoolOrder) {
    Data& d = Data::get();
    EngineHarness h(false, std::nullopt, d.b.manifest);
    auto& e = *h.engine;
    e.live = true;
    h.at_wall_slot(20);
    // Children first, grandchildren before children: every one waits.
    for (std::size_t i : {4u, 2u, 3u, 1u}) {
        EXPECT_EQ(eng::ingest_from_judged(e, d.c[i], IngestSource::Network), IngestVerdict::Ignored);
    }
    ASSERT_EQ(e.orphans.size(), 4u);
    EXPECT_EQ(eng::ingest_from_judged(e, d.c[0], IngestSource::Network), IngestVerdict::Accepted);
    EXPECT_TRUE(e.orphans.empty());
    EXPECT_EQ(e.orphan_requeues.value, 4u);
    EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(d.c[4]));
}

TEST(EngineIngest, ADepositBringsEveryOrphanBackAndTheCallKeepsItsVerdict) {
    Data& d = Data::get();
    EngineHarness h(false, std::nullopt, d.b.manifest);
    auto& e = *h.engine;
    e.live = true;
    // Two orphans waiting on unknown parents; the second lies far ahead of a wall that moves back.
    h.at_wall_slot(100);
    const BlockEnvelope far = changed(d.c[89], [](BlockEnvelope& b) { b.header.parent = h32(0x43); });
    const BlockEnvelope near = d.c[5];
    EXPECT_EQ(eng::ingest_from_judged(e, near, IngestSource::Network), IngestVerdict::Ignored);
    EXPECT_EQ(eng::ingest_from_judged(e, far, IngestSource::Network), IngestVerdict::Ignored);
    ASSERT_EQ(e.orphans.size(), 2u);
    h.at_wall_slot(10);
    // A block on genesis carrying a deposit (the pipeline will refuse it; judging accepts it).
    tr::Deposit dep;
    dep.pubkey = Bytes(100, 1);
    dep.withdrawal_credentials = Bytes(32, 2);
    const BlockEnvelope with_deposit = changed(d.c[0], [&](BlockEnvelope& b) {
        b.body.transactions = {wrap(dep).canonical_bytes()};
        b.header.body_root = pc::derive::body_root(b.body.transactions);
    });
    h.err.clear();
    EXPECT_EQ(eng::ingest_from_judged(e, with_deposit, IngestSource::Network), IngestVerdict::Accepted);
    EXPECT_EQ(e.orphan_requeues.value, 2u);
    // The near one is parked again; the far one is now past the horizon.
    ASSERT_EQ(e.orphans.size(), 1u);
    EXPECT_EQ(e.orphans.front().first, ChainBuilder::id_of(near));
    EXPECT_NE(std::find(h.err.begin(), h.err.end(),
                        fmt::format("reject {}: slot 90 is past this node's horizon 74 (wall 10 + 64)",
                                    hex8(ChainBuilder::id_of(far)))),
              h.err.end());
}

TEST(EngineIngest, FinalityPrunesOffChainBlocksAndOrphansBelowItsEpoch) {
    Data& d = Data::get();
    EngineHarness h(false, std::nullopt, d.b.manifest);
    auto& e = *h.engine;
    e.live = true;
    h.at_wall_slot(150);
    // A block beside the chain (known, later not canonical) and two orphans, one on each side of the cut.
    const auto pay = d.b.pay(2, 2, 1'000'000, d.b.genesis_id, 5);
    const BlockEnvelope side = d.b.build(d.b.genesis_id, 5, carrying({pay}));
    const BlockEnvelope low = changed(d.c[9], [](BlockEnvelope& b) { b.header.parent = h32(0x44); });
    BlockEnvelope high = d.b.build(ChainBuilder::id_of(d.c[99]), 140);
    high = changed(high, [](BlockEnvelope& b) { b.header.parent = h32(0x45); });
    eng::ingest_from_judged(e, side, IngestSource::Network);
    eng::ingest_from_judged(e, low, IngestSource::Network);
    eng::ingest_from_judged(e, high, IngestSource::Network);
    ASSERT_EQ(e.orphans.size(), 2u);
    for (const auto& blk : d.c) eng::ingest_from_judged(e, blk, IngestSource::Network);
    const auto f = e.state.current->finality.finalized.epoch;
    ASSERT_GE(f, 1u);
    EXPECT_FALSE(e.blocks.contains(ChainBuilder::id_of(side)));
    EXPECT_EQ(e.stale_blocks_pruned.value, 1u);
    ASSERT_EQ(e.orphans.size(), 1u);
    EXPECT_EQ(e.orphans.front().first, ChainBuilder::id_of(high));
    EXPECT_EQ(e.orphans_dropped.value, 1u);
    // Canonical blocks stay known: those above the finalized checkpoint in memory, those at or
    // below it only in the block log, from which they read back unchanged.
    const Hash32 checkpoint = e.state.current->finality.finalized.root;
    bool final = true;
    for (const auto& blk : d.c) {
        const Hash32 id = ChainBuilder::id_of(blk);
        EXPECT_EQ(e.blocks.contains(id), !final) << blk.header.slot;
        EXPECT_EQ(eng::find_block(e, id), std::optional<BlockEnvelope>(blk)) << blk.header.slot;
        if (id == checkpoint) final = false;
    }
    EXPECT_FALSE(final);
    EXPECT_EQ(eng::known_count(e), d.c.size());
}

// The vote of the first committee member of a slot from 40 on, naming the block of that slot.
struct HeldVote {
    std::size_t head_index = 0;
    Attestation a;
    explicit HeldVote(Data& d) {
        for (std::uint64_t s = 40; s < 100; ++s) {
            const Hash32 head = ChainBuilder::id_of(d.c[s - 1]);
            const auto r = ChainBuilder::rolled(*d.b.state_of(head), s / 32);
            const auto members = ChainBuilder::committee(r, s);
            if (members.empty()) continue;
            head_index = s - 1;
            a = d.b.vote(members.front(), s, head, r);
            return;
        }
        throw std::runtime_error("no committee member in slots 40-99");
    }
};

TEST(EngineIngest, AHeldVoteIsRecordedWhenItsBlockArrivesAndSentOnlyOnceLive) {
    Data& d = Data::get();
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "replay");
        HeldVote v(d);
        EngineHarness h(false, std::nullopt, d.b.manifest);
        auto& e = *h.engine;
        h.at_wall_slot(v.a.data.slot);
        for (std::size_t i = 0; i < v.head_index; ++i) {
            ASSERT_EQ(eng::ingest_from_judged(e, d.c[i], IngestSource::Replay), IngestVerdict::Accepted);
        }
        e.live = live;
        e.current_slot = v.a.data.slot;
        const Hash32 root = v.a.data.signing_root();
        e.attestations.hold(v.a.data.slot, v.a.data.validator_index, v.a, v.a.data.head_root, root);
        h.frames();
        ASSERT_EQ(eng::ingest_from_judged(e, d.c[v.head_index], IngestSource::Network), IngestVerdict::Accepted);
        EXPECT_TRUE(e.attestations.pending.empty());
        ASSERT_TRUE(e.recorded_votes.contains({v.a.data.validator_index, root}));
        EXPECT_EQ(e.recorded_votes.at({v.a.data.validator_index, root}), v.a);
        Bytes frame{2};
        pelun_pos::codec::encode_attestation(frame, v.a);
        EXPECT_EQ(h.frames(), live ? std::vector<Bytes>{frame} : std::vector<Bytes>{});
    }
}

TEST(EngineIngest, AppliedBlocksTakeTheirVotesAndANewEpochDropsOlderOnes) {
    Data& d = Data::get();
    EngineHarness h(false, std::nullopt, d.b.manifest);
    auto& e = *h.engine;
    h.at_wall_slot(100);
    // The first block of the chain that carries a vote.
    const auto carrier = std::find_if(d.c.begin(), d.c.end(), [](const auto& b) { return !b.body.attestations.empty(); });
    ASSERT_NE(carrier, d.c.end());
    const Attestation carried = carrier->body.attestations.front();
    Attestation old = carried;
    old.data.slot = 3;  // epoch 0
    old.data.validator_index = 2;
    e.recorded_votes.insert_or_assign({carried.data.validator_index, carried.data.signing_root()}, carried);
    e.recorded_votes.insert_or_assign({2, old.data.signing_root()}, old);
    for (auto it = d.c.begin(); it != carrier; ++it) eng::ingest_from_judged(e, *it, IngestSource::Replay);
    EXPECT_EQ(e.recorded_votes.size(), 2u);  // the chain is still in epoch 0
    ASSERT_GE(carrier->header.slot, 32u);
    const std::uint64_t removals = e.included_vote_removals.value;
    eng::ingest_from_judged(e, *carrier, IngestSource::Replay);
    EXPECT_TRUE(e.recorded_votes.empty());
    EXPECT_EQ(e.included_vote_removals.value, removals + 1);  // the epoch drop is not a removal
}

}  // namespace
}  // namespace engine_test
