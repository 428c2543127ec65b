// Mempool admission through on_transaction: every Invalid text and rule boundary as one table,
// then inputs that must exist (at the head or in a pending transaction), the per-source quota,
// capacity with low-fee eviction, the byte cap, re-offers of pending transactions and bars. Frames
// are checked against the byte 4 and the canonical bytes laid side by side in the test. The
// made-up coins the transfers spend are put into the head state first.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine_fixture.hpp"

namespace {

using namespace engine_test;
using eng::Refusal;

// The Invalid texts, copied from the design's table; a run of 22 spaces is written as S22.
#define S22 "                      "
// Expected Invalid texts. Each row compares on_transaction's refusal against Refusal::invalid of
// one of these, so a one-character change in the engine's wording fails the table.
const std::string kOtherNetwork = "funded deposit belongs to a different genesis manifest";
const std::string kFundedNotActive = "funded validator admission is not active: FUNDED_VALIDATOR_ADMISSION_ACTIVATION_EPOCH is unarmed or not reached";
const std::string kFundedExpired = "funded deposit has expired";
const std::string kFundedAuth = "invalid funded deposit shape or hybrid PQ authorization";
const std::string kNoInputs = "transfer has no inputs — it spends nothing and cannot apply";
const std::string kNoOutputs = "transfer has no outputs — it pays no one and cannot apply";
const std::string kTooManyOutputs = "transfer creates more outputs than the per-transaction cap —" S22 "each output is a permanent ledger entry on every node";
const std::string kDust = "transfer creates a dust or zero-value output — below the minimum" S22 "output value, it grows the permanent ledger for (almost) nothing";
const std::string kTip = "transfer names a tip above the consensus ceiling — no block could carry it";
const std::string kGas = "transfer declares more gas than a whole block may spend — no block could carry it";
const std::string kDeclared = "transfer declares far more bytes than its encoding carries — the declared size is what the block byte cap counts, so this would crowd honest transactions out of blocks without carrying anything";
const std::string kBadSig = "transfer carries a signature that does not verify";
const std::string kV2NotActive = "deduplicated transfers (tag 0x06) are not active: the format ships behind a flag day (TRANSFER_WITNESS_DEDUP_ACTIVATION_EPOCH) that this chain has not reached";
const std::string kNoWitness = "deduplicated transfer carries no witness keys — nothing authorises it";
const std::string kRepeatedWitness = "deduplicated transfer repeats a witness key — one entry per owner";
const std::string kKeyIndex = "transfer input names a witness index outside the table";
const std::string kUnreferenced = "witness table carries an entry no input references — unpaid padding";
const std::string kDeposit = "deposits are not accepted: bonding is not yet funded from the UTXO set, so a deposit would create stake without spending coins";
const std::string kExit = "exits are not accepted: the Exit message is not authenticated, so anyone could retire any validator irreversibly";
const std::string kDelegate = "delegations are not accepted: bonding is not yet funded from the UTXO set, so a delegation would create stake without spending coins";
const std::string kWithdrawNotActive = "validator withdrawals (tag 0x0D) are not active";
const std::string kExitV2NotActive = "authenticated exits (tag 0x0C) are not active: the format ships behind a flag day (EXIT_AUTH_ACTIVATION_EPOCH) that this chain has not reached, and lifecycle activation remains disabled";
const std::string kExitV2NoSig = "authenticated exit carries no signature — nothing authorises it";
const std::string kExitV2Epoch = "authenticated exit is signed for a different epoch than the one it would be included in; consensus binds the two, so this can never apply";
const std::string kRecommitNotActive = "RANDAO re-commits (tag 0x0A) are not active: the format ships" S22 "behind a flag day (RANDAO_RECOMMIT_ACTIVATION_EPOCH) that this" S22 "chain has not reached, and lifecycle activation remains disabled";
const std::string kEvidenceNotActive = "slashing evidence (tag 0x05) is not active: the transaction ships behind a flag day (SLASHING_EVIDENCE_ACTIVATION_EPOCH) that this chain has not reached, so no block could carry it";
const std::string kConflict = "funded deposit conflicts with a pending input or validator key";
const std::string kLifecycle = "lifecycle transaction fails committed-state validation";
const std::string kMissingInput = "transfer spends an output this chain does not have and no pending transaction creates — it cannot apply until that output exists";
#undef S22

// Slot 92,288 is the first slot of epoch 2,884 (92,288 / 32). In the rows, the lifecycle kinds get
// past their flag-day checks from this slot on and are refused one slot earlier.
constexpr std::uint64_t kLifecycleSlot = 92288;
// In the rows, TransferV2 is refused as not active at slot 25,599 and accepted from 25,600.
constexpr std::uint64_t kV2Slot = 25600;
// 10^22, built as 10^10 × 10^12 in 128-bit arithmetic because it does not fit in 64 bits. In the
// rows, a tip equal to it is admitted and one more is refused.
const u128 kTenTo22 = u128(10'000'000'000ull) * u128(1'000'000'000'000ull);

// An outcome: admitted (fresh), or refused with a refusal.
struct Expect {
    // An empty optional means admitted as a fresh transaction. A set refusal must equal the
    // engine's error exactly.
    std::optional<Refusal> refusal;
    static Expect admitted() { return {}; }
    static Expect invalid(const std::string& t) { return {Refusal::invalid(t)}; }
};

struct Row {
    std::string name;
    // make receives the row's own harness, so rows such as funded deposits can use that harness's
    // network and manifest coins.
    std::function<tr::PosTransaction(EngineHarness&)> make;
    std::uint64_t wall_slot;
    Expect expect;
};

// A signed transfer whose declared size is its own canonical length + over. The signature's length
// varies with what it signs, so the declared size is fixed once a signature keeps the length.
tr::PosTransaction with_declared(TransferSpec s, std::uint64_t over) {
    // Fixed-point search. Declare len + over, build and sign, then measure the canonical length.
    // If the length matches the len just used, the declared size is exactly canonical + over.
    // Otherwise retry with the measured length. After 100 misses the test fails and returns the
    // last build.
    std::uint64_t len = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        s.declared = len + over;
        tr::PosTransaction tx = transfer(s);
        const std::uint64_t got = tx.canonical_bytes().size();
        if (got == len) return tx;
        len = got;
    }
    ADD_FAILURE() << "no signature kept the canonical length";
    return transfer(s);
}

tr::PosTransaction slashing_evidence() {
    // Two proposals for the same slot 5 that differ only in their parent, wrapped as slashing
    // evidence.
    tr::ProposalPair p;
    p.first.header.slot = 5;
    p.second.header.slot = 5;
    p.second.header.parent = h32(1);
    return wrap(tr::SlashingEvidence{tr::EvidencePair{p}});
}

tr::PosTransaction recommit() {
    // The re-commit is stamped with the lifecycle epoch, so its rows separate the flag-day check
    // from the committed-state check.
    tr::RandaoRecommit c;
    c.validator = 1;
    c.commitment = h32(0x99);
    c.epoch = kLifecycleSlot / 32;
    c.signature = Bytes(10, 1);
    return wrap(c);
}

// The network defaults to the harness's own, and the deposit spends wallet 0's first manifest
// coin. Passing another hash gives a deposit for a different genesis manifest.
tr::PosTransaction funded(EngineHarness& h, std::optional<Hash32> network = std::nullopt) {
    return wrap(funded_deposit(network.value_or(h.network()), 0, Keys::VALIDATORS + 1,
                               {wallet_coin(h.manifest_copy, 0, 0)}));
}

// The two coins the table's transfers spend (funded in the head state), and one nobody created.
const tr::OutPoint kCoinA{h32(0xA1), 0}, kCoinB{h32(0xA2), 1}, kMadeUp{h32(0xA3), 0};

std::vector<Row> rows() {
    const std::uint64_t L = kLifecycleSlot;
    const tr::OutPoint a = kCoinA, b = kCoinB, c = kMadeUp;
    // Besides boundaries, several rows break more than one rule at once. Their expected text fixes
    // which check answers first: inputs, then outputs, then output cap, dust, tip, gas, declared
    // size, signature, and only then input existence. Wall slot 0 suits transfers; other rows move
    // the wall slot to either side of a flag day.
    return {
        {"transfer admitted", [=](EngineHarness&) { return transfer({.inputs = {a}}); }, 0, Expect::admitted()},
        {"no inputs", [](EngineHarness&) { return transfer({.inputs = {}}); }, 0, Expect::invalid(kNoInputs)},
        {"no inputs, no outputs and dust: the first rule",
         [](EngineHarness&) { return transfer({.inputs = {}, .outputs = 0, .value = 1, .sign = false}); }, 0,
         Expect::invalid(kNoInputs)},
        {"no outputs", [=](EngineHarness&) { return transfer({.inputs = {a}, .outputs = 0}); }, 0,
         Expect::invalid(kNoOutputs)},
        {"256 outputs", [=](EngineHarness&) { return transfer({.inputs = {a}, .outputs = 256}); }, 0,
         Expect::admitted()},
        {"257 outputs", [=](EngineHarness&) { return transfer({.inputs = {a}, .outputs = 257}); }, 0,
         Expect::invalid(kTooManyOutputs)},
        {"257 outputs of 999: the cap first",
         [=](EngineHarness&) { return transfer({.inputs = {a}, .outputs = 257, .value = 999, .sign = false}); }, 0,
         Expect::invalid(kTooManyOutputs)},
        {"value 999", [=](EngineHarness&) { return transfer({.inputs = {a}, .value = 999}); }, 0,
         Expect::invalid(kDust)},
        {"value 1,000", [=](EngineHarness&) { return transfer({.inputs = {a}, .value = 1000}); }, 0,
         Expect::admitted()},
        {"tip 10^22", [=](EngineHarness&) { return transfer({.inputs = {a}, .tip = kTenTo22}); }, 0,
         Expect::admitted()},
        {"tip 10^22 + 1", [=](EngineHarness&) { return transfer({.inputs = {a}, .tip = kTenTo22 + 1}); }, 0,
         Expect::invalid(kTip)},
        {"gas exactly 60,000,000: the declared-size rule answers",
         [=](EngineHarness&) { return transfer({.inputs = {a, b}, .declared = 3'740'594, .sign = false}); }, 0,
         Expect::invalid(kDeclared)},
        {"gas one byte over",
         [=](EngineHarness&) { return transfer({.inputs = {a, b}, .declared = 3'740'595, .sign = false}); }, 0,
         Expect::invalid(kGas)},
        {"gas saturating at u64::MAX declared bytes",
         [=](EngineHarness&) {
             // A maximal declared size must still be refused by the gas rule, so the gas derived
             // from it cannot wrap around to a small value.
             return transfer({.inputs = {a, b}, .declared = std::numeric_limits<std::uint64_t>::max(), .sign = false});
         },
         0, Expect::invalid(kGas)},
        {"declared = canonical + 4,589", [=](EngineHarness&) { return with_declared({.inputs = {a}}, 4589); }, 0,
         Expect::admitted()},
        {"declared = canonical + 4,590", [=](EngineHarness&) { return with_declared({.inputs = {a}}, 4590); }, 0,
         Expect::invalid(kDeclared)},
        {"signature that does not verify", [=](EngineHarness&) { return transfer({.inputs = {a}, .sign = false}); },
         0, Expect::invalid(kBadSig)},
        {"signature of another wallet's key",
         [=](EngineHarness&) {
             // Signed by wallet 0, then the input's public key is swapped for wallet 1's. The
             // signature no longer verifies against the key the input names.
             auto tx = transfer({.inputs = {a}, .wallet = 0});
             std::get<tr::Transfer>(tx.v).inputs[0].pubkey = Keys::get().wallet(1);
             return tx;
         },
         0, Expect::invalid(kBadSig)},
        {"TransferV2 at 25,599", [=](EngineHarness&) { return transfer_v2({0}, {{a, 0}}); }, kV2Slot - 1,
         Expect::invalid(kV2NotActive)},
        {"TransferV2 at 25,600", [=](EngineHarness&) { return transfer_v2({0}, {{a, 0}, {b, 0}}); }, kV2Slot,
         Expect::admitted()},
        {"TransferV2 without inputs", [](EngineHarness&) { return transfer_v2({0}, {}, 1, false); }, kV2Slot,
         Expect::invalid(kNoInputs)},
        {"TransferV2 without witness keys", [=](EngineHarness&) { return transfer_v2({}, {{a, 0}}); }, kV2Slot,
         Expect::invalid(kNoWitness)},
        {"TransferV2 tip 10^22 + 1", [=](EngineHarness&) { return transfer_v2({0}, {{a, 0}}, kTenTo22 + 1, false); },
         kV2Slot, Expect::invalid(kTip)},
        {"TransferV2 repeating a witness key", [=](EngineHarness&) { return transfer_v2({0, 0}, {{a, 0}, {b, 1}}); },
         kV2Slot, Expect::invalid(kRepeatedWitness)},
        {"TransferV2 key index outside the table", [=](EngineHarness&) { return transfer_v2({0}, {{a, 1}}); },
         kV2Slot, Expect::invalid(kKeyIndex)},
        {"TransferV2 unreferenced witness", [=](EngineHarness&) { return transfer_v2({0, 1}, {{a, 0}}); }, kV2Slot,
         Expect::invalid(kUnreferenced)},
        {"TransferV2 two owners", [=](EngineHarness&) { return transfer_v2({0, 1}, {{a, 1}, {b, 0}}); }, kV2Slot,
         Expect::admitted()},
        {"TransferV2 bad signature", [=](EngineHarness&) { return transfer_v2({0}, {{a, 0}}, 1, false); }, kV2Slot,
         Expect::invalid(kBadSig)},
        {"input nobody created", [=](EngineHarness&) { return transfer({.inputs = {c}}); }, 0,
         Expect::invalid(kMissingInput)},
        {"one of two inputs nobody created", [=](EngineHarness&) { return transfer({.inputs = {a, c}}); }, 0,
         Expect::invalid(kMissingInput)},
        {"input nobody created and a bad signature: the signature rule answers",
         [=](EngineHarness&) { return transfer({.inputs = {c}, .sign = false}); }, 0, Expect::invalid(kBadSig)},
        {"input nobody created and no outputs: the output rule answers",
         [=](EngineHarness&) { return transfer({.inputs = {c}, .outputs = 0}); }, 0, Expect::invalid(kNoOutputs)},
        {"TransferV2 input nobody created", [=](EngineHarness&) { return transfer_v2({0}, {{a, 0}, {c, 0}}); },
         kV2Slot, Expect::invalid(kMissingInput)},
        {"Deposit", [](EngineHarness&) { return wrap(tr::Deposit{}); }, L, Expect::invalid(kDeposit)},
        {"Exit", [](EngineHarness&) { return wrap(tr::Exit{3}); }, L, Expect::invalid(kExit)},
        {"Delegate", [](EngineHarness&) { return wrap(tr::Delegate{1, 2, 5, true}); }, L, Expect::invalid(kDelegate)},
        {"Withdraw at 92,287", [](EngineHarness&) { return wrap(tr::Withdraw{1}); }, L - 1,
         Expect::invalid(kWithdrawNotActive)},
        {"Withdraw at 92,288: the genesis head refuses it", [](EngineHarness&) { return wrap(tr::Withdraw{1}); }, L,
         Expect::invalid(kLifecycle)},
        {"ExitV2 at 92,287", [](EngineHarness&) { return exit_v2(1, (kLifecycleSlot - 1) / 32); }, L - 1,
         Expect::invalid(kExitV2NotActive)},
        {"ExitV2 at 92,288: the genesis head refuses it", [](EngineHarness&) { return exit_v2(1, L / 32); }, L,
         Expect::invalid(kLifecycle)},
        {"ExitV2 without signature", [](EngineHarness&) { return exit_v2(1, L / 32, false); }, L,
         Expect::invalid(kExitV2NoSig)},
        {"ExitV2 for the wall epoch - 1", [](EngineHarness&) { return exit_v2(1, L / 32 - 1); }, L + 40,
         Expect::invalid(kExitV2Epoch)},
        {"RandaoRecommit at 92,287", [](EngineHarness&) { return recommit(); }, L - 1,
         Expect::invalid(kRecommitNotActive)},
        {"RandaoRecommit at 92,288", [](EngineHarness&) { return recommit(); }, L, Expect::invalid(kLifecycle)},
        {"SlashingEvidence at 92,287", [](EngineHarness&) { return slashing_evidence(); }, L - 1,
         Expect::invalid(kEvidenceNotActive)},
        {"SlashingEvidence at 92,288", [](EngineHarness&) { return slashing_evidence(); }, L,
         Expect::invalid(kLifecycle)},
        {"funded deposit at 92,287", [](EngineHarness& h) { return funded(h); }, L - 1,
         Expect::invalid(kFundedNotActive)},
        {"funded deposit at 92,288: the genesis head refuses it", [](EngineHarness& h) { return funded(h); }, L,
         Expect::invalid(kLifecycle)},
        {"funded deposit of another network, before its flag day",
         [](EngineHarness& h) { return funded(h, h32(0x77)); }, L - 1, Expect::invalid(kOtherNetwork)},
        {"funded deposit past its expiry epoch", [](EngineHarness& h) { return funded(h); }, 3001 * 32,
         Expect::invalid(kFundedExpired)},
        {"funded deposit in its expiry epoch", [](EngineHarness& h) { return funded(h); }, 3001 * 32 - 1,
         Expect::invalid(kLifecycle)},
        {"funded deposit whose possession proof is another key's",
         [](EngineHarness& h) {
             // A deposit that is valid in every other way, whose possession signature is replaced
             // by validator key VALIDATORS + 2 signing the possession role root. The deposit names
             // VALIDATORS + 1, so the proof belongs to another key.
             auto d = funded_deposit(h.network(), 0, Keys::VALIDATORS + 1, {wallet_coin(h.manifest_copy, 0, 0)});
             d.possession_signature =
                 Keys::get().sign_deposit_role(Keys::VALIDATORS + 2, d.role_root(tr::funded::ROLE_POSSESSION));
             return wrap(d);
         },
         L, Expect::invalid(kFundedAuth)},
    };
}

// Each row gets a fresh harness, so no row's mempool, bars or counters reach another. The expected
// frame is built by hand before on_transaction runs.
TEST(EngineAdmission, TableOfRules) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        EngineHarness h;
        h.fund({kCoinA, kCoinB});
        h.at_wall_slot(row.wall_slot);
        const tr::PosTransaction tx = row.make(h);
        const Bytes frame = tx_frame_by_hand(tx);
        auto r = eng::on_transaction(*h.engine, tx);
        // As used throughout these tests, frames() returns the frames broadcast since its previous
        // call. An admission must broadcast exactly one frame and a refusal none.
        const auto frames = h.frames();
        if (!row.expect.refusal) {
            ASSERT_TRUE(r.ok()) << r.error().debug();
            EXPECT_FALSE(r->already_pending);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], frame);
            EXPECT_EQ(h.engine->mempool.size(), 1u);
            // The admission slot is keyed by canonical bytes. Every admitted transaction gets one
            // entry, and a refusal leaves the map empty.
            EXPECT_EQ(h.engine->admission_slots.count(tx.canonical_bytes()), 1u);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *row.expect.refusal) << r.error().debug();
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(h.engine->mempool.size(), 0u);
            EXPECT_TRUE(h.engine->admission_slots.empty());
        }
        // No table row may report a peer, evict a low-fee entry, hit a bar or log an error.
        EXPECT_EQ(h.reports, 0u);
        EXPECT_EQ(h.engine->evicted_low_fee.value, 0u);
        EXPECT_EQ(h.engine->bar_hits.value, 0u);
        EXPECT_TRUE(h.err.empty());
    }
}

// A pending funded deposit conflicts with a transfer spending one of its inputs; two transfers
// spending one output do not conflict.
TEST(EngineAdmission, ConflictsWithPendingFundedDeposits) {
    EngineHarness h;
    // This coin is the one funded() spends, so the pending deposit and the spender below name the
    // same input.
    const tr::OutPoint coin = wallet_coin(h.manifest_copy, 0, 0);
    const auto d = funded(h);
    // Inserted into the mempool directly. The genesis head would refuse to admit a funded deposit.
    ASSERT_TRUE(h.engine->mempool.insert(d.canonical_bytes(), d));

    const auto spender = transfer({.inputs = {coin}, .wallet = 0});
    auto r = eng::on_transaction(*h.engine, spender);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Refusal::invalid(kConflict));
    EXPECT_TRUE(h.frames().empty());

    // Wallet 0's second coin is not spent by the deposit, so this transfer is admitted. A second
    // transfer of the same coin differs only in tip and is admitted too: pending transfers may
    // spend the same output.
    const auto other = transfer({.inputs = {wallet_coin(h.manifest_copy, 0, 1)}, .wallet = 0});
    ASSERT_TRUE(eng::on_transaction(*h.engine, other).ok());
    const auto same_coin = transfer({.inputs = {wallet_coin(h.manifest_copy, 0, 1)}, .wallet = 0, .tip = 7});
    ASSERT_TRUE(eng::on_transaction(*h.engine, same_coin).ok());

    // A second deposit of the same validator key conflicts, whatever it spends.
    auto d2 = funded_deposit(h.network(), 1, Keys::VALIDATORS + 1, {wallet_coin(h.manifest_copy, 1, 0)});
    // funded_mempool_conflict is asked directly here. d2 shares the pending deposit's validator
    // key. d3 differs in both key and coin. d4 spends wallet 0's second coin, which both pending
    // transfers spend.
    EXPECT_TRUE(eng::funded_mempool_conflict(*h.engine, wrap(d2)));
    auto d3 = funded_deposit(h.network(), 1, Keys::VALIDATORS + 2, {wallet_coin(h.manifest_copy, 1, 0)});
    EXPECT_FALSE(eng::funded_mempool_conflict(*h.engine, wrap(d3)));
    auto d4 = funded_deposit(h.network(), 1, Keys::VALIDATORS + 2, {wallet_coin(h.manifest_copy, 0, 1)});
    EXPECT_TRUE(eng::funded_mempool_conflict(*h.engine, wrap(d4)));  // spends what a pending transfer spends
}

// A transfer's inputs must exist: unspent in the head state or created by a pending transaction.
// Every row meets a mempool holding a transfer P of two outputs (spending wallet 0's first coin), a
// withdrawal W and a funded deposit D (the last two put there directly: the genesis head would
// not admit them).
TEST(EngineAdmission, InputsExistAtTheHeadOrInAPendingTransaction) {
    struct Pending {
        tr::PosTransaction p, w, d;
    };
    struct InputRow {
        std::string name;
        std::function<tr::PosTransaction(EngineHarness&, const Pending&)> make;
        std::uint64_t wall_slot;
        std::optional<std::string> refused;
    };
    // Builds the outpoint for output vout of a transaction by its txid. Whether that output exists
    // depends only on what the named transaction creates.
    auto out = [](const tr::PosTransaction& tx, std::uint32_t vout) { return tr::OutPoint{tx.txid(), vout}; };
    const std::vector<InputRow> rows = {
        {"output 0 of a pending transfer",
         [&](EngineHarness&, const Pending& q) { return transfer({.inputs = {out(q.p, 0)}}); }, 0, std::nullopt},
        {"output 1 of a pending transfer",
         [&](EngineHarness&, const Pending& q) { return transfer({.inputs = {out(q.p, 1)}}); }, 0, std::nullopt},
        {"output 2 of a pending transfer of two outputs",
         [&](EngineHarness&, const Pending& q) { return transfer({.inputs = {out(q.p, 2)}}); }, 0, kMissingInput},
        {"a coin of the head and an output of a pending transfer",
         [&](EngineHarness& h, const Pending& q) {
             return transfer({.inputs = {wallet_coin(h.manifest_copy, 0, 1), out(q.p, 0)}});
         },
         0, std::nullopt},
        {"a coin a pending transfer spends too (pending transfers may conflict)",
         [&](EngineHarness& h, const Pending&) {
             return transfer({.inputs = {wallet_coin(h.manifest_copy, 0, 0)}, .tip = 9});
         },
         0, std::nullopt},
        {"a coin nobody created beside a pending transfer's output",
         [&](EngineHarness&, const Pending& q) { return transfer({.inputs = {out(q.p, 0), kMadeUp}}); }, 0,
         kMissingInput},
        {"the payout of a pending withdrawal",
         [&](EngineHarness&, const Pending& q) { return transfer({.inputs = {out(q.w, 0)}}); }, 0, std::nullopt},
        {"output 1 of a pending withdrawal",
         [&](EngineHarness&, const Pending& q) { return transfer({.inputs = {out(q.w, 1)}}); }, 0, kMissingInput},
        {"the change of a pending funded deposit",
         [&](EngineHarness&, const Pending& q) { return transfer({.inputs = {out(q.d, 0)}}); }, 0, std::nullopt},
        {"a TransferV2 spending a pending transfer's output",
         [&](EngineHarness&, const Pending& q) { return transfer_v2({0}, {{out(q.p, 1), 0}}); }, kV2Slot,
         std::nullopt},
        {"a TransferV2 spending a coin nobody created",
         [&](EngineHarness&, const Pending&) { return transfer_v2({0}, {{kMadeUp, 0}}); }, kV2Slot, kMissingInput},
    };
    for (const InputRow& row : rows) {
        SCOPED_TRACE(row.name);
        EngineHarness h;
        h.at_wall_slot(row.wall_slot);
        Pending q;
        // P is admitted through on_transaction at the row's wall slot. W and D are inserted
        // directly, skipping the head's committed-state validation.
        q.p = transfer({.inputs = {wallet_coin(h.manifest_copy, 0, 0)}, .outputs = 2});
        ASSERT_TRUE(eng::on_transaction(*h.engine, q.p).ok());
        q.w = wrap(tr::Withdraw{1});
        q.d = wrap(funded_deposit(h.network(), 1, Keys::VALIDATORS + 1, {wallet_coin(h.manifest_copy, 1, 3)}));
        ASSERT_TRUE(h.engine->mempool.insert(q.w.canonical_bytes(), q.w));
        ASSERT_TRUE(h.engine->mempool.insert(q.d.canonical_bytes(), q.d));
        // Discards P's broadcast frame, so the frames read after the row's offer belong to that
        // offer alone.
        h.frames();
        const tr::PosTransaction tx = row.make(h, q);
        auto r = eng::on_transaction(*h.engine, tx);
        const auto frames = h.frames();
        if (!row.refused) {
            ASSERT_TRUE(r.ok()) << r.error().debug();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], tx_frame_by_hand(tx));
            // Four pending after an admission (P, W, D and the newcomer), and three after a
            // refusal. A refused offer leaves no admission slot behind.
            EXPECT_EQ(h.engine->mempool.size(), 4u);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Refusal::invalid(*row.refused));
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(h.engine->mempool.size(), 3u);
            EXPECT_FALSE(h.engine->admission_slots.contains(tx.canonical_bytes()));
        }
    }
}

// A chain of pending transfers: each child follows its pending parent; once the parent is no
// longer pending (and its outputs are not in the head state), a further child is refused.
TEST(EngineAdmission, AChainOfPendingTransfersFollowsItsParent) {
    EngineHarness h;
    // Each child spends output 0 of its parent. The tip argument keeps siblings distinct, giving
    // them different canonical bytes and txids.
    auto child_of = [](const tr::PosTransaction& parent, u128 tip) {
        return transfer({.inputs = {{parent.txid(), 0}}, .tip = tip});
    };
    const auto parent = transfer({.inputs = {wallet_coin(h.manifest_copy, 0, 2)}});
    const auto child = child_of(parent, 2);
    const auto grandchild = child_of(child, 3);
    for (const auto* tx : {&parent, &child, &grandchild}) {
        auto r = eng::on_transaction(*h.engine, *tx);
        ASSERT_TRUE(r.ok()) << r.error().debug();
    }
    EXPECT_EQ(h.frames().size(), 3u);
    // Removing the parent directly leaves the child pending. The parent's outputs are now neither
    // pending nor in the head state, so a new sibling spending its output 0 has a missing input.
    ASSERT_TRUE(h.engine->mempool.erase(parent.canonical_bytes()));
    const auto sibling = child_of(parent, 4);
    auto r = eng::on_transaction(*h.engine, sibling);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Refusal::invalid(kMissingInput));
    EXPECT_TRUE(h.frames().empty());
    // The grandchild's parent is still pending: a second grandchild is admitted.
    EXPECT_TRUE(eng::on_transaction(*h.engine, child_of(child, 5)).ok());
}

TEST(EngineAdmission, PendingReofferChangesNothing) {
    EngineHarness h;
    h.fund(coins(0x10));
    // The coins are tagged 0x10, and the last argument is the tip. The transaction is admitted
    // while the head index stands at slot 0.
    const auto tx = simple_transfer(0, 0x10, 0, 3);
    ASSERT_TRUE(eng::on_transaction(*h.engine, tx).ok());
    ASSERT_EQ(h.frames().size(), 1u);
    // Advances the head index to slot 9 before the re-offer. The re-offer must keep the first
    // admission's slot, not take the new head's.
    h.push_canonical(9);
    auto again = eng::on_transaction(*h.engine, tx);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->already_pending);
    EXPECT_TRUE(h.frames().empty());
    EXPECT_EQ(h.engine->admission_slots.at(tx.canonical_bytes()), 0u);  // the first admission's head slot
}

// The head slot at admission is the slot of the last canonical index entry.
TEST(EngineAdmission, AdmissionSlotIsTheHeadIndexSlot) {
    EngineHarness h;
    h.fund(coins(0x11));
    // With a canonical index entry at slot 17, the recorded admission slot is 17 rather than the
    // head state's slot.
    h.push_canonical(17);
    const auto tx = simple_transfer(1, 0x11, 0, 3);
    ASSERT_TRUE(eng::on_transaction(*h.engine, tx).ok());
    EXPECT_EQ(h.engine->admission_slots.at(tx.canonical_bytes()), 17u);
}

// A head state at the first slot of epoch 2,884, where authenticated exits apply.
tr::CommittedState lifecycle_head(const tr::CommittedState& genesis, std::uint64_t epoch = kLifecycleSlot / 32) {
    // Clones the genesis state and moves only its epoch and slot, with slot = epoch × 32. For the
    // default epoch this gives slot 92,288.
    tr::CommittedState s = genesis.clone();
    s.epoch = epoch;
    s.slot = epoch * 32;
    return s;
}

TEST(EngineAdmission, PerSourceQuotaCountsPricedKindsOnly) {
    EngineHarness h;
    h.set_head(lifecycle_head(h.genesis_state));
    h.fund(coins(0x20, 64));
    h.fund(coins(0x21));
    h.fund(coins(0x22, 2));
    h.at_wall_slot(kLifecycleSlot);
    // Sixty-four transfers of one source fill that source's quota. Each spends a different 0x20
    // coin so none conflict.
    for (int i = 0; i < 64; ++i) {
        auto r = eng::on_transaction(*h.engine, simple_transfer(0, 0x20, static_cast<std::uint32_t>(i), 2));
        ASSERT_TRUE(r.ok()) << i << " " << r.error().debug();
    }
    // An unpriced kind has no source: admitted beside 64 transfers of one source.
    auto exit = eng::on_transaction(*h.engine, exit_v2(2, kLifecycleSlot / 32));
    ASSERT_TRUE(exit.ok()) << exit.error().debug();
    auto r = eng::on_transaction(*h.engine, simple_transfer(0, 0x21, 0, 9));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Refusal::too_many_from_source());
    // The source of a TransferV2 is the witness key its first input names.
    auto v2 = eng::on_transaction(*h.engine, transfer_v2({1, 0}, {{{h32(0x22), 0}, 1}, {{h32(0x22), 1}, 0}}));
    ASSERT_FALSE(v2.ok());
    EXPECT_EQ(v2.error(), Refusal::too_many_from_source());
    EXPECT_TRUE(eng::on_transaction(*h.engine, transfer_v2({0, 1}, {{{h32(0x22), 0}, 1}, {{h32(0x22), 1}, 0}})).ok());
    EXPECT_EQ(h.frames().size(), 66u);
}

// Fills the mempool directly with n unsigned transfers of distinct sources and tip `tip`.
void fill(EngineHarness& h, std::size_t n, u128 tip, std::uint8_t coin = 0x30) {
    // Unsigned entries go into the mempool directly. Their 8-byte signatures would fail admission.
    for (std::size_t i = 0; i < n; ++i) {
        tr::Transfer t;
        Bytes key(64, 0);
        // The key's first eight bytes hold i in little-endian order and byte 8 holds the coin tag.
        // Every entry has its own source, and two fill calls with different tags never share a
        // key.
        for (int j = 0; j < 8; ++j) key[j] = static_cast<std::uint8_t>(i >> (8 * j));
        key[8] = coin;
        t.inputs.push_back(tr::TransferInput{h32(coin), static_cast<std::uint32_t>(i), key, Bytes(8, 1)});
        t.outputs.push_back(tr::TxOutput{5000, h32(0x55)});
        t.tip_rate = tip;
        auto tx = wrap(t);
        Bytes bytes = tx.canonical_bytes();
        // An admission slot is recorded for each filled entry, so an eviction test can check that
        // evicting an entry also removes its slot.
        h.engine->admission_slots.emplace(bytes, 0);
        ASSERT_TRUE(h.engine->mempool.insert(std::move(bytes), std::move(tx)));
    }
}

TEST(EngineAdmission, CapacityEvictsTheCheapestOnlyForAStrictlyHigherValidTip) {
    EngineHarness h;
    h.set_head(lifecycle_head(h.genesis_state));
    h.fund(coins(0x40));
    h.at_wall_slot(kLifecycleSlot);
    // 4,094 entries at tip 10 plus 2 at tip 5 make 4,096, the capacity these assertions expect.
    fill(h, 4094, 10);
    fill(h, 2, 5, 0x31);  // the two cheapest; the smaller key is evicted first
    ASSERT_EQ(h.engine->mempool.size(), 4096u);
    std::vector<Bytes> cheap;
    // The test relies on entries() listing the two tip-5 keys in key order, so cheap[0] is the
    // smaller key and the one evicted first.
    for (const auto& [k, e] : h.engine->mempool.entries()) {
        if (e.priority == 5) cheap.push_back(k);
    }
    ASSERT_EQ(cheap.size(), 2u);

    // Three offers that must not evict. One matches the cheapest tip. One has no tip at all. One
    // outbids but has a bad signature, and it is refused as invalid before any eviction is
    // weighed.
    auto equal = eng::on_transaction(*h.engine, simple_transfer(0, 0x40, 0, 5));
    ASSERT_FALSE(equal.ok());
    EXPECT_EQ(equal.error(), Refusal::at_capacity());
    auto unpriced = eng::on_transaction(*h.engine, exit_v2(1, kLifecycleSlot / 32));
    ASSERT_FALSE(unpriced.ok());
    EXPECT_EQ(unpriced.error(), Refusal::at_capacity());
    auto invalid = eng::on_transaction(*h.engine, simple_transfer(0, 0x40, 0, 6, false));
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), Refusal::invalid(kBadSig));
    EXPECT_EQ(h.engine->mempool.size(), 4096u);
    EXPECT_TRUE(h.engine->mempool.contains(cheap[0]));
    EXPECT_EQ(h.engine->evicted_low_fee.value, 0u);
    EXPECT_TRUE(h.frames().empty());

    // A valid transfer with a strictly higher tip of 6 evicts only the smaller tip-5 entry and its
    // admission slot. The mempool stays at 4,096 and the eviction counter reaches 1.
    const auto winner = simple_transfer(0, 0x40, 0, 6);
    ASSERT_TRUE(eng::on_transaction(*h.engine, winner).ok());
    EXPECT_EQ(h.engine->mempool.size(), 4096u);
    EXPECT_FALSE(h.engine->mempool.contains(cheap[0]));
    EXPECT_FALSE(h.engine->admission_slots.count(cheap[0]));
    EXPECT_TRUE(h.engine->mempool.contains(cheap[1]));
    EXPECT_TRUE(h.engine->mempool.contains(winner.canonical_bytes()));
    EXPECT_EQ(h.engine->evicted_low_fee.value, 1u);
    const auto frames = h.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], tx_frame_by_hand(winner));
}

TEST(EngineAdmission, ByteCapRefusesUnlessAVictimMakesRoom) {
    EngineHarness h;
    h.fund(coins(0x50));
    h.fund(coins(0x51, 2));
    fill(h, 3, 4);
    // All three filled entries have the same shape, so a third of the total bytes is each entry's
    // size.
    const std::uint64_t each = h.engine->mempool.total_bytes() / 3;
    const auto small = simple_transfer(0, 0x50, 0, 5);
    const auto same_tip = simple_transfer(0, 0x50, 0, 4);
    const std::uint64_t n = small.canonical_bytes().size();
    // Room for the three pending and for neither newcomer (signature lengths vary).
    h.engine->mempool_byte_cap = 3 * each + std::min<std::uint64_t>(n, same_tip.canonical_bytes().size()) - 1;

    // The newcomer's tip of 4 equals every pending tip, so no victim is cheaper and the byte cap
    // refuses it.
    auto cheap = eng::on_transaction(*h.engine, same_tip);
    ASSERT_FALSE(cheap.ok());
    EXPECT_EQ(cheap.error(), Refusal::at_capacity());
    // Outbids, but removing one small victim does not make room for a two-input newcomer.
    const auto big = transfer({.inputs = {{h32(0x51), 0}, {h32(0x51), 1}}, .wallet = 0, .tip = 50});
    // The two-input newcomer is larger than n + each. Evicting one victim frees only `each` bytes,
    // which is not enough, so it is refused. The mempool keeps all three entries: nothing is
    // evicted when eviction would not make room.
    ASSERT_GT(big.canonical_bytes().size(), n + each);
    auto too_big = eng::on_transaction(*h.engine, big);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error(), Refusal::at_capacity());
    EXPECT_EQ(h.engine->mempool.size(), 3u);

    // The small tip-5 newcomer fits once one tip-4 entry is evicted. The count stays at 3 and the
    // byte total stays within the cap.
    ASSERT_TRUE(eng::on_transaction(*h.engine, small).ok());
    EXPECT_EQ(h.engine->mempool.size(), 3u);
    EXPECT_EQ(h.engine->evicted_low_fee.value, 1u);
    EXPECT_LE(h.engine->mempool.total_bytes(), h.engine->mempool_byte_cap);
    EXPECT_EQ(h.frames().size(), 1u);
}

TEST(EngineAdmission, BarredTransactionsAnswerUntilTheirSlot) {
    // The same checks run with the engine live and replaying. The two differ only in whether a bar
    // hit is logged.
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "live" : "replaying");
        EngineHarness h;
        h.fund(coins(0x60), 2);
        h.engine->live = live;
        const auto tx = simple_transfer(2, 0x60, 0, 3);
        // Bars the transaction's canonical bytes directly. With the wall at slot 137, re-offers
        // are refused until slot 138.
        eng::reject_transaction(*h.engine, tx.canonical_bytes(), 10);
        h.at_wall_slot(137);
        // Each re-offer increments both the engine-wide bar_hits and the bar's own hit count.
        for (int i = 1; i <= 2; ++i) {
            auto r = eng::on_transaction(*h.engine, tx);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Refusal::previously_refused(138));
            EXPECT_EQ(r.error().debug(), "PreviouslyRefused { until_slot: 138 }");
            EXPECT_EQ(h.engine->bar_hits.value, static_cast<std::uint64_t>(i));
            EXPECT_EQ(h.engine->tx_bars.at(tx.canonical_bytes()).hits, static_cast<std::uint64_t>(i));
        }
        // Only a live engine logs, and it logged once across the two hits.
        if (live) {
            ASSERT_EQ(h.err.size(), 1u);
            EXPECT_EQ(h.err[0],
                      "barred a re-offered transaction the transition had refused (bar lifts at slot 138); total "
                      "barred since boot: 1");
        } else {
            EXPECT_TRUE(h.err.empty());
        }
        EXPECT_TRUE(h.frames().empty());
        // From its until slot on, the transaction is examined again; the bar stays.
        h.at_wall_slot(138);
        ASSERT_TRUE(eng::on_transaction(*h.engine, tx).ok());
        EXPECT_EQ(h.frames().size(), 1u);
        EXPECT_EQ(h.engine->tx_bars.count(tx.canonical_bytes()), 1u);
    }
}

TEST(EngineAdmission, RefusalDebugForms) {
    // Debug forms read like a tagged variant. Invalid wraps its text in quotes and escapes quote
    // and newline characters inside it.
    EXPECT_EQ(Refusal::at_capacity().debug(), "AtCapacity");
    EXPECT_EQ(Refusal::too_many_from_source().debug(), "TooManyFromSource");
    EXPECT_EQ(Refusal::previously_refused(7).debug(), "PreviouslyRefused { until_slot: 7 }");
    EXPECT_EQ(Refusal::invalid(kNoInputs).debug(), "Invalid(\"transfer has no inputs — it spends nothing and cannot apply\")");
    EXPECT_EQ(Refusal::invalid("a \"b\"\n").debug(), "Invalid(\"a \\\"b\\\"\\n\")");
}

}  // namespace
