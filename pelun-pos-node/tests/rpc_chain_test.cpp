// The engine's RPC answers over a real chain: the block builder's 100 slots (four validators with
// real keys, transfers between the real-key wallets at the epoch boundaries, slot 45 missed, a
// side-branch block at slot 90) fed to an engine through block ingestion; finality moves during
// the run. The expected answers come from the builder's blocks and states; every answer is read
// back by python3's json module.
#include <gtest/gtest.h>

#include "engine_chain_builder.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-node/src/engine/ingest.hpp"
#include "pelun-pos-node/src/engine/rpc_answers.hpp"
#include "rpc_test_util.hpp"

namespace engine_test {
namespace {

using pelun_pos::rpc::RpcRequest;
using rpc_test::py_lines;
using Lines = std::vector<std::string>;

constexpr std::uint64_t SLOTS = 100;
constexpr std::uint64_t MISSED = 45;
constexpr std::uint64_t MID = 60;  // the engine is asked once here, then again at the end

std::string hx(const Hash32& h) { return pelun::to_hex(h); }
Hash32 wallet_lock(std::size_t w) { return sha3(Keys::get().wallet(w)); }

// Slot -> (paying wallet, its allocation, receiving wallet).
const std::map<std::uint64_t, std::array<std::size_t, 3>> PAYMENTS = {
    {10, {0, 0, 1}}, {31, {1, 0, 2}}, {32, {2, 0, 0}}, {63, {0, 1, 1}},
    {64, {1, 1, 2}}, {95, {2, 1, 0}}, {96, {0, 2, 1}},
};
constexpr std::uint64_t PAID = 250'000'000'000ull;

struct RpcChain {
    ChainBuilder b;
    std::vector<BlockEnvelope> chain;             // canonical, in slot order
    std::map<std::uint64_t, Hash32> id_at;        // canonical slot -> id (0: genesis)
    std::map<Hash32, std::uint64_t> slot_of;      // canonical id -> slot
    std::map<std::uint64_t, tr::PosTransaction> tx_at;
    BlockEnvelope side;
    tr::PosTransaction side_tx;  // carried by the side block alone

    RpcChain() {
        Hash32 parent = b.genesis_id;
        id_at[0] = parent;
        slot_of[parent] = 0;
        for (std::uint64_t s = 1; s <= SLOTS; ++s) {
            if (s == MISSED) continue;
            BlockOptions o;
            if (auto p = PAYMENTS.find(s); p != PAYMENTS.end()) {
                const auto [from, n, to] = p->second;
                tr::PosTransaction tx = b.pay(from, n, PAID, parent, s);
                // Paid to the receiving wallet's key instead of the builder's fixed script.
                auto& t = std::get<tr::Transfer>(tx.v);
                t.outputs[0].script_hash = wallet_lock(to);
                t.inputs[0].signature = Keys::get().sign_wallet(from, tx.checked_signing_root(s / 32));
                tx_at.emplace(s, tx);
                o.txs.push_back(tx);
            }
            chain.push_back(b.build(parent, s, o));
            parent = ChainBuilder::id_of(chain.back());
            id_at[s] = parent;
            slot_of[parent] = s;
        }
        // The side block differs from the canonical one of slot 90 by a payment of its own.
        BlockOptions o;
        side_tx = b.pay(2, 2, PAID, id_at.at(89), 90);
        o.txs.push_back(side_tx);
        side = b.build(id_at.at(89), 90, o);
    }
    static RpcChain& get() {
        static RpcChain x;
        return x;
    }
    const tr::CommittedState& state_at(std::uint64_t slot) const { return *b.state_of(id_at.at(slot)); }
    std::uint64_t height_of(std::uint64_t slot) const {
        std::uint64_t h = 0;
        for (const auto& [s, id] : id_at) h += (s != 0 && s <= slot) ? 1 : 0;
        return h;
    }
    // How final a canonical slot is against a head state, from the slots of its checkpoints.
    std::string finality(const tr::CommittedState& head, std::uint64_t slot) const {
        if (slot <= slot_of.at(head.finality.finalized.root)) return "finalized";
        if (slot <= slot_of.at(head.finality.justified.root)) return "justified";
        return "canonical";
    }
};

Lines ok_lines(const eng::RpcOutcome& r) {
    if (!r.ok()) throw std::runtime_error("error answer: " + r.error().message);
    return py_lines(*r);
}

Lines expected_block(const RpcChain& x, const BlockEnvelope& b, const tr::CommittedState& head, bool canonical) {
    const std::uint64_t s = b.header.slot;
    return rpc_test::block_lines(b, canonical ? std::optional(x.height_of(s)) : std::nullopt,
                                 canonical ? x.finality(head, s) : "not_canonical", GENESIS_MS, SLOT_MS);
}

// An engine fed the chain up to `last` (and the side block when last is the end).
struct Fed {
    EngineHarness h;
    explicit Fed(const RpcChain& x) : h(false, std::nullopt, x.b.manifest) {
        h.engine->live = true;
        h.at_wall_slot(SLOTS);
    }
    void feed(const RpcChain& x, std::uint64_t first, std::uint64_t last) {
        for (const auto& blk : x.chain) {
            if (blk.header.slot < first || blk.header.slot > last) continue;
            ASSERT_EQ(eng::ingest_from_judged(*h.engine, blk, eng::IngestSource::Network), eng::IngestVerdict::Accepted)
                << blk.header.slot;
        }
    }
    template <class R>
    eng::RpcOutcome ask(R r) {
        return eng::serve_rpc(*h.engine, RpcRequest{std::move(r)});
    }
    std::string tx_status(const Hash32& txid) { return ok_lines(ask(RpcRequest::GetTxStatus{txid})).at(0); }
};

std::string expected_status(const RpcChain& x, const tr::CommittedState& head, std::uint64_t slot) {
    const std::string f = x.finality(head, slot);
    return "status=s:" + (f == "canonical" ? std::string("included") : f);
}

TEST(RpcChain, BlocksTransactionsAndFinalityAsTheChainGrows) {
    const RpcChain& x = RpcChain::get();
    const tr::CommittedState& mid = x.state_at(MID);
    const tr::CommittedState& head = x.state_at(SLOTS);
    ASSERT_GE(head.finality.finalized.epoch, 1u) << "the chain must finalize for this test to mean anything";
    ASSERT_NE(mid.finality.justified, head.finality.justified) << "finality must move between the two looks";

    Fed f(x);
    f.feed(x, 1, MID);
    ASSERT_EQ(f.h.engine->state.current->compute_root(), mid.compute_root());
    // At slot 60, as the state of slot 60 sees it.
    for (std::uint64_t s : {1ull, 10ull, 31ull, 32ull, 44ull, 46ull, 60ull}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetBlockBySlot{s})),
                  expected_block(x, x.b.block(x.id_at.at(s)), mid, true));
    }
    for (const auto& [s, tx] : x.tx_at) {
        if (s <= MID) EXPECT_EQ(f.tx_status(tx.txid()), expected_status(x, mid, s)) << s;
        else EXPECT_EQ(f.tx_status(tx.txid()), "status=s:unknown") << s;
    }
    const auto fh_mid = x.height_of(x.slot_of.at(mid.finality.finalized.root));
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetBlockCount{})),
              (Lines{"height=n:" + std::to_string(x.height_of(MID)), "slot=n:60", "epoch=n:1",
                     "finalized_height=n:" + std::to_string(fh_mid),
                     "justified_epoch=n:" + std::to_string(mid.finality.justified.epoch),
                     "finalized_epoch=n:" + std::to_string(mid.finality.finalized.epoch)}));

    // The rest, then the side block, which fork choice leaves off the chain.
    f.feed(x, MID + 1, SLOTS);
    const eng::IngestVerdict side = eng::ingest_from_judged(*f.h.engine, x.side, eng::IngestSource::Network);
    ASSERT_EQ(side, eng::IngestVerdict::Accepted);
    ASSERT_EQ(f.h.engine->canonical.back().second, x.id_at.at(SLOTS));
    ASSERT_EQ(f.h.engine->state.current->compute_root(), head.compute_root());

    for (const auto& blk : x.chain) {
        SCOPED_TRACE(blk.header.slot);
        const Lines want = expected_block(x, blk, head, true);
        EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetBlockBySlot{blk.header.slot})), want);
        EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetBlockById{ChainBuilder::id_of(blk)})), want);
    }
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetBlockById{ChainBuilder::id_of(x.side)})),
              expected_block(x, x.side, head, false));
    EXPECT_EQ(f.tx_status(x.side_tx.txid()), "status=s:unknown");
    const std::string tail = "; a slot with no block is a missed proposal, not an error";
    auto missed = f.ask(RpcRequest::GetBlockBySlot{MISSED});
    ASSERT_FALSE(missed.ok());
    EXPECT_EQ(missed.error().code, -32007);
    EXPECT_EQ(missed.error().message, "no canonical block at slot 45 (head is at slot 100)" + tail);

    // Genesis by slot and by id.
    const Lines g = ok_lines(f.ask(RpcRequest::GetBlockBySlot{0}));
    EXPECT_EQ(g, ok_lines(f.ask(RpcRequest::GetBlockById{x.b.genesis_id})));
    EXPECT_EQ(g[0], "block_id=s:" + hx(x.b.genesis_id));
    EXPECT_EQ(g[5], "height=n:0");
    EXPECT_EQ(g[16], "finality=s:finalized");
    EXPECT_EQ(g[18], "tx_count=n:0");
    EXPECT_EQ(g[19], "attestation_count=n:0");
    EXPECT_TRUE(eng::envelope_by_id(*f.h.engine, x.b.genesis_id)->signature.empty());

    // Transactions: their status now, and at the finalized epoch's boundary.
    for (const auto& [s, tx] : x.tx_at) EXPECT_EQ(f.tx_status(tx.txid()), expected_status(x, head, s)) << s;
    const std::uint64_t F = head.finality.finalized.epoch;
    ASSERT_EQ(head.finality.finalized.root, x.id_at.at(32 * F - 1)) << "the checkpoint block is the one before 32F";
    EXPECT_EQ(f.tx_status(x.tx_at.at(32 * F - 1).txid()), "status=s:finalized");
    EXPECT_NE(f.tx_status(x.tx_at.at(32 * F).txid()), "status=s:finalized");
}

TEST(RpcChain, ChainSummaryBalancesAndOutputs) {
    const RpcChain& x = RpcChain::get();
    const tr::CommittedState& head = x.state_at(SLOTS);
    Fed f(x);
    f.feed(x, 1, SLOTS);
    ASSERT_EQ(eng::ingest_from_judged(*f.h.engine, x.side, eng::IngestSource::Network), eng::IngestVerdict::Accepted);

    pelun::u128 stake = 0;
    for (const auto& r : head.duty_roster_at(head.epoch)) stake += r.weight;
    const auto fee = pelun_pos_committee::fee_market::next_base_fee_at(head, head.epoch);
    const auto& fin = head.finality;
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetChainInfo{})),
              (Lines{
                  "block_id=s:" + hx(x.id_at.at(SLOTS)),
                  "slot=n:100",
                  "height=n:99",
                  "finalized_height=n:" + std::to_string(x.height_of(x.slot_of.at(fin.finalized.root))),
                  "epoch=n:3",
                  "slot_in_epoch=n:4",
                  "slots_per_epoch=n:32",
                  "state_root=s:" + hx(x.b.block(x.id_at.at(SLOTS)).header.state_root),
                  "justified.epoch=n:" + std::to_string(fin.justified.epoch),
                  "justified.root=s:" + hx(fin.justified.root),
                  "finalized.epoch=n:" + std::to_string(fin.finalized.epoch),
                  "finalized.root=s:" + hx(fin.finalized.root),
                  "previous_justified.epoch=n:" + std::to_string(fin.previous_justified.epoch),
                  "previous_justified.root=s:" + hx(fin.previous_justified.root),
                  "validators.total=n:4",
                  "validators.active=n:4",
                  "total_active_stake_sat=s:" + pelun::u128_to_string(stake),
                  "base_fee_millisat_per_gas=s:" + pelun::u128_to_string(head.base_fee),
                  "next_base_fee_millisat_per_gas=s:" + pelun::u128_to_string(fee),
                  "mempool=n:0",
                  "blocks_known=n:100",  // 99 canonical and the side block
                  "wall_slot=n:100",
                  "behind_by_slots=n:0",
                  "transport.name=s:libp2p",
                  "transport.peers.devnet=null",
                  "transport.peers.libp2p=n:0",
              }));

    // Balances of the three wallets, as the builder's head state holds them.
    for (std::size_t w = 0; w < Keys::WALLETS; ++w) {
        SCOPED_TRACE(w);
        const auto& maps = head.utxos.maps();
        const auto& set = maps.by_script_hash.at(wallet_lock(w));
        pelun::u128 sum = 0;
        for (const auto& op : set) sum += maps.entries.at(op).value_sat;
        EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetBalance{wallet_lock(w)})),
                  (Lines{"script_hash=s:" + hx(wallet_lock(w)), "balance_sat=s:" + pelun::u128_to_string(sum),
                         "utxo_count=n:" + std::to_string(set.size())}));
        const Lines page = ok_lines(f.ask(RpcRequest::GetUtxos{wallet_lock(w), 2}));
        EXPECT_EQ(page[1], "total=n:" + std::to_string(set.size()));
        EXPECT_EQ(page[2], "returned=n:2");
        EXPECT_EQ(page[3], "truncated=b:true");
        EXPECT_EQ(page[4], "utxos[0].txid=s:" + hx(set.begin()->txid));
    }

    // The payment of slot 10: its input spent, its first output held by wallet 1.
    const tr::PosTransaction& paid = x.tx_at.at(10);
    const tr::OutPoint spent = wallet_coin(x.b.manifest, 0, 0);
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetTxOut{spent.txid, spent.vout})),
              (Lines{"txid=s:" + hx(spent.txid), "vout=n:0", "unspent=b:false", "utxo=null", "at_slot=n:100"}));
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetTxOut{paid.txid(), 0})),
              (Lines{"txid=s:" + hx(paid.txid()), "vout=n:0", "unspent=b:true", "utxo.txid=s:" + hx(paid.txid()),
                     "utxo.vout=n:0", "utxo.value_sat=s:250000000000", "utxo.script_hash=s:" + hx(wallet_lock(1)),
                     "at_slot=n:100"}));

    // A new payment sent twice, then pending; included and pending at once reports the inclusion.
    const tr::PosTransaction next = x.b.pay(2, 3, PAID, x.id_at.at(SLOTS), SLOTS + 1);
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::SendRawTransaction{next})).at(1), "status=s:accepted");
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::SendRawTransaction{next})).at(1), "status=s:duplicate");
    EXPECT_EQ(f.tx_status(next.txid()), "status=s:pending");
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetMempoolInfo{})).at(0), "size=n:1");
    // Re-offered after inclusion: its input is spent at the head and no pending transaction makes
    // it, so admission refuses it; held pending anyway, its inclusion is what is reported.
    const tr::PosTransaction& again = x.tx_at.at(96);
    const auto refused = f.ask(RpcRequest::SendRawTransaction{again});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, -32008);
    EXPECT_EQ(refused.error().message,
              "transfer spends an output this chain does not have and no pending transaction creates \xE2\x80\x94 it "
              "cannot apply until that output exists \xE2\x80\x94 this transaction cannot be admitted; retrying the "
              "same bytes will not help");
    ASSERT_TRUE(f.h.engine->mempool.insert(again.canonical_bytes(), again));
    EXPECT_EQ(f.tx_status(again.txid()), expected_status(x, head, 96));

    // Validators on the chain's head: by key exactly as by index.
    for (std::uint32_t v = 0; v < 4; ++v) {
        auto by_key = f.ask(RpcRequest::GetValidatorByKey{sha3(Keys::get().validator(v))});
        auto by_index = f.ask(RpcRequest::GetValidator{v});
        ASSERT_TRUE(by_key.ok() && by_index.ok());
        EXPECT_EQ(*by_key, *by_index);
        EXPECT_EQ(py_lines(*by_key)[3], "state=s:active");
    }
    EXPECT_EQ(ok_lines(f.ask(RpcRequest::GetValidatorCount{})),
              (Lines{"total=n:4", "active=n:4", "total_active_stake_sat=s:" + pelun::u128_to_string(stake)}));
}

}  // namespace
}  // namespace engine_test
