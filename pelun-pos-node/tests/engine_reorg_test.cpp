// Reorganisation and the finality guards: votes moving to a second branch switch the chain and
// rewrite the log; shallow and deep forks; branches that fail part way; an extension whose second
// block is refused; the inclusion records across a switch and an abandoned one; the latch refusing,
// parking and allowing switches.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/reorg.hpp"
#include "pelun-pos-node/src/engine/rpc_answers.hpp"
#include "pelun-pos-node/src/metrics/metrics.hpp"
#include "store_test_util.hpp"

namespace engine_test {
namespace {

using eng::IngestSource;
using eng::IngestVerdict;
using pelun_pos::codec::hex8;

// Copies the blocks at indexes from up to but not including to; both must lie within v, with from
// no greater than to. For example, slice(f.a, 0, 10) gives A's first ten blocks, slots 41 to 50.
std::vector<BlockEnvelope> slice(const std::vector<BlockEnvelope>& v, std::size_t from, std::size_t to) {
    return std::vector<BlockEnvelope>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// A prefix of 40 slots, then branch A (slots 41-60, no votes, a payment in its third block) and
// branch B (slots 42-130, full votes, another payment in its fifth block).
struct Fork {
    ChainBuilder b;
    // prefix holds slots 1 to 40, a holds 20 blocks at slots 41 to 60, and bb holds 89 blocks at
    // slots 42 to 130. Both branches have their first parent at the prefix's last block.
    std::vector<BlockEnvelope> prefix, a, bb;
    // t1 sits in A's block at slot 43 and t2 in B's block at slot 46. The tests use them to follow
    // inclusion records and the mempool across a switch.
    tr::PosTransaction t1, t2;
    Fork() {
        prefix = b.chain(b.genesis_id, 1, 40);
        const Hash32 f = ChainBuilder::id_of(prefix.back());
        Hash32 at = f;
        // Each block takes the previous one as its parent through at, so a forms one unbroken
        // chain from the fork point.
        for (std::uint64_t s = 41; s <= 60; ++s) {
            BlockOptions o;
            // An empty vote list keeps A free of votes, while B uses the default options. This
            // gives the two branches different finality, which the switch tests depend on.
            o.atts = std::vector<Attestation>{};
            if (s == 43) {
                t1 = b.pay(0, 0, 1'000'000, at, s);
                o.txs = {t1};
            }
            a.push_back(b.build(at, s, o));
            at = ChainBuilder::id_of(a.back());
        }
        // at goes back to the fork point, so B starts from the same parent as A and not from A's
        // tip.
        at = f;
        for (std::uint64_t s = 42; s <= 130; ++s) {
            BlockOptions o;
            if (s == 46) {
                t2 = b.pay(1, 0, 2'000'000, at, s);
                o.txs = {t2};
            }
            bb.push_back(b.build(at, s, o));
            at = ChainBuilder::id_of(bb.back());
        }
    }
    // A function-local static is built once, on the first call, and every test after that shares
    // it by reference. Blocks that a test builds later through f.b come from the same builder as
    // the fork.
    static Fork& get() {
        static Fork f;
        return f;
    }
    // This is the id of the slot-40 block that both branches build on. Tests pass it to do_reorg
    // as the common ancestor.
    Hash32 fork_point() const { return ChainBuilder::id_of(prefix.back()); }
};

// A recorded vote of validator v naming `head` at `slot`.
Attestation recorded(const Fork& f, std::uint32_t v, std::uint64_t slot, const Hash32& head) {
    Attestation a;
    a.data.slot = slot;
    a.data.head_root = head;
    a.data.source_epoch = 0;
    a.data.source_root = f.b.genesis_id;
    // The target epoch is slot divided by 32, so a vote at slot 200 targets epoch 6. The source is
    // always epoch 0 at the genesis id.
    a.data.target_epoch = slot / 32;
    a.data.target_root = head;
    a.data.validator_index = v;
    a.signature = Bytes(8, 0x5A);  // recorded votes are never verified again
    return a;
}

// Records one vote for each of validators 0 to 3. The key is the validator and the vote's signing
// root, so calling this again with the same slot and head replaces the votes instead of adding new
// ones.
void record_all(eng::Engine& e, const Fork& f, std::uint64_t slot, const Hash32& head) {
    for (std::uint32_t v = 0; v < 4; ++v) {
        const Attestation a = recorded(f, v, slot, head);
        e.recorded_votes.insert_or_assign({v, a.data.signing_root()}, a);
    }
}

// An engine holding the prefix and A canonical (A held by recorded votes) and B known.
struct OnA {
    // f is declared before h because h's initializer reads f.b.manifest, and members are built in
    // the order they are declared.
    Fork& f = Fork::get();
    EngineHarness h{false, std::nullopt, f.b.manifest};
    eng::Engine& e = *h.engine;
    OnA() {
        e.live = true;
        // Wall slot 140 puts B's tip at slot 130 inside the horizon. The horizon is the wall slot
        // plus 64, so 140 gives 204.
        h.at_wall_slot(140);
        // The votes for A's tip are recorded before any block arrives. That way A stays the head
        // while the longer branch B is ingested.
        record_all(e, f, 200, ChainBuilder::id_of(f.a.back()));
        for (const auto& blk : f.prefix) ingest(blk);
        // t1 is submitted after the prefix and before A, so A's slot-43 block can include it. t2
        // is submitted after A, which does not carry it, so it stays pending.
        EXPECT_TRUE(eng::on_transaction(e, f.t1));
        for (const auto& blk : f.a) ingest(blk);
        EXPECT_TRUE(eng::on_transaction(e, f.t2));
        for (const auto& blk : f.bb) ingest(blk);
        // A is still the head even though B has 89 blocks against A's 20, because the recorded
        // votes name A's tip.
        EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(f.a.back()));
    }
    // A failing ASSERT only leaves this helper, not the test. The streamed slot shows which block
    // was refused.
    void ingest(const BlockEnvelope& blk) {
        ASSERT_EQ(eng::ingest_from_judged(e, blk, IngestSource::Network), IngestVerdict::Accepted) << blk.header.slot;
    }
    // Builds the block list that the log should hold: the prefix followed by the given branch.
    std::vector<BlockEnvelope> canonical_chain(const std::vector<BlockEnvelope>& tail) const {
        std::vector<BlockEnvelope> c = f.prefix;
        c.insert(c.end(), tail.begin(), tail.end());
        return c;
    }
};

TEST(EngineReorg, VotesMovingToTheSecondBranchSwitchTheChainAndRewriteTheLog) {
    OnA s;
    auto& e = s.e;
    const Fork& f = s.f;
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log_of(s.canonical_chain(f.a)));
    EXPECT_EQ(e.included_txs.slot_of(f.t1.txid()), 43u);
    EXPECT_EQ(e.mempool.size(), 1u);  // t2 waits

    // The votes move to B's tip; one vote that B's blocks carry is recorded too.
    e.recorded_votes.clear();
    // All four votes are moved to B's tip at slot 201, a later slot than the earlier votes for A.
    record_all(e, f, 201, ChainBuilder::id_of(f.bb.back()));
    // The search starts at B's 21st block, slot 62, and finds the first block that carries any
    // vote.
    const auto with_votes = std::find_if(f.bb.begin() + 20, f.bb.end(),
                                         [](const BlockEnvelope& b) { return !b.body.attestations.empty(); });
    ASSERT_NE(with_votes, f.bb.end());
    const Attestation carried = with_votes->body.attestations.front();
    // A recorded vote that one of B's blocks also carries. After the switch it must be dropped
    // from the recorded votes and counted once in included_vote_removals.
    e.recorded_votes.insert_or_assign({carried.data.validator_index, carried.data.signing_root()}, carried);
    // Sums the encoded envelope lengths. The books' side-branch byte count is compared against
    // this sum before and after the switch.
    auto bytes_of = [](const std::vector<BlockEnvelope>& blocks) {
        std::uint64_t n = 0;
        for (const auto& b : blocks) n += pelun_pos::codec::envelope_len(b);
        return n;
    };
    EXPECT_EQ(eng::books(e).side.bytes, bytes_of(f.bb));  // B is the side branch
    // These counters are read before advance, so the checks below compare only what this one
    // switch added.
    const std::uint64_t removals = e.included_vote_removals.value;
    const std::uint64_t calls = eng::books(e).pipeline_calls;
    const std::uint64_t applied0 = pelun_pos::metrics::NODE.blocks_applied_total.load();
    s.h.out.clear();
    eng::advance(e);

    // The chain, the state and the log are B's.
    EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(f.bb.back()));
    EXPECT_EQ(e.state.current->compute_root(), f.bb.back().header.state_root);
    const auto chain = s.canonical_chain(f.bb);
    // canonical has one entry more than the blocks after genesis. For example, 40 prefix blocks
    // plus 89 from B give 130 entries, the last one at slot 130.
    ASSERT_EQ(e.canonical.size(), chain.size() + 1);
    EXPECT_EQ(e.canonical.back(), std::make_pair(std::uint64_t{130}, ChainBuilder::id_of(f.bb.back())));
    const Bytes log = testutil::read_bytes(s.h.dir.path + "/blocks.log");
    EXPECT_EQ(log, log_of(chain));
    // The index file must match one built by hand from the rewritten log bytes. This checks that
    // the log and its index were rewritten together.
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.idx"), testutil::hand_index(log));
    // The rewrite leaves no temporary log behind.
    EXPECT_FALSE(std::filesystem::exists(s.h.dir.path + "/blocks.log.tmp"));
    // A deep fork starts from the nearest kept state, here the fork point's own (height 40, a
    // multiple of eight): no block is replayed before B's 89.
    EXPECT_EQ(eng::books(e).pipeline_calls - calls, f.bb.size());
    EXPECT_EQ(pelun_pos::metrics::NODE.blocks_applied_total.load() - applied0, f.bb.size());
    EXPECT_EQ(eng::books(e).side.bytes, bytes_of(f.a));  // A's blocks are the side now

    // B's transaction and vote are no longer pending or recorded; A's is neither included nor pending.
    EXPECT_EQ(e.mempool.size(), 0u);
    // t2 is now recorded at B's slot 46. t1 is neither recorded nor back in the mempool, since the
    // mempool size is 0.
    EXPECT_EQ(e.included_txs.slot_of(f.t2.txid()), 46u);
    EXPECT_FALSE(e.included_txs.contains(f.t1.txid()));
    EXPECT_FALSE(e.recorded_votes.contains({carried.data.validator_index, carried.data.signing_root()}));
    EXPECT_EQ(e.included_vote_removals.value, removals + 1);

    // Finality reached through the switch, announced before the REORG line.
    const auto& head = *f.b.state_of(ChainBuilder::id_of(f.bb.back()));
    const auto& old = *f.b.state_of(ChainBuilder::id_of(f.a.back()));
    ASSERT_GT(head.finality.finalized.epoch, old.finality.finalized.epoch);
    // Three lines are expected in this order: justified, then finalized, then the REORG line with
    // B's block count, the fork point and B's tip state root.
    EXPECT_EQ(s.h.out, (std::vector<std::string>{
                           fmt::format("*** JUSTIFIED epoch {} ({})", head.finality.justified.epoch,
                                       hex8(head.finality.justified.root)),
                           fmt::format("*** FINALIZED epoch {} ({})", head.finality.finalized.epoch,
                                       hex8(head.finality.finalized.root)),
                           fmt::format("REORG: adopted branch of {} blocks at ancestor {} (head slot 60 -> 130), root {}",
                                       f.bb.size(), hex8(f.fork_point()), hex8(f.bb.back().header.state_root)),
                       }));
    // The latch stands on B's finalized block.
    ASSERT_TRUE(e.finality_latch);
    // The latch is a pair of a height and a root. The canonical entry at that height must hold the
    // same finalized root.
    EXPECT_EQ(e.finality_latch->second, head.finality.finalized.root);
    EXPECT_EQ(e.canonical[e.finality_latch->first].second, head.finality.finalized.root);

    // Printed once: the next pass finds nothing to do.
    s.h.out.clear();
    // A second advance with nothing new must print nothing at all.
    eng::advance(e);
    EXPECT_TRUE(s.h.out.empty());
}

TEST(EngineReorg, AForkAtTheHeadsParentUsesTheRecentStates) {
    OnA s;
    auto& e = s.e;
    Fork& f = s.f;
    // C1 on A's next-to-last block, at the slot after A's tip.
    const Hash32 parent = ChainBuilder::id_of(f.a[f.a.size() - 2]);
    const BlockEnvelope c1 = f.b.build(parent, 61, no_votes());
    const std::uint64_t calls = eng::books(e).pipeline_calls;
    // C1 is made known before do_reorg is called, as is done for every branch passed to it in
    // these tests.
    eng::known_insert(e, ChainBuilder::id_of(c1), c1);
    eng::do_reorg(e, parent, {c1});
    // A single pipeline call means only C1 was applied, on a state that was already held for its
    // parent.
    EXPECT_EQ(eng::books(e).pipeline_calls - calls, 1u);
    EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(c1));
    // The expected log is A without its slot-60 tip, followed by C1.
    std::vector<BlockEnvelope> tail = slice(f.a, 0, f.a.size() - 1);
    tail.push_back(c1);
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log_of(s.canonical_chain(tail)));
    EXPECT_EQ(s.h.out.back(), fmt::format("REORG: adopted branch of 1 blocks at ancestor {} (head slot 60 -> 61), root {}",
                                          hex8(parent), hex8(c1.header.state_root)));
}

TEST(EngineReorg, AnEmptyBranchCutsTheChainAndTheLogBack) {
    OnA s;
    auto& e = s.e;
    const Fork& f = s.f;
    // a[9] is A's tenth block, at slot 50.
    const Hash32 ancestor = ChainBuilder::id_of(f.a[9]);  // slot 50
    eng::do_reorg(e, ancestor, {});
    EXPECT_EQ(eng::head_id(e), ancestor);
    // Heights 0 to 50 give 51 entries.
    EXPECT_EQ(e.canonical.size(), 51u);
    EXPECT_EQ(e.head_slot->load(), 50u);
    EXPECT_EQ(e.state.current->compute_root(), f.a[9].header.state_root);
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log_of(s.canonical_chain(slice(f.a, 0, 10))));
    EXPECT_EQ(s.h.out.back(), fmt::format("REORG: adopted branch of 0 blocks at ancestor {} (head slot 60 -> 50), root {}",
                                          hex8(ancestor), hex8(f.a[9].header.state_root)));
    // The cut blocks are still known (not canonical) and the abandoned payment is not included.
    EXPECT_TRUE(e.blocks.contains(ChainBuilder::id_of(f.a[10])));
    // The cut is at slot 50, and t1's block at slot 43 is below it, so t1 stays included.
    EXPECT_TRUE(e.included_txs.contains(f.t1.txid()));  // slot 43 is below the cut
}

TEST(EngineReorg, ABranchWhoseThirdBlockFailsChangesOnlyThatBlock) {
    OnA s;
    auto& e = s.e;
    Fork& f = s.f;
    // D1 and D2 pay, D3 carries a valid signature over a wrong state root.
    const auto t3 = f.b.pay(2, 0, 3'000'000, f.fork_point(), 41);
    const BlockEnvelope d1 = f.b.build(f.fork_point(), 41, carrying({t3}));
    const auto t4 = f.b.pay(2, 1, 4'000'000, ChainBuilder::id_of(d1), 42);
    const BlockEnvelope d2 = f.b.build(ChainBuilder::id_of(d1), 42, carrying({t4}));
    BlockEnvelope d3 = f.b.build(ChainBuilder::id_of(d2), 43);
    // One state-root byte is flipped and the block is signed again. The signature then holds, and
    // only the state check fails.
    d3.header.state_root[0] ^= 1;
    ChainBuilder::resign(d3);
    for (const BlockEnvelope* d : std::initializer_list<const BlockEnvelope*>{&d1, &d2, &d3}) eng::known_insert(e, ChainBuilder::id_of(*d), *d);

    const Bytes log = testutil::read_bytes(s.h.dir.path + "/blocks.log");
    const auto head = e.state.current;
    // The state pointer, version, canonical list, latch and log are taken before the call. The
    // checks after do_reorg show that a branch failing part way leaves all of them untouched.
    const auto version = e.state.version;
    const auto canonical = e.canonical;
    const auto latch = e.finality_latch;
    const std::uint64_t rejected = pelun_pos::metrics::NODE.blocks_rejected_total.load();
    eng::do_reorg(e, f.fork_point(), {d1, d2, d3});

    EXPECT_EQ(e.state.current, head);
    EXPECT_EQ(e.state.version, version);
    EXPECT_EQ(e.canonical, canonical);
    EXPECT_EQ(e.finality_latch, latch);
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log);
    // Only the failing block is removed from the known blocks. D1 and D2 stay known.
    EXPECT_FALSE(e.blocks.contains(ChainBuilder::id_of(d3)));
    EXPECT_TRUE(e.blocks.contains(ChainBuilder::id_of(d1)));
    EXPECT_TRUE(e.blocks.contains(ChainBuilder::id_of(d2)));
    // The payments of the blocks that applied were never included in a canonical block.
    EXPECT_FALSE(e.included_txs.contains(t3.txid()));
    EXPECT_FALSE(e.included_txs.contains(t4.txid()));
    EXPECT_EQ(e.included_txs.slot_of(f.t1.txid()), 43u);  // A's block is still canonical
    // Exactly one block is counted as rejected, and the error names D3 and slot 43.
    EXPECT_EQ(pelun_pos::metrics::NODE.blocks_rejected_total.load() - rejected, 1u);
    EXPECT_EQ(s.h.err.back(),
              fmt::format("reorg candidate {} invalid at slot 43: StateRootMismatch", hex8(ChainBuilder::id_of(d3))));
}

TEST(EngineReorg, AnExtensionWhoseSecondBlockIsRefusedKeepsTheFirst) {
    Fork& f = Fork::get();
    EngineHarness h(false, std::nullopt, f.b.manifest);
    auto& e = *h.engine;
    e.live = true;
    h.at_wall_slot(60);
    // The first ten prefix blocks, slots 1 to 10, are accepted the normal way.
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_EQ(eng::ingest_from_judged(e, f.prefix[i], IngestSource::Network), IngestVerdict::Accepted);
    }
    // prefix[11] is the slot-12 block, made invalid through its state root in the same way as D3.
    // prefix[10] is made known unchanged.
    BlockEnvelope second = f.prefix[11];
    second.header.state_root[0] ^= 1;
    ChainBuilder::resign(second);
    const Hash32 bad = ChainBuilder::id_of(second);
    eng::known_insert(e, ChainBuilder::id_of(f.prefix[10]), f.prefix[10]);
    eng::known_insert(e, bad, second);
    const std::uint64_t rejected = pelun_pos::metrics::NODE.blocks_rejected_total.load();
    // advance applies the slot-11 block and refuses slot 12. The head ends at slot 11, and the log
    // holds the first 11 blocks.
    eng::advance(e);
    EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(f.prefix[10]));
    EXPECT_FALSE(e.blocks.contains(bad));
    EXPECT_EQ(pelun_pos::metrics::NODE.blocks_rejected_total.load() - rejected, 1u);
    EXPECT_EQ(h.err.back(), fmt::format("reject {} at slot 12: StateRootMismatch", hex8(bad)));
    EXPECT_EQ(testutil::read_bytes(h.dir.path + "/blocks.log"), log_of(slice(f.prefix, 0, 11)));
}

// What gettxstatus answers for a txid.
std::string tx_status(eng::Engine& e, const Hash32& txid) {
    // Returns "error" when the request fails, and "malformed" when the answer has no status or a
    // status that is not a string.
    auto r = eng::serve_rpc(e, pelun_pos::rpc::RpcRequest{pelun_pos::rpc::RpcRequest::GetTxStatus{txid}});
    if (!r) return "error";
    const auto* s = r.value().get("status");
    return s != nullptr && s->as_string() != nullptr ? *s->as_string() : "malformed";
}

// The inclusion records, oldest first.
std::vector<std::pair<Hash32, std::uint64_t>> inclusion_records(const eng::Engine& e) {
    // Each record pairs a txid with the slot of the canonical block that includes it.
    return e.included_txs.in_order();
}

// The prefix, then X at slot 41 on the fork point carrying the payments T and U (blocks carrying T
// alone differ from it).
struct OnX {
    Fork& f = Fork::get();
    EngineHarness h{false, std::nullopt, f.b.manifest};
    eng::Engine& e = *h.engine;
    tr::PosTransaction t = f.b.pay(0, 2, 1'200'000, f.fork_point(), 41);
    tr::PosTransaction u = f.b.pay(2, 2, 1'400'000, f.fork_point(), 41);
    BlockEnvelope x;
    OnX() {
        // X carries both t and u. Any later block that carries only t therefore has a different id
        // from X.
        x = f.b.build(f.fork_point(), 41, carrying({t, u}));
        e.live = true;
        h.at_wall_slot(140);
        // The prefix verdicts are not checked here; only X's acceptance and head position are.
        for (const auto& blk : f.prefix) eng::ingest_from_judged(e, blk, IngestSource::Network);
        EXPECT_EQ(eng::ingest_from_judged(e, x, IngestSource::Network), IngestVerdict::Accepted);
        EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(x));
        EXPECT_EQ(tx_status(e, t.txid()), "included");
    }
};

TEST(EngineReorgInclusions, ATransactionInBothBranchesKeepsTheNewBranchsRecord) {
    struct Row {
        const char* name;
        std::uint64_t slot;  // of the new branch's block carrying the same payment
    };
    // Two cases are run: the new branch's block carries t at X's own slot 41, or at slot 42.
    // Either way the record must take the new block's slot.
    for (const Row& r : {Row{"same slot as the abandoned block", 41}, Row{"a later slot", 42}}) {
        SCOPED_TRACE(r.name);
        OnX s;
        const BlockEnvelope y = s.f.b.build(s.f.fork_point(), r.slot, carrying({s.t}));
        // The case only means something if Y is a different block from X, so the test stops if
        // their ids match.
        ASSERT_NE(ChainBuilder::id_of(y), ChainBuilder::id_of(s.x));
        eng::known_insert(s.e, ChainBuilder::id_of(y), y);
        eng::do_reorg(s.e, s.f.fork_point(), {y});
        ASSERT_EQ(eng::head_id(s.e), ChainBuilder::id_of(y));
        EXPECT_EQ(tx_status(s.e, s.t.txid()), "included");
        // u was only in X, which is no longer canonical, so status answers unknown and u's record
        // is gone.
        EXPECT_EQ(tx_status(s.e, s.u.txid()), "unknown");
        EXPECT_EQ(inclusion_records(s.e), (std::vector<std::pair<Hash32, std::uint64_t>>{{s.t.txid(), r.slot}}));
    }
}

TEST(EngineReorgInclusions, AnAbandonedSwitchLeavesTheRecordsAsTheyWere) {
    OnX s;
    // Z1 carries T again and a second payment, then Z2 fails to apply.
    const auto t2 = s.f.b.pay(1, 2, 1'300'000, s.f.fork_point(), 42);
    const BlockEnvelope z1 = s.f.b.build(s.f.fork_point(), 42, carrying({s.t, t2}));
    BlockEnvelope z2 = s.f.b.build(ChainBuilder::id_of(z1), 43);
    z2.header.state_root[0] ^= 1;
    ChainBuilder::resign(z2);
    eng::known_insert(s.e, ChainBuilder::id_of(z1), z1);
    eng::known_insert(s.e, ChainBuilder::id_of(z2), z2);
    const auto before = inclusion_records(s.e);
    // Before the switch, t and u are both recorded at X's slot 41.
    ASSERT_EQ(before, (std::vector<std::pair<Hash32, std::uint64_t>>{{s.t.txid(), 41}, {s.u.txid(), 41}}));

    eng::do_reorg(s.e, s.f.fork_point(), {z1, z2});
    ASSERT_EQ(eng::head_id(s.e), ChainBuilder::id_of(s.x));
    // Z2 fails, so the head stays X. t keeps its slot-41 record and is not moved to Z1's slot 42.
    EXPECT_EQ(inclusion_records(s.e), before);
    EXPECT_EQ(tx_status(s.e, t2.txid()), "unknown");  // on no canonical chain
    EXPECT_EQ(tx_status(s.e, s.t.txid()), "included");
}

// An engine holding the prefix and B canonical, with B's finality latched.
struct OnB {
    Fork& f = Fork::get();
    EngineHarness h{false, std::nullopt, f.b.manifest};
    eng::Engine& e = *h.engine;
    OnB() {
        e.live = true;
        h.at_wall_slot(140);
        for (const auto& blk : f.prefix) eng::ingest_from_judged(e, blk, IngestSource::Network);
        for (const auto& blk : f.bb) eng::ingest_from_judged(e, blk, IngestSource::Network);
        // With B's full votes, ingesting B makes it the head and sets the finality latch.
        EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(f.bb.back()));
        EXPECT_TRUE(e.finality_latch);
    }
};

TEST(EngineLatch, AForkBelowTheLatchIsRefusedParkedAndRefusedAtTheDoor) {
    OnB s;
    auto& e = s.e;
    const auto latch = *e.finality_latch;
    // prefix[5] is at height 6, below the latch height, as the assert that follows checks.
    const Hash32 below = ChainBuilder::id_of(s.f.prefix[5]);  // height 6 (epoch 0: no votes anywhere)
    ASSERT_LT(6u, latch.first);
    // Builds three blocks at slots 8 to 10 on that height-6 block, matching the three conflicting
    // blocks the message names.
    const auto branch = s.f.b.chain(below, 8, 10, no_votes());
    for (const auto& blk : branch) eng::known_insert(e, ChainBuilder::id_of(blk), blk);
    const Bytes log = testutil::read_bytes(s.h.dir.path + "/blocks.log");
    const auto head = e.state.current;
    const auto canonical = e.canonical;
    const std::uint64_t calls = eng::books(e).pipeline_calls;
    s.h.err.clear();

    eng::do_reorg(e, below, branch);
    // The refusal counts once, and the message gives the latch height, the latch root, the parked
    // count and the running refusal total.
    EXPECT_EQ(e.refused_rewinds.value, 1u);
    EXPECT_EQ(s.h.err, (std::vector<std::string>{fmt::format(
                           "FINALITY_LATCH: refused a reorg below this node's finalized checkpoint (height {}, {}); "
                           "parking the 3 conflicting block(s) (cap 512, 0 currently parked) instead of deleting "
                           "them, so a re-offer is refused at the door rather than re-judged from scratch. Refusals "
                           "so far: 1. If this rewind is EXPECTED, restart with --allow-finality-rewind or "
                           "PELUN_ALLOW_FINALITY_REWIND=1.",
                           latch.first, hex8(latch.second))}));
    // The parked blocks keep the branch's order and are taken out of the known blocks.
    ASSERT_EQ(e.parked_conflicts.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(e.parked_conflicts[i].first, ChainBuilder::id_of(branch[i]));
        EXPECT_FALSE(e.blocks.contains(ChainBuilder::id_of(branch[i])));
    }
    EXPECT_EQ(e.state.current, head);
    EXPECT_EQ(e.canonical, canonical);
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log);
    EXPECT_EQ(eng::books(e).pipeline_calls, calls);

    // Offered again: ignored at the door, nothing judged, nothing printed.
    for (const auto& blk : branch) {
        // Offered again, each parked block is answered Ignored. No pipeline call is made and no
        // line is printed.
        EXPECT_EQ(eng::ingest_from_judged(e, blk, IngestSource::Network), IngestVerdict::Ignored);
    }
    EXPECT_EQ(eng::books(e).pipeline_calls, calls);
    EXPECT_EQ(s.h.err.size(), 1u);
    EXPECT_EQ(e.parked_conflicts.size(), 3u);
}

TEST(EngineLatch, AForkAtTheLatchHeightSwitches) {
    OnB s;
    auto& e = s.e;
    const auto latch = *e.finality_latch;
    // The latch height indexes canonical, so this is the slot of the finalized block. The new
    // block G1 sits one slot above it.
    const std::uint64_t slot = e.canonical[latch.first].first;
    const auto pay = s.f.b.pay(2, 3, 1'500'000, latch.second, slot + 1);
    const BlockEnvelope g1 = s.f.b.build(latch.second, slot + 1, carrying({pay}));
    eng::known_insert(e, ChainBuilder::id_of(g1), g1);
    eng::do_reorg(e, latch.second, {g1});
    EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(g1));
    EXPECT_EQ(e.refused_rewinds.value, 0u);
    // Heights 0 up to the latch height plus G1 give latch.first + 2 entries.
    EXPECT_EQ(e.canonical.size(), latch.first + 2);
    EXPECT_EQ(e.finality_latch, latch);
    EXPECT_TRUE(s.h.out.back().starts_with("REORG: adopted branch of 1 blocks at ancestor " + hex8(latch.second)));
}

TEST(EngineLatch, AllowedRewindSwitchesBelowTheLatchWhichNeverMovesDown) {
    OnB s;
    auto& e = s.e;
    // Setting rewind_allowed lets the same below-latch branch through. It prints a warning line
    // instead of refusing.
    e.rewind_allowed = true;
    const auto latch = *e.finality_latch;
    const Hash32 below = ChainBuilder::id_of(s.f.prefix[5]);
    const auto branch = s.f.b.chain(below, 8, 10, no_votes());
    for (const auto& blk : branch) eng::known_insert(e, ChainBuilder::id_of(blk), blk);
    s.h.err.clear();
    eng::do_reorg(e, below, branch);
    EXPECT_EQ(s.h.err, (std::vector<std::string>{fmt::format(
                           "FINALITY_LATCH: PELUN_ALLOW_FINALITY_REWIND is set — ALLOWING a reorg below this node's "
                           "finalized checkpoint (height {}, {}) that would otherwise have been refused. This must "
                           "only happen with a human operator's deliberate, informed consent.",
                           latch.first, hex8(latch.second))}));
    EXPECT_EQ(eng::head_id(e), ChainBuilder::id_of(branch.back()));
    // Heights 0 to 6 plus the three new blocks give 10 entries.
    EXPECT_EQ(e.canonical.size(), 10u);
    EXPECT_EQ(e.finality_latch, latch);  // the new head finalizes nothing higher
    auto chain = slice(s.f.prefix, 0, 6);
    chain.insert(chain.end(), branch.begin(), branch.end());
    EXPECT_EQ(testutil::read_bytes(s.h.dir.path + "/blocks.log"), log_of(chain));
}

TEST(EngineLatch, ParkingKeepsTheLast512AndNeverTwice) {
    OnB s;
    auto& e = s.e;
    // These synthetic blocks are never applied, so they need not be valid. Their different slots
    // give them different ids under one fixed parent.
    auto synthetic = [](std::uint64_t n) {
        BlockEnvelope b;
        b.header.slot = 1000 + n;
        b.header.parent = h32(0x42);
        return b;
    };
    std::vector<BlockEnvelope> branch;
    for (std::uint64_t i = 0; i < 600; ++i) branch.push_back(synthetic(i));
    // Of the 600 blocks, only the last 512 are kept, branch[88] to branch[599].
    eng::refuse_finality_rewind(e, *e.finality_latch, branch);
    ASSERT_EQ(e.parked_conflicts.size(), 512u);
    for (std::size_t i = 0; i < 512; ++i) {
        EXPECT_EQ(e.parked_conflicts[i].first, ChainBuilder::id_of(branch[88 + i])) << i;
    }
    // Already parked blocks are not parked again; two new ones push out the two oldest.
    std::vector<BlockEnvelope> again(branch.end() - 100, branch.end());
    again.push_back(synthetic(600));
    again.push_back(synthetic(601));
    eng::refuse_finality_rewind(e, *e.finality_latch, again);
    ASSERT_EQ(e.parked_conflicts.size(), 512u);
    std::set<Hash32> ids;
    for (const auto& [id, env] : e.parked_conflicts) ids.insert(id);
    EXPECT_EQ(ids.size(), 512u);
    EXPECT_EQ(e.parked_conflicts.front().first, ChainBuilder::id_of(branch[90]));
    EXPECT_EQ(e.parked_conflicts.back().first, ChainBuilder::id_of(synthetic(601)));
    // The refusal count rises once per call, not once per block.
    EXPECT_EQ(e.refused_rewinds.value, 2u);
}

TEST(EngineLatch, ParkedBlocksAreCappedInBytesToo) {
    OnB s;
    auto& e = s.e;
    auto& b = eng::books(e);
    std::vector<BlockEnvelope> branch;
    for (std::uint64_t i = 0; i < 10; ++i) {
        BlockEnvelope env;
        env.header.slot = 2000 + i;
        env.body.transactions.push_back(Bytes(1000, static_cast<std::uint8_t>(i)));
        branch.push_back(env);
    }
    // Every block carries one 1000-byte transaction, and the test takes branch[0]'s length as the
    // length of each block.
    const std::uint64_t each = pelun_pos::codec::envelope_len(branch[0]);
    // A byte cap of four blocks binds before the 512-block count does. Of the ten blocks, only the
    // last four, branch[6] to branch[9], stay parked.
    b.parked_byte_cap = 4 * each;
    eng::refuse_finality_rewind(e, *e.finality_latch, branch);
    ASSERT_EQ(e.parked_conflicts.size(), 4u);
    EXPECT_EQ(e.parked_conflicts.front().first, ChainBuilder::id_of(branch[6]));
    EXPECT_EQ(b.parked_bytes, 4 * each);
}

}  // namespace
}  // namespace engine_test
