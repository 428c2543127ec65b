// The engine's RPC answers over an engine record laid out by the test: a canonical index with
// missed slots, stored blocks, a side-branch block and a head state whose checkpoints the test
// sets. Every answer is read back by python3's json module.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-node/src/engine/rpc_answers.hpp"
#include "pelun-pos-node/src/rpc/build_info.hpp"
#include "pelun-pos-node/src/rpc/chain_views.hpp"
#include "pelun-pos-node/src/rpc/views.hpp"
#include "rpc_test_util.hpp"

namespace {

using namespace engine_test;
using pelun_pos::rpc::Json;
using pelun_pos::rpc::RpcError;
using pelun_pos::rpc::RpcRequest;
using pelun_pos_committee::header::BlockEnvelope;
using pelun_pos_committee::header::BlockHeaderV4;
using pelun_pos_committee::header::BlockId;
using rpc_test::py_lines;
using Lines = std::vector<std::string>;

// Hex form of a 32-byte hash, used to build the expected string values of the read-back lines.
std::string hx(const Hash32& h) { return pelun::to_hex(h); }

// A stored block whose fields the test can tell apart.
BlockEnvelope make_block(std::uint64_t slot, const Hash32& parent, std::uint32_t proposer, std::size_t txs,
                         std::size_t atts, std::uint8_t salt = 0) {
    // Each root starts from h32 of the slot's low byte and then gets its own last byte (0x01 to
    // 0x06), so no two fields of one header are equal and blocks at different slots differ in
    // every root.
    BlockEnvelope b;
    BlockHeaderV4& h = b.header;
    h.parent = parent;
    h.slot = slot;
    h.proposer_index = proposer;
    // Only the low byte of the slot is kept. Slot 300 gives 44, so for slots past 255 the roots
    // repeat; the slot field still tells the headers apart.
    const auto s = static_cast<std::uint8_t>(slot);
    h.state_root = h32(s);
    // The salt changes the state root only. The side block at slot 12 passes 0x40, which makes its
    // last byte 0x41; with its other header fields this keeps its id apart from the canonical
    // slot-12 block.
    h.state_root[31] = 0x01 ^ salt;
    h.body_root = h32(s);
    h.body_root[31] = 0x02;
    h.randao_reveal = h32(s);
    h.randao_reveal[31] = 0x03;
    h.randao_mix = h32(s);
    h.randao_mix[31] = 0x04;
    h.justified_root = h32(0x0A);
    h.finalized_root = h32(0x0B);
    h.attestation_root = h32(s);
    h.attestation_root[31] = 0x05;
    h.coherence_root = h32(s);
    h.coherence_root[31] = 0x06;
    // A non-empty signature, unlike the genesis envelope, which the genesis test expects to have
    // none.
    b.signature = Bytes(10, 0x99);
    // The transactions are identical copies and the attestations are default-constructed, since
    // the answers only report their counts.
    b.body.transactions.assign(txs, Bytes{1, 2, 3});
    b.body.attestations.resize(atts);
    return b;
}

// Slot 70 lies in epoch 2 (70 / 32), at position 6 within the epoch (70 − 64). The chain-info
// answer reports both.
constexpr std::uint64_t HEAD_SLOT = 70;
// Slots without a canonical block.
bool missed(std::uint64_t s) { return s == 7 || s == 64; }

// A bound manifest's engine with canonical blocks at every slot from 1 to 70 but 7 and 64, a
// side-branch block at slot 12, and a head at slot 70 whose finalized checkpoint is the block of
// slot 31 (epoch 1) and whose justified checkpoint is the block of slot 63 (epoch 2).
struct ChainHarness : EngineHarness {
    // Includes slot 0, which maps to the genesis id taken from the front of the canonical index.
    std::map<std::uint64_t, Hash32> id_at;  // canonical slot -> id
    // Id of the stored side-branch block. It is in `blocks` but not in `canonical` or
    // `canonical_ids`.
    Hash32 side_id{};

    ChainHarness() : EngineHarness(true) {
        eng::Engine& e = *engine;
        // The index already holds genesis as its first (slot, id) entry, so the first stored block
        // chains onto it.
        Hash32 parent = e.canonical.front().second;
        id_at[0] = parent;
        for (std::uint64_t s = 1; s <= HEAD_SLOT; ++s) {
            // `parent` is left unchanged on a missed slot, so the block at slot 8 has slot 6's
            // block as its parent.
            if (missed(s)) continue;
            // Proposer, transaction count and attestation count cycle with the slot. For example,
            // slot 70 gives proposer 2, one transaction and no attestations.
            BlockEnvelope b = make_block(s, parent, static_cast<std::uint32_t>(s % 4), s % 3, s % 5);
            const Hash32 id = BlockId::of(b.header);
            // The block store, the ordered slot index and the id set are all filled together,
            // because the answers use each of them to decide whether a block is canonical.
            e.blocks.emplace(id, b);
            e.canonical.emplace_back(s, id);
            e.canonical_ids.insert(id);
            id_at[s] = id;
            parent = id;
        }
        // Same parent as the canonical slot-12 block, but a different proposer, counts and salt.
        // It forms a one-block fork off slot 11.
        BlockEnvelope side = make_block(12, id_at[11], 1, 0, 0, 0x40);
        side_id = BlockId::of(side.header);
        e.blocks.emplace(side_id, side);

        // The head state starts as a copy of genesis, and only its slot, epoch and checkpoints are
        // moved. The UTXO set and the validators stay as they were at genesis.
        tr::CommittedState head = genesis_state;
        head.slot = HEAD_SLOT;
        head.epoch = HEAD_SLOT / 32;
        // Finalized is slot 31's block in epoch 1. Justified is slot 63's block in epoch 2. The
        // finality rows of the tests below split at these two slots.
        head.finality.finalized = {id_at[31], 1};
        head.finality.justified = {id_at[63], 2};
        head.finality.previous_justified = {id_at[31], 1};
        set_head(std::move(head));
        // The wall clock is 5 slots ahead of the head, which the chain info reports as
        // behind_by_slots 5.
        at_wall_slot(75);
    }

    // Wraps any single request alternative in an RpcRequest and serves it against this engine.
    template <class R>
    eng::RpcOutcome ask(R r) {
        return eng::serve_rpc(*engine, RpcRequest{std::move(r)});
    }
    // Counts the non-missed slots from 1 through `slot`. Slot 31 gives 30 (7 is skipped), and slot
    // 70 gives 68 (7 and 64 are skipped). Genesis is height 0.
    std::uint64_t height_of(std::uint64_t slot) const {
        std::uint64_t h = 0;
        for (std::uint64_t s = 1; s <= slot; ++s) h += missed(s) ? 0 : 1;
        return h;
    }
};

// An error outcome throws with its message, so a test that expected an answer fails with the
// node's reason.
Lines answer_lines(const eng::RpcOutcome& r) {
    if (!r.ok()) throw std::runtime_error("error answer: " + r.error().message);
    return py_lines(*r);
}

// The error answers compared here must carry no data member; only the barred case tested below has
// one.
void expect_error(const eng::RpcOutcome& r, std::int64_t code, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().message, message);
    EXPECT_FALSE(r.error().data.has_value());
}

// Fills in the harness's genesis time and slot length, so tests only give the block, its height
// and its finality word.
Lines block_lines(const BlockEnvelope& b, std::optional<std::uint64_t> height, const std::string& finality) {
    return rpc_test::block_lines(b, height, finality, GENESIS_MS, SLOT_MS);
}

// ---- Blocks -------------------------------------------------------------------------------------

TEST(RpcAnswersBlocks, GenesisBySlotAndById) {
    ChainHarness h;
    const eng::Engine& e = *h.engine;
    // The manifest's genesis header must hash to the genesis id and carry its state root and mix.
    // Otherwise the expected lines below would describe a different block.
    const Hash32 gid = h.manifest_copy.genesis_id();
    const BlockHeaderV4 gh = h.manifest_copy.genesis_header();
    EXPECT_EQ(BlockId::of(gh), gid);
    EXPECT_EQ(gh.state_root, h.manifest_copy.genesis_state_root());
    EXPECT_EQ(gh.randao_mix, h.manifest_copy.genesis_mix());

    // The genesis envelope is served with an empty signature and an empty body. Only its header is
    // shared with the manifest.
    const auto env = eng::envelope_by_id(e, gid);
    ASSERT_TRUE(env.has_value());
    EXPECT_TRUE(env->signature.empty());
    EXPECT_TRUE(env->body.transactions.empty());
    EXPECT_TRUE(env->body.attestations.empty());
    EXPECT_EQ(env->header, gh);

    // At slot 0 the timestamp comes from the genesis time alone. Every root the manifest does not
    // set, and the parent, are 64 zero hex digits. Genesis counts as finalized.
    const Lines expected = {
        "block_id=s:" + hx(gid),
        "version=n:2117730309",
        "parent=s:" + std::string(64, '0'),
        "slot=n:0",
        "epoch=n:0",
        "height=n:0",
        "proposer_index=n:0",
        "timestamp=n:1000000",
        "state_root=s:" + hx(h.manifest_copy.genesis_state_root()),
        "body_root=s:" + std::string(64, '0'),
        "randao_reveal=s:" + std::string(64, '0'),
        "randao_mix=s:" + hx(h.manifest_copy.genesis_mix()),
        "justified_root=s:" + std::string(64, '0'),
        "finalized_root=s:" + std::string(64, '0'),
        "attestation_root=s:" + std::string(64, '0'),
        "coherence_root=s:" + std::string(64, '0'),
        "finality=s:finalized",
        "finalized=b:true",
        "tx_count=n:0",
        "attestation_count=n:0",
    };
    // Lookup by slot 0 and lookup by id must give byte-identical answers.
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockBySlot{0})), expected);
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockById{gid})), expected);
}

TEST(RpcAnswersBlocks, FinalityOfCanonicalAndSideBlocks) {
    ChainHarness h;
    struct Row {
        std::uint64_t slot;
        const char* finality;
    };
    // Slots 1 to 31 are at or below the finalized checkpoint's block, 32 to 63 are at or below the
    // justified one, and 65 and 70 are only canonical.
    for (const Row& r : {Row{1, "finalized"}, Row{6, "finalized"}, Row{31, "finalized"}, Row{32, "justified"},
                         Row{63, "justified"}, Row{65, "canonical"}, Row{70, "canonical"}}) {
        SCOPED_TRACE(r.slot);
        const BlockEnvelope& b = h.engine->blocks.at(h.id_at.at(r.slot));
        const Lines want = block_lines(b, h.height_of(r.slot), r.finality);
        EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockBySlot{r.slot})), want);
        EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockById{h.id_at.at(r.slot)})), want);
    }
    const BlockEnvelope& side = h.engine->blocks.at(h.side_id);
    // A side block has no height, so the nullopt is read back as null. It is reported as
    // not_canonical even though the head's ancestry includes its parent.
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockById{h.side_id})), block_lines(side, std::nullopt, "not_canonical"));
    // By slot, 12 names the canonical block.
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockBySlot{12}))[0], "block_id=s:" + hx(h.id_at.at(12)));

    // Finality moved: the justified checkpoint becomes final, nothing is justified beyond it.
    tr::CommittedState next = *h.engine->state.current;
    // Finalized and justified now both name slot 63's block, so nothing lies strictly between
    // them.
    next.finality.finalized = {h.id_at.at(63), 2};
    next.finality.justified = {h.id_at.at(63), 2};
    h.set_head(next);
    // Position 16 is the finality line in the 20-line block layout.
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockBySlot{63}))[16], "finality=s:finalized");
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockBySlot{65}))[16], "finality=s:canonical");
}

TEST(RpcAnswersBlocks, Failures) {
    ChainHarness h;
    // Every -32007 message ends with this fixed tail.
    const std::string tail = "; a slot with no block is a missed proposal, not an error";
    expect_error(h.ask(RpcRequest::GetBlockBySlot{7}), -32007, "no canonical block at slot 7 (head is at slot 70)" + tail);
    expect_error(h.ask(RpcRequest::GetBlockBySlot{64}), -32007,
                 "no canonical block at slot 64 (head is at slot 70)" + tail);
    // A slot past the head gets the same code and wording as a missed slot. The head slot in the
    // message comes from the index.
    expect_error(h.ask(RpcRequest::GetBlockBySlot{71}), -32007,
                 "no canonical block at slot 71 (head is at slot 70)" + tail);
    const Hash32 unknown = h32(0xC4);
    expect_error(h.ask(RpcRequest::GetBlockById{unknown}), -32000,
                 "no block " + hx(unknown) + " is known to this node");
    // A canonical entry whose block is no longer held.
    h.engine->blocks.erase(h.id_at.at(20));
    // The index still names slot 20, but its block was erased. This is reported as -32000 rather
    // than a missed slot.
    expect_error(h.ask(RpcRequest::GetBlockBySlot{20}), -32000, "slot 20 names a block this node no longer stores");
    // An empty index names head slot 0.
    h.engine->canonical.clear();
    // With no index entries, the head slot reported in the message falls back to 0.
    expect_error(h.ask(RpcRequest::GetBlockBySlot{3}), -32007, "no canonical block at slot 3 (head is at slot 0)" + tail);
}

TEST(RpcAnswersBlocks, BlockCountAndTimestampSaturation) {
    ChainHarness h;
    // Finalized_height is 30, which is the height of the finalized checkpoint's block at slot 31.
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockCount{})), (Lines{
                                                                    "height=n:68",
                                                                    "slot=n:70",
                                                                    "epoch=n:2",
                                                                    "finalized_height=n:30",
                                                                    "justified_epoch=n:2",
                                                                    "finalized_epoch=n:1",
                                                                }));
    tr::CommittedState off = *h.engine->state.current;
    // When the finalized root is not in the canonical index, no height can be given and null is
    // reported.
    off.finality.finalized = {h32(0xEE), 1};  // a root off the canonical chain
    h.set_head(off);
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetBlockCount{}))[3], "finalized_height=null");

    // (genesis + slot × length) saturates in both steps.
    BlockEnvelope far = make_block(std::numeric_limits<std::uint64_t>::max() / 1000, h32(1), 0, 0, 0);
    EXPECT_EQ(py_lines(eng::block_reply(*h.engine, far))[7], "timestamp=n:18446744073709551");
    // This time genesis + 1 × length overflows in the addition instead, and it saturates to the
    // same value.
    h.engine->manifest.genesis_time_ms = std::numeric_limits<std::uint64_t>::max() - 5;
    far.header.slot = 1;
    EXPECT_EQ(py_lines(eng::block_reply(*h.engine, far))[7], "timestamp=n:18446744073709551");
}

// ---- Chain summary ------------------------------------------------------------------------------

TEST(RpcAnswersChain, ChainInfoInputs) {
    ChainHarness h;
    // Funding happens before the fee is read. Both submissions below must be admitted for
    // mempool=2.
    h.fund(coins(0x44, 2), 1);
    const tr::CommittedState& s = *h.engine->state.current;
    // The next base fee is taken from the head state as it is at this point, and the answer must
    // report the same value.
    const auto fee = pelun_pos_committee::fee_market::next_base_fee_at(s, s.epoch);
    const BlockEnvelope& head = h.engine->blocks.at(h.id_at.at(70));
    for (std::uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(eng::on_transaction(*h.engine, simple_transfer(1, 0x44, i, 3)).ok());
    // 16 × 10^15 is four active validators at 4 × 10^15 each. blocks_known 69 counts 68 canonical
    // blocks and the side block, without genesis.
    const Lines l = answer_lines(h.ask(RpcRequest::GetChainInfo{}));
    EXPECT_EQ(l, (Lines{
                     "block_id=s:" + hx(h.id_at.at(70)),
                     "slot=n:70",
                     "height=n:68",
                     "finalized_height=n:30",
                     "epoch=n:2",
                     "slot_in_epoch=n:6",
                     "slots_per_epoch=n:32",
                     "state_root=s:" + hx(head.header.state_root),
                     "justified.epoch=n:2",
                     "justified.root=s:" + hx(h.id_at.at(63)),
                     "finalized.epoch=n:1",
                     "finalized.root=s:" + hx(h.id_at.at(31)),
                     "previous_justified.epoch=n:1",
                     "previous_justified.root=s:" + hx(h.id_at.at(31)),
                     "validators.total=n:4",
                     "validators.active=n:4",
                     "total_active_stake_sat=s:16000000000000000",
                     "base_fee_millisat_per_gas=s:" + pelun::u128_to_string(s.base_fee),
                     "next_base_fee_millisat_per_gas=s:" + pelun::u128_to_string(fee),
                     "mempool=n:2",
                     "blocks_known=n:69",  // 68 canonical and the side block
                     "wall_slot=n:75",
                     "behind_by_slots=n:5",
                     "transport.name=s:libp2p",
                     "transport.peers.devnet=null",
                     "transport.peers.libp2p=n:0",
                 }));
    // A head that is not among the known blocks: the root computed over the state.
    EngineHarness g(true);
    // On a fresh engine the head is genesis, which is not among the stored blocks. The state root
    // then comes from compute_root over the head state instead of a stored header.
    const Lines gl = answer_lines(eng::serve_rpc(*g.engine, RpcRequest{RpcRequest::GetChainInfo{}}));
    EXPECT_EQ(gl[0], "block_id=s:" + hx(g.manifest_copy.genesis_id()));
    EXPECT_EQ(gl[7], "state_root=s:" + hx(g.engine->state.current->compute_root()));
    EXPECT_EQ(gl[2], "height=n:0");
}

TEST(RpcAnswersChain, BuildInfo) {
    ChainHarness h;
    // The answer must be exactly the JSON value that build_info_json returns.
    auto r = h.ask(RpcRequest::GetBuildInfo{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, pelun_pos::rpc::build_info_json());
}

// ---- Transactions -------------------------------------------------------------------------------

TEST(RpcAnswersTx, SentTwiceAndTheFailureTable) {
    ChainHarness h;
    h.fund(coins(0x50, 2));
    h.fund(coins(0x51), 2);
    h.fund(coins(0x52), 1);
    h.fund(coins(0x53, 63));
    h.fund(coins(0x54));
    // Source 0 is used here, and it counts toward that source's 64-entry limit that is tested at
    // the end.
    const tr::PosTransaction tx = simple_transfer(0, 0x50, 1, 4);
    const Lines first = answer_lines(h.ask(RpcRequest::SendRawTransaction{tx}));
    const Lines second = answer_lines(h.ask(RpcRequest::SendRawTransaction{tx}));
    // The layout is seven lines. Only the first two are allowed to differ between the two sends.
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[0], "accepted=b:true");
    EXPECT_EQ(first[1], "status=s:accepted");
    EXPECT_EQ(second[0], "accepted=b:true");
    EXPECT_EQ(second[1], "status=s:duplicate");
    // The transaction hash is sha3 over the canonical bytes.
    EXPECT_EQ(first[4], "tx_hash=s:" + hx(sha3(tx.canonical_bytes())));
    EXPECT_EQ(std::vector(first.begin() + 2, first.end()), std::vector(second.begin() + 2, second.end()));
    // The duplicate is answered without a second broadcast frame.
    EXPECT_EQ(h.frames().size(), 1u);  // broadcast once

    // Invalid: the reason, then the fixed tail.
    tr::Transfer none;
    none.outputs.push_back(tr::TxOutput{5000, h32(1)});
    expect_error(h.ask(RpcRequest::SendRawTransaction{wrap(none)}), -32008,
                 "transfer has no inputs \xE2\x80\x94 it spends nothing and cannot apply \xE2\x80\x94 this transaction "
                 "cannot be admitted; retrying the same bytes will not help");

    // Barred: −32009 with its data, members in order.
    const tr::PosTransaction barred = simple_transfer(2, 0x51, 0, 4);
    // The bar is recorded at slot 70 and lifts at slot 198, 128 slots later. The message and the
    // until_slot in the data both carry this slot.
    eng::reject_transaction(*h.engine, barred.canonical_bytes(), 70);
    auto b = h.ask(RpcRequest::SendRawTransaction{barred});
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().code, -32009);
    EXPECT_EQ(b.error().message,
              "this node's proposer already had the transition refuse this transaction, so it is barred until slot "
              "198. The usual cause is that it spends an output this chain does not have \xE2\x80\x94 either it was "
              "built against a node on a different branch, or its parent transaction has not landed yet. This bar "
              "lifts on its own: resubmit the same bytes from slot 198, or sooner once the parent confirms. See "
              "`error.data.until_slot`.");
    ASSERT_TRUE(b.error().data.has_value());
    // The data members must come in this order: retryable, then until_slot.
    EXPECT_EQ(py_lines(*b.error().data), (Lines{"retryable=b:true", "until_slot=n:198"}));

    // At capacity: the byte cap lowered so that nothing more fits and nothing is cheaper.
    h.engine->mempool_byte_cap = h.engine->mempool.total_bytes();
    expect_error(h.ask(RpcRequest::SendRawTransaction{simple_transfer(1, 0x52, 0, 1)}), -32003,
                 "mempool is at capacity (4096 entries); retry later \xE2\x80\x94 the transaction was not judged "
                 "invalid");
    // The cap is put back, or every submission below would fail at capacity.
    h.engine->mempool_byte_cap = eng::MEMPOOL_BYTE_CAP;

    // The 65th pending transaction of one source.
    for (std::uint32_t i = 0; i < 63; ++i) {
        ASSERT_TRUE(h.ask(RpcRequest::SendRawTransaction{simple_transfer(0, 0x53, i, 2)}).ok()) << i;
    }
    // A new coin (0x54) makes sure it is the per-source limit that refuses, not a conflict on a
    // spent input.
    expect_error(h.ask(RpcRequest::SendRawTransaction{simple_transfer(0, 0x54, 0, 2)}), -32010,
                 "64 pending transactions already sharing this source (MEMPOOL_MAX_PER_SOURCE); wait for one to "
                 "clear before submitting another");
}

TEST(RpcAnswersTx, StatusAtTheFinalityBoundary) {
    ChainHarness h;
    h.fund(coins(0x60), 1);
    eng::Engine& e = *h.engine;
    const tr::PosTransaction pending = simple_transfer(1, 0x60, 0, 3);
    ASSERT_TRUE(eng::on_transaction(e, pending).ok());
    auto status = [&](const Hash32& txid) { return answer_lines(h.ask(RpcRequest::GetTxStatus{txid})); };
    // Only in the mempool, so pending. A hash that is neither included nor pending is reported as
    // unknown.
    EXPECT_EQ(status(pending.txid()), Lines{"status=s:pending"});
    EXPECT_EQ(status(h32(0x61)), Lines{"status=s:unknown"});

    struct Row {
        std::uint64_t slot;
        const char* status;
    };
    // Finalized checkpoint: epoch 1, its block at slot 31; justified: epoch 2, slot 63.
    for (const Row& r : {Row{3, "finalized"}, Row{31, "finalized"}, Row{32, "justified"}, Row{63, "justified"},
                         Row{65, "included"}, Row{70, "included"}}) {
        SCOPED_TRACE(r.slot);
        // A distinct txid for each row: the first byte is set to the slot, so no record overwrites
        // another.
        Hash32 txid = h32(0x62);
        txid[0] = static_cast<std::uint8_t>(r.slot);
        // Status follows the inclusion slot compared with the checkpoint blocks' slots: up to 31
        // is finalized, 32 to 63 is justified, and later slots are included.
        e.included_txs.record(txid, r.slot);
        EXPECT_EQ(status(txid), Lines{std::string("status=s:") + r.status});
    }
    // Included and pending at once: the inclusion wins.
    e.included_txs.record(pending.txid(), 31);
    EXPECT_EQ(status(pending.txid()), Lines{"status=s:finalized"});
}

TEST(RpcAnswersTx, TxOutAndMempoolInfo) {
    ChainHarness h;
    eng::Engine& e = *h.engine;
    // A genesis coin of wallet 1. Its value, 10^12 + 2, is checked both in the answer and directly
    // against the map.
    const tr::OutPoint coin = wallet_coin(h.manifest_copy, 1, 2);
    const auto& entry = e.state.current->utxos.maps().entries.at(coin);
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetTxOut{coin.txid, coin.vout})),
              (Lines{
                  "txid=s:" + hx(coin.txid),
                  "vout=n:0",
                  "unspent=b:true",
                  "utxo.txid=s:" + hx(coin.txid),
                  "utxo.vout=n:0",
                  "utxo.value_sat=s:1000000000002",
                  "utxo.script_hash=s:" + hx(sha3(Keys::get().wallet(1))),
                  "at_slot=n:70",
              }));
    EXPECT_EQ(entry.value_sat, 1'000'000'000'002ull);
    // An unknown vout of a real txid and an unknown txid both read as unspent false with a null
    // utxo.
    for (const tr::OutPoint& gone : {tr::OutPoint{coin.txid, 1}, tr::OutPoint{h32(0x77), 0}}) {
        EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetTxOut{gone.txid, gone.vout})),
                  (Lines{"txid=s:" + hx(gone.txid), "vout=n:" + std::to_string(gone.vout), "unspent=b:false",
                         "utxo=null", "at_slot=n:70"}));
    }
    // Spent: the head no longer holds it.
    tr::CommittedState spent = *e.state.current;
    spent.utxos.remove(coin);
    // at_slot follows the head state's slot, so moving it to 71 shows which state answered.
    spent.slot = 71;
    h.set_head(spent);
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetTxOut{coin.txid, 0}))[3], "utxo=null");
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetTxOut{coin.txid, 0}))[4], "at_slot=n:71");

    // Mempool: two pending, one bar with a hit, counters set by hand.
    h.fund(coins(0x70));
    h.fund(coins(0x71), 1);
    const tr::PosTransaction a = simple_transfer(0, 0x70, 0, 3), b = simple_transfer(1, 0x71, 0, 5);
    ASSERT_TRUE(eng::on_transaction(e, a).ok());
    ASSERT_TRUE(eng::on_transaction(e, b).ok());
    // This transaction is barred before it is submitted. The refused submission counts as one
    // barred hit.
    const tr::PosTransaction c = simple_transfer(2, 0x72, 0, 5);
    eng::reject_transaction(e, c.canonical_bytes(), 70);
    ASSERT_FALSE(eng::on_transaction(e, c).ok());
    // The expired and evicted counters are set directly, so the answer shows them as they are
    // stored.
    e.expired_txs.value = 11;
    e.evicted_low_fee.value = 12;
    const tr::CommittedState& s = *e.state.current;
    // bytes is the sum of the canonical sizes of the two pending transactions. The barred one adds
    // nothing.
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetMempoolInfo{})),
              (Lines{
                  "size=n:2",
                  "max=n:4096",
                  "bytes=n:" + std::to_string(a.canonical_bytes().size() + b.canonical_bytes().size()),
                  "next_base_fee_millisat_per_gas=s:" +
                      pelun::u128_to_string(pelun_pos_committee::fee_market::next_base_fee_at(s, s.epoch)),
                  "barred=n:1",
                  "barred_hits=n:1",
                  "expired=n:11",
                  "evicted_low_fee=n:12",
              }));
}

TEST(RpcAnswersTx, BalanceAndUtxosOnTheHeadState) {
    ChainHarness h;
    // Wallet 2's genesis coins are 10^12 + i for i from 0 to 3, which gives the balance 4 × 10^12
    // + 6.
    const Hash32 lock = sha3(Keys::get().wallet(2));
    const auto& maps = h.engine->state.current->utxos.maps();
    auto bal = h.ask(RpcRequest::GetBalance{lock});
    ASSERT_TRUE(bal.ok());
    EXPECT_EQ(*bal, pelun_pos::rpc::balance_json(maps, lock));
    EXPECT_EQ(py_lines(*bal)[1], "balance_sat=s:4000000000006");  // 10^12 + 0, + 1, + 2, + 3
    // With a limit of 3, only three of the wallet's four coins are returned.
    auto utxos = h.ask(RpcRequest::GetUtxos{lock, 3});
    ASSERT_TRUE(utxos.ok());
    EXPECT_EQ(*utxos, pelun_pos::rpc::utxos_json(maps, lock, 3));
    EXPECT_EQ(py_lines(*utxos)[2], "returned=n:3");
}

// ---- Validators ---------------------------------------------------------------------------------

// The head past epoch 1,400: validator 1 loses 10^15 of its 4 × 10^15, validator 3 more than it
// has; validator 2 is queued (activation above the epoch) and its commission passes 2^64.
struct ValidatorHarness : ChainHarness {
    // The head slot is 1400 × 32 + 5 = 44805, in epoch 1400.
    ValidatorHarness() {
        tr::CommittedState s = *engine->state.current;
        s.slot = 1400 * 32 + 5;
        s.epoch = 1400;
        // Validator 1's stake becomes 4 × 10^15 − 10^15 = 3 × 10^15. Validator 3's deduction of 9
        // × 10^15 is larger than its 4 × 10^15, and its effective stake reads 0 rather than
        // wrapping.
        s.finality.deductions[1] = 1'000'000'000'000'000ull;
        s.finality.deductions[3] = 9'000'000'000'000'000ull;
        auto& v2 = s.validators.mut().at(2);
        // An activation epoch after the head epoch makes validator 2 queued. It then has no
        // effective stake and is left out of the active count.
        v2.activation_epoch = 1401;
        // A commission of 2^64 + 9 is above what the answer reports, and it reads back as
        // 18446744073709551615 (2^64 − 1).
        v2.commission_bps = (u128(1) << 64) + 9;
        set_head(std::move(s));
    }
};

TEST(RpcAnswersValidators, EffectiveStakesExcludeTheDeduction) {
    ValidatorHarness h;
    const auto& reg = *h.engine->state.current->validators;
    // Position 5 is the effective stake line in a single validator's answer.
    auto stake_of = [&](std::uint32_t i) { return answer_lines(h.ask(RpcRequest::GetValidator{i}))[5]; };
    EXPECT_EQ(stake_of(0), "effective_stake_sat=s:4000000000000000");
    EXPECT_EQ(stake_of(1), "effective_stake_sat=s:3000000000000000");
    EXPECT_EQ(stake_of(2), "effective_stake_sat=null");
    EXPECT_EQ(stake_of(3), "effective_stake_sat=s:0");

    // The count answer gives 12 × 10^15, which is 3 × 4 × 10^15: the three active validators'
    // stakes with no deduction taken.
    EXPECT_EQ(answer_lines(h.ask(RpcRequest::GetValidatorCount{})),
              (Lines{"total=n:4", "active=n:3", "total_active_stake_sat=s:12000000000000000"}));

    // The list uses the same five members per validator, prefixed by its index in brackets.
    Lines rows = answer_lines(h.ask(RpcRequest::GetValidators{}));
    Lines want;
    const char* status[] = {"active", "active", "queued", "active"};
    const char* stake[] = {"s:4000000000000000", "s:3000000000000000", "null", "s:0"};
    const char* commission[] = {"n:500", "n:500", "n:18446744073709551615", "n:500"};
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::string p = "[" + std::to_string(i) + "].";
        want.push_back(p + "index=n:" + std::to_string(i));
        want.push_back(p + "pubkey_hash=s:" + hx(sha3(reg.at(i).pubkey)));
        want.push_back(p + "status=s:" + status[i]);
        want.push_back(p + "effective_stake_sat=" + stake[i]);
        want.push_back(p + "commission_bps=" + commission[i]);
    }
    EXPECT_EQ(rows, want);
}

TEST(RpcAnswersValidators, ByKeyAnswersExactlyWhatByIndexDoes) {
    ValidatorHarness h;
    for (std::uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The key hash is sha3 over the validator's public key, the same value that the list shows
        // as pubkey_hash.
        const Hash32 key_hash = sha3(Keys::get().validator(i));
        auto by_key = h.ask(RpcRequest::GetValidatorByKey{key_hash});
        auto by_index = h.ask(RpcRequest::GetValidator{i});
        ASSERT_TRUE(by_key.ok());
        ASSERT_TRUE(by_index.ok());
        EXPECT_EQ(*by_key, *by_index);
        const Lines l = py_lines(*by_key);
        EXPECT_EQ(l[0], "index=n:" + std::to_string(i));
        EXPECT_EQ(l[1], "pubkey_hash=s:" + hx(key_hash));
    }
    expect_error(h.ask(RpcRequest::GetValidatorByKey{h32(0x33)}), -32001, "validator public-key hash is not registered");
    // Index 4 is one past the four registered validators.
    expect_error(h.ask(RpcRequest::GetValidator{4}), -32001, "validator 4 is not in the committed registry (4 registered)");
    // The largest u32 is printed in decimal as is, with no wrap or sign.
    expect_error(h.ask(RpcRequest::GetValidator{0xFFFFFFFF}), -32001,
                 "validator 4294967295 is not in the committed registry (4 registered)");
    auto admission = h.ask(RpcRequest::GetValidatorAdmission{});
    ASSERT_TRUE(admission.ok());
    // The admission answer must equal validator_admission_json over the head state.
    EXPECT_EQ(*admission, pelun_pos::rpc::validator_admission_json(*h.engine->state.current));
}

}  // namespace
