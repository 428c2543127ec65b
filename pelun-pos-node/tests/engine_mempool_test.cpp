// The mempool after admission: packing a proposal, the upkeep after a block (inclusion, lifecycle
// revalidation, the TTL, the stale-input sweep), bars and the inclusion record.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixture.hpp"

namespace {

using namespace engine_test;

// An unsigned transfer put straight into the mempool: counted size `declared` (above its
// canonical length), priority `tip`; `seed` keeps the bytes distinct.
Bytes put(EngineHarness& h, std::uint64_t declared, u128 tip, std::uint32_t seed) {
    tr::Transfer t;
    Bytes key(48, static_cast<std::uint8_t>(seed));
    key[1] = static_cast<std::uint8_t>(seed >> 8);
    t.inputs.push_back(tr::TransferInput{h32(0x90), seed, key, Bytes(4, 1)});
    t.outputs.push_back(tr::TxOutput{5000, h32(0x55)});
    t.declared_bytes = declared;
    t.tip_rate = tip;
    auto tx = wrap(t);
    Bytes bytes = tx.canonical_bytes();
    EXPECT_TRUE(h.engine->mempool.insert(bytes, std::move(tx)));
    // Gives the entry admission slot 0 beside its mempool record, so the admission_slots map and
    // the mempool hold the same keys.
    h.engine->admission_slots.emplace(bytes, 0);
    return bytes;
}

std::vector<Bytes> keys_of(const std::vector<tr::PosTransaction>& txs) {
    std::vector<Bytes> out;
    for (const auto& t : txs) out.push_back(t.canonical_bytes());
    return out;
}

// Packing takes the highest priority first and stops at the first transaction that would exceed
// the byte budget. Here 200'000 fits and 70'000 does not, so the 10'000 one is never reached even
// though it would fit. At epoch 0 the budget is therefore at least 200'000 and below 270'000.
TEST(EngineMempoolPacking, BudgetStopsAtTheFirstMisfit) {
    EngineHarness h;
    const Bytes a = put(h, 200'000, 30, 1);
    put(h, 70'000, 20, 2);
    put(h, 10'000, 10, 3);
    EXPECT_EQ(keys_of(eng::select_transactions(*h.engine, 0)), std::vector<Bytes>{a});
}

TEST(EngineMempoolPacking, EpochsBelowAndFrom800) {
    EngineHarness h;
    const Bytes a = put(h, 200'000, 30, 1);
    const Bytes b = put(h, 200'000, 20, 2);
    // Below epoch 800 only one 200'000-byte transfer fits. From epoch 800 both fit, so the budget
    // there is at least 400'000.
    EXPECT_EQ(keys_of(eng::select_transactions(*h.engine, 799)), std::vector<Bytes>{a});
    EXPECT_EQ(keys_of(eng::select_transactions(*h.engine, 800)), (std::vector<Bytes>{a, b}));
}

TEST(EngineMempoolPacking, AtMost256AndEqualPrioritiesInByteOrder) {
    EngineHarness h;
    std::vector<Bytes> low;
    // Declared size 0 keeps the byte budget out of the way, so only the 256-entry cap limits the
    // pick. The seeds start at 100 so they never collide with seed 5.
    for (std::uint32_t i = 0; i < 300; ++i) low.push_back(put(h, 0, 7, 100 + i));
    const Bytes top = put(h, 0, 9, 5);
    const auto picked = keys_of(eng::select_transactions(*h.engine, 0));
    ASSERT_EQ(picked.size(), 256u);
    // Priority 9 outranks every priority-7 entry, so it is picked first regardless of its bytes.
    EXPECT_EQ(picked[0], top);
    // std::sort on Bytes orders them lexicographically. The 255 remaining places go to the
    // smallest canonical encodings among the equal priorities.
    std::sort(low.begin(), low.end());
    EXPECT_EQ(std::vector<Bytes>(picked.begin() + 1, picked.end()), std::vector<Bytes>(low.begin(), low.begin() + 255));
}

// A block at `slot` carrying txs, on the canonical index, followed by the upkeep.
void apply_block(EngineHarness& h, std::uint64_t slot, const std::vector<tr::PosTransaction>& txs = {}) {
    // The canonical index is pushed before the upkeep runs, so the head slot the upkeep sees is
    // `slot`.
    h.push_canonical(slot);
    pelun_pos_committee::header::BlockEnvelope b;
    b.header.slot = slot;
    // The body carries the canonical encodings, while the decoded transactions are passed
    // alongside for inclusion and revalidation.
    for (const auto& t : txs) b.body.transactions.push_back(t.canonical_bytes());
    eng::mempool_after_block(*h.engine, b, txs);
}

TEST(EngineMempoolUpkeep, TtlCountsHeadSlotsFromAdmission) {
    EngineHarness h;
    h.fund(coins(0x01));
    h.fund(coins(0x02), 1);
    h.engine->live = true;
    h.push_canonical(10);
    const auto tx = simple_transfer(0, 0x01, 0, 2);
    const auto kept = simple_transfer(1, 0x02, 0, 2);
    ASSERT_TRUE(eng::on_transaction(*h.engine, tx).ok());
    apply_block(h, 50);
    // Admitted under head slot 50, so this transfer's age counts from 50, while `tx` counts from
    // head slot 10.
    ASSERT_TRUE(eng::on_transaction(*h.engine, kept).ok());
    apply_block(h, 110);
    // At slot 110, `tx` has waited 110 − 10 = 100 slots. That is not more than 100, so it stays.
    EXPECT_TRUE(h.engine->mempool.contains(tx.canonical_bytes()));
    EXPECT_TRUE(h.err.empty());
    // At slot 111 the age is 101, above the limit, so `tx` is dropped. `kept` is only 61 slots old
    // and stays.
    apply_block(h, 111);
    EXPECT_FALSE(h.engine->mempool.contains(tx.canonical_bytes()));
    EXPECT_FALSE(h.engine->admission_slots.count(tx.canonical_bytes()));
    EXPECT_TRUE(h.engine->mempool.contains(kept.canonical_bytes()));
    EXPECT_EQ(h.engine->expired_txs.value, 1u);
    ASSERT_EQ(h.err.size(), 1u);
    EXPECT_EQ(h.err[0],
              "[slot 111] mempool TTL: dropped 1 transaction(s) unincluded for more than 100 slots (1 left, 1 dropped "
              "for age so far)");
    // A gap in head slots: the next block at 300 expires the other one.
    apply_block(h, 300);
    // Age counts head slots, not blocks: 300 − 50 = 250 is above 100 in a single step, so `kept`
    // goes too.
    EXPECT_TRUE(h.engine->mempool.empty());
    EXPECT_EQ(h.engine->expired_txs.value, 2u);
    EXPECT_EQ(h.err.back(),
              "[slot 300] mempool TTL: dropped 1 transaction(s) unincluded for more than 100 slots (0 left, 2 dropped "
              "for age so far)");
}

TEST(EngineMempoolUpkeep, IncludedTransactionsLeaveAndAreRecorded) {
    EngineHarness h;
    h.fund(coins(0x03));
    const auto tx = simple_transfer(0, 0x03, 0, 2);
    ASSERT_TRUE(eng::on_transaction(*h.engine, tx).ok());
    apply_block(h, 4, {tx});
    EXPECT_TRUE(h.engine->mempool.empty());
    EXPECT_TRUE(h.engine->admission_slots.empty());
    // The inclusion record maps the txid to the slot of the block that carried it.
    EXPECT_EQ(h.engine->included_txs.slot_of(tx.txid()), 4u);
    // Leaving by inclusion is not counted as expiry.
    EXPECT_EQ(h.engine->expired_txs.value, 0u);
}

tr::CommittedState at_slot(const tr::CommittedState& base, std::uint64_t slot) {
    // Works on a clone, so the base state is left unchanged. The epoch follows from 32 slots per
    // epoch; for example, slot 40 gives epoch 1.
    tr::CommittedState s = base.clone();
    s.slot = slot;
    s.epoch = slot / 32;
    return s;
}

TEST(EngineMempoolUpkeep, StaleInputSweepMarksThenEvictsAndBars) {
    EngineHarness h;
    h.engine->live = true;
    const auto& m = h.manifest_copy;
    const auto gone = transfer({.inputs = {wallet_coin(m, 0, 0), wallet_coin(m, 0, 1)}, .wallet = 0});
    const auto back = transfer({.inputs = {wallet_coin(m, 1, 0)}, .wallet = 1});
    const auto fine = transfer({.inputs = {wallet_coin(m, 2, 0)}, .wallet = 2});
    for (const auto* tx : {&gone, &back, &fine}) ASSERT_TRUE(eng::on_transaction(*h.engine, *tx).ok());

    // Each of `gone` and `back` loses one input in this head, while `fine` keeps its input.
    tr::CommittedState missing = at_slot(h.genesis_state, 5);
    missing.utxos.remove(wallet_coin(m, 0, 1));
    missing.utxos.remove(wallet_coin(m, 1, 0));
    h.set_head(missing);
    // The first sweep in epoch 0 only marks the two as suspects. Nothing leaves yet.
    eng::stale_input_sweep(*h.engine);
    EXPECT_EQ(h.engine->stale_suspects, (std::set<Bytes>{gone.canonical_bytes(), back.canonical_bytes()}));
    EXPECT_EQ(h.engine->mempool.size(), 3u);
    EXPECT_EQ(h.engine->last_sweep_epoch, 0u);

    // Same head epoch: no second sweep.
    h.set_head(at_slot(missing, 31));
    eng::stale_input_sweep(*h.engine);
    EXPECT_EQ(h.engine->mempool.size(), 3u);

    // The next epoch: one input came back, the other is still missing.
    tr::CommittedState next = at_slot(h.genesis_state, 40);
    next.utxos.remove(wallet_coin(m, 0, 1));
    h.set_head(next);
    // The bar end is taken from the wall slot, 45, not from the head slot, 40.
    h.at_wall_slot(45);
    eng::stale_input_sweep(*h.engine);
    // In epoch 1 `gone` is still missing an input, so it is evicted and barred. `back` has its
    // input again and stays. The suspect set is cleared in both cases.
    EXPECT_FALSE(h.engine->mempool.contains(gone.canonical_bytes()));
    EXPECT_TRUE(h.engine->mempool.contains(back.canonical_bytes()));
    EXPECT_TRUE(h.engine->mempool.contains(fine.canonical_bytes()));
    EXPECT_TRUE(h.engine->stale_suspects.empty());
    ASSERT_EQ(h.engine->tx_bars.count(gone.canonical_bytes()), 1u);
    // The bar lasts 128 slots from the wall slot: 45 + 128 = 173.
    EXPECT_EQ(h.engine->tx_bars.at(gone.canonical_bytes()).until_slot, 45u + 128);
    ASSERT_EQ(h.err.size(), 1u);
    EXPECT_EQ(h.err[0],
              "[epoch 1] mempool sweep: evicted 1 transaction(s) spending outputs this chain does not have; 2 left, 1 "
              "barred");
    // A sweep eviction is counted neither as expiry nor as a low-fee eviction.
    EXPECT_EQ(h.engine->expired_txs.value, 0u);
    EXPECT_EQ(h.engine->evicted_low_fee.value, 0u);
}

TEST(EngineMempoolUpkeep, LifecycleTransactionTheHeadNoLongerAdmitsLeavesQuietly) {
    EngineHarness h;
    h.engine->live = true;
    const std::uint64_t epoch = 2884;
    // Epoch 2884 starts at slot 2884 × 32 = 92288, and the exit is made for that same epoch.
    h.set_head(at_slot(h.genesis_state, epoch * 32));
    h.fund(coins(0x05));
    h.push_canonical(epoch * 32);
    h.at_wall_slot(epoch * 32 + 3);
    const auto exit = exit_v2(1, epoch);
    const auto tx = simple_transfer(0, 0x05, 0, 2);
    ASSERT_TRUE(eng::on_transaction(*h.engine, exit).ok());
    ASSERT_TRUE(eng::on_transaction(*h.engine, tx).ok());
    // The exit is marked as a suspect so the test can check that its quiet removal also clears it
    // from the suspect set.
    h.engine->stale_suspects.insert(exit.canonical_bytes());

    // Still admissible under a head of the same epoch.
    h.set_head(at_slot(h.genesis_state, epoch * 32 + 1));
    // Slot 92289 is still epoch 2884, so revalidation keeps the exit.
    apply_block(h, epoch * 32 + 1);
    EXPECT_TRUE(h.engine->mempool.contains(exit.canonical_bytes()));

    h.set_head(at_slot(h.genesis_state, (epoch + 1) * 32));
    // Slot 92320 is epoch 2885. The exit no longer passes revalidation and leaves without a bar, a
    // counter increase or a logged line. The ordinary transfer is unaffected.
    apply_block(h, (epoch + 1) * 32);
    EXPECT_FALSE(h.engine->mempool.contains(exit.canonical_bytes()));
    EXPECT_FALSE(h.engine->admission_slots.count(exit.canonical_bytes()));
    EXPECT_TRUE(h.engine->stale_suspects.empty());
    EXPECT_TRUE(h.engine->mempool.contains(tx.canonical_bytes()));
    EXPECT_TRUE(h.engine->tx_bars.empty());
    EXPECT_EQ(h.engine->expired_txs.value + h.engine->evicted_low_fee.value + h.engine->bar_hits.value, 0u);
    EXPECT_TRUE(h.err.empty());
}

Bytes bar_key(std::uint32_t i) {
    Bytes b(4);
    // Keys are 4 bytes, big-endian, so byte order matches numeric order. For example, 5000 becomes
    // 00 00 13 88, and key 1 is the smallest.
    for (int j = 0; j < 4; ++j) b[3 - j] = static_cast<std::uint8_t>(i >> (8 * j));
    return b;
}

TEST(EngineMempoolBars, FullBarsLoseTheSmallestKey) {
    EngineHarness h;
    // This fills the bar table to 4096 entries, each ending at slot 1000.
    for (std::uint32_t i = 1; i <= 4096; ++i) h.engine->tx_bars.emplace(bar_key(i), eng::TxBar{1000, 3});
    // The table is full, so the smallest key, 1, makes room. The new bar ends at 10 + 128 = 138.
    eng::reject_transaction(*h.engine, bar_key(5000), 10);
    EXPECT_EQ(h.engine->tx_bars.size(), 4096u);
    EXPECT_FALSE(h.engine->tx_bars.count(bar_key(1)));
    EXPECT_TRUE(h.engine->tx_bars.count(bar_key(2)));
    EXPECT_EQ(h.engine->tx_bars.at(bar_key(5000)).until_slot, 138u);

    // Re-barring resets the hits and moves the until slot.
    h.engine->tx_bars.at(bar_key(5000)).hits = 9;
    // Even re-barring a key already present drops the smallest remaining key, 2, from the full
    // table. The end moves to 20 + 128 = 148.
    eng::reject_transaction(*h.engine, bar_key(5000), 20);
    EXPECT_EQ(h.engine->tx_bars.at(bar_key(5000)).hits, 0u);
    EXPECT_EQ(h.engine->tx_bars.at(bar_key(5000)).until_slot, 148u);
    EXPECT_FALSE(h.engine->tx_bars.count(bar_key(2)));

    // Bars whose until slot is not above the slot go first, whatever their keys; u64::MAX saturates.
    eng::reject_transaction(*h.engine, bar_key(1), 1000);
    EXPECT_EQ(h.engine->tx_bars.size(), 1u);  // every other bar ended at or before slot 1000
    EXPECT_TRUE(h.engine->tx_bars.count(bar_key(1)));
    // Adding 128 here would overflow, so the end is held at u64::MAX.
    eng::reject_transaction(*h.engine, bar_key(7), std::numeric_limits<std::uint64_t>::max() - 5);
    EXPECT_EQ(h.engine->tx_bars.at(bar_key(7)).until_slot, std::numeric_limits<std::uint64_t>::max());
}

TEST(EngineMempoolInclusion, KeepsTheNewest65536AndARerecordedTxidKeepsItsPlace) {
    EngineHarness h;
    std::vector<tr::PosTransaction> txs;
    for (std::uint32_t i = 0; i < 65536; ++i) txs.push_back(wrap(tr::Withdraw{i}));
    // This fills the inclusion record to its 65536-entry capacity, all at slot 1.
    eng::note_tx_slots(*h.engine, 1, txs);
    EXPECT_EQ(h.engine->included_txs.size(), 65536u);
    // The first is recorded again at slot 2: its slot changes, its place does not.
    eng::note_tx_slots(*h.engine, 2, {txs[0]});
    EXPECT_EQ(h.engine->included_txs.slot_of(txs[0].txid()), 2u);
    EXPECT_EQ(h.engine->included_txs.size(), 65536u);
    const auto fresh = wrap(tr::Withdraw{70000});
    // Since txs[0] kept its place as oldest, the fresh record pushes it out despite its newer
    // slot.
    eng::note_tx_slots(*h.engine, 3, {fresh});
    EXPECT_EQ(h.engine->included_txs.size(), 65536u);
    EXPECT_FALSE(h.engine->included_txs.contains(txs[0].txid()));
    EXPECT_EQ(h.engine->included_txs.slot_of(txs[1].txid()), 1u);
    EXPECT_EQ(h.engine->included_txs.slot_of(fresh.txid()), 3u);
    EXPECT_EQ(h.engine->included_txs.oldest(), txs[1].txid());

    // A record leaves from the middle only when it names the slot asked for; the others keep their
    // order, and the next new record fills the room without pushing out the oldest.
    auto& inc = h.engine->included_txs;
    // forget removes a record only when the slot matches. Slot 2 does not match, and a second
    // forget of the same record finds nothing.
    EXPECT_FALSE(inc.forget(txs[100].txid(), 2));
    EXPECT_TRUE(inc.forget(txs[100].txid(), 1));
    EXPECT_FALSE(inc.forget(txs[100].txid(), 1));
    EXPECT_EQ(inc.size(), 65535u);
    const auto later = wrap(tr::Withdraw{70001});
    // Forgetting left one free place, so this record takes it and txs[1] stays the oldest.
    eng::note_tx_slots(*h.engine, 4, {later});
    EXPECT_EQ(inc.size(), 65536u);
    EXPECT_EQ(inc.oldest(), txs[1].txid());
    const auto order = inc.in_order();
    // With txs[0] gone, index 98 holds txs[99]. With txs[100] forgotten, index 99 moves on to
    // txs[101].
    EXPECT_EQ(order[98], std::make_pair(txs[99].txid(), std::uint64_t{1}));
    EXPECT_EQ(order[99], std::make_pair(txs[101].txid(), std::uint64_t{1}));
    EXPECT_EQ(order.back(), std::make_pair(later.txid(), std::uint64_t{4}));
}

}  // namespace
