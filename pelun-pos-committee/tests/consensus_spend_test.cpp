// The spend rules of Transfer and TransferV2: every check alone gives its own code, several
// failing checks give the first in written order, and a randomized run over a UTXO set in which
// refusals leave the state root alone and acceptances conserve supply to the sat.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "consensus_transfer_kit.hpp"
#include "pelun-pos-committee/src/transition/apply.hpp"
#include "pelun-pos-committee/src/transition/spend.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"

namespace pc = pelun_pos_committee;
using namespace consensus_kit;
using tr::SpendReject;
using R = SpendReject;

namespace {

// The largest epoch value marks a state in genesis mode: the tests put it in the state's epoch to
// turn on the genesis-only limits, and the random run recognises genesis by comparing the epoch
// against it.
constexpr std::uint64_t GENESIS = std::numeric_limits<std::uint64_t>::max();
// 10^10 × 10^12 = 10^22, built in u128 because it is beyond the range of a 64-bit integer. A tip
// of exactly E22 passes the tip ceiling and E22 + 1 is refused.
constexpr u128 E22 = u128(10000000000ULL) * u128(1000000000000ULL);
// The base fee per gas, passed both to build and to apply_transaction so that the fee the kit
// expects and the fee the transition charges use the same rate.
constexpr u128 BASE_FEE = 10;

// Outputs of keys 1..4 (two of key 1, one short lock of key 4), plenty of value each.
tr::CommittedState world(std::uint64_t epoch) {
    // The given epoch selects the rule set (GENESIS, 799 before TransferV2, or an ordinary epoch
    // such as 1000); the outputs are the same in every case.
    tr::CommittedState s;
    s.epoch = epoch;
    s.utxos.insert(utxo(0x10, 0, 5000000, lock_of(1)));
    s.utxos.insert(utxo(0x10, 1, 7000000, lock_of(1)));
    s.utxos.insert(utxo(0x20, 0, 3000000, lock_of(2)));
    s.utxos.insert(utxo(0x30, 2, 4000000, lock_of(3)));
    s.utxos.insert(utxo(0x40, 0, 9000000, short_lock_of(4)));
    return s;
}

// Names for the outputs that world inserts: A and B belong to key 1, C to key 2, D to key 3 and S4
// to key 4 under a short lock.
const tr::OutPoint A{h32(0x10), 0}, B{h32(0x10), 1}, C{h32(0x20), 0}, D{h32(0x30), 2}, S4{h32(0x40), 0};

// Spends A, C and B (15,000,000 sat) signed by keys 1, 2 and 1, with witness table {1, 2}. It pays
// 1,500 to the second output and leaves the first unfixed, so the first receives the balance after
// the charge. It declares three bytes more than the canonical length and sets a tip of 2.
Draft valid_draft(bool v2) {
    Draft d;
    d.v2 = v2;
    d.ins = {A, C, B};
    d.in_key = {1, 2, 1};
    d.table = {1, 2};
    d.out_locks = {lock_of(7), lock_of(8)};
    d.fixed = {std::nullopt, 1500};
    d.declared_delta = 3;
    d.tip = 2;
    return d;
}

// A mutation that breaks one check: it may change the draft, the state, or the built transfer's
// state after building (OutputExists needs the txid).
struct Breaker {
    // The reject code this breaker is meant to trigger. Several tests compare it against the
    // transition's code.
    R code;
    // Runs before build and mutates the draft or the state.
    std::function<void(Draft&, tr::CommittedState&)> draft;
    // Runs after build and before apply, only for breakers that need the built transaction. Left
    // null otherwise; run and the random test check for null before calling it.
    std::function<void(const Built&, tr::CommittedState&)> after = nullptr;
};

pelun::Result<tr::TxEffect, tr::TxReject> apply(tr::CommittedState& s, const Built& b) {
    // A fresh verifier for each application. The 0 passed next is the same value the random test
    // passes directly.
    FakeVerifier v;
    return tr::apply_transaction(s, b.tx, 0, v, BASE_FEE);
}

std::optional<R> run(const Draft& d, tr::CommittedState& s, const Breaker* extra_after = nullptr,
                     const Breaker* extra_after2 = nullptr) {
    // Build takes the state as well, so any draft hook must already have run. The caller applies
    // the draft hooks; this function applies only the after hooks, in the order they are given.
    const Built b = build(d, s, BASE_FEE);
    if (extra_after && extra_after->after) extra_after->after(b, s);
    if (extra_after2 && extra_after2->after) extra_after2->after(b, s);
    auto r = apply(s, b);
    // An accepted transfer yields nullopt. A refusal must be of the Spend kind, and its numeric
    // code is cast back to SpendReject.
    if (r) return std::nullopt;
    EXPECT_EQ(r.error().kind, tr::TxRejectKind::Spend);
    return static_cast<R>(r.error().code);
}

std::uint32_t n_outputs(const tr::PosTransaction& tx) {
    // std::get throws if the transaction holds neither Transfer nor TransferV2.
    if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) return std::uint32_t(t->outputs.size());
    return std::uint32_t(std::get<tr::TransferV2>(tx.v).outputs.size());
}

// The breakers shared by both formats, in the written order of the checks. Inputs that break a
// check go in at position 1, so that a pair applied later-check first puts the earlier check's
// input first.
std::vector<Breaker> common_breakers() {
    // Inserting at position min(1, size) keeps the first input in place. For example, {A, C, B}
    // becomes {A, X, C, B}. When two breakers both insert, the one applied second lands at
    // position 1, ahead of the first.
    auto insert_input = [](Draft& d, tr::OutPoint op, int k) {
        const std::size_t at = std::min<std::size_t>(1, d.ins.size());
        d.ins.insert(d.ins.begin() + long(at), op);
        d.in_key.insert(d.in_key.begin() + long(at), k);
    };
    // The order of this list must match the order in which the transition runs its checks.
    // SeveralFailuresGiveTheFirstInWrittenOrder treats a lower index as the earlier check.
    return {
        {R::NoInputs, [](Draft& d, tr::CommittedState&) { d.ins.clear(); d.in_key.clear(); }},
        {R::UnderdeclaredSize, [](Draft& d, tr::CommittedState&) { d.declared_delta = -1; }},
        {R::TipAboveCeiling, [](Draft& d, tr::CommittedState&) { d.tip = E22 + 1; }},
        // 16 × 3,750,000 alone is 60,000,000.
        {R::TxGasCeilingExceeded, [](Draft& d, tr::CommittedState&) { d.declared_delta = 3750000; }},
        {R::DuplicateInput, [=](Draft& d, tr::CommittedState&) { insert_input(d, d.ins.at(0), d.in_key.at(0)); }},
        {R::UnknownInput, [=](Draft& d, tr::CommittedState&) { insert_input(d, {h32(0xFE), 777}, d.in_key.at(0)); }},
        // Output D belongs to key 3; key 2 signs for it.
        {R::ScriptMismatch, [=](Draft& d, tr::CommittedState&) { insert_input(d, D, 2); }},
        {R::ValueNotConserved, [](Draft& d, tr::CommittedState&) { d.value_delta = -1; }},
        {R::OutputExists, [](Draft&, tr::CommittedState&) {},
         [](const Built& b, tr::CommittedState& s) {
             // Puts an entry into the state at the transfer's own txid and its last output index,
             // so creating that output collides with an existing key. This only works once the
             // txid is known.
             s.utxos.insert(tr::EutxoEntry{b.tx.txid(), lock_of(9), 1, n_outputs(b.tx) - 1});
         }},
        {R::BadSignature, [](Draft& d, tr::CommittedState&) { d.corrupt_sig = 1; }},
    };
}

}  // namespace

TEST(ConsensusSpend, ValidTransfersOfBothFormatsSpendAndCreate) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "TransferV2" : "Transfer");
        tr::CommittedState s = world(1000);
        const Draft d = valid_draft(v2);
        const Built b = build(d, s, BASE_FEE);
        // Total value of the UTXO set before the transfer, used to show that exactly the charge
        // leaves it.
        const u128 before = s.utxos.total_sat();
        auto r = apply(s, b);
        // On failure, prints the refusal code; it is only read when r holds an error.
        ASSERT_TRUE(r) << int(r.error().code);
        // Signatures counted per input (3) or per witness key (2).
        const std::uint64_t gas = gas_of(v2 ? 2 : 3, b.declared);
        // The effect holds the base charge, the tip charge at 2 per gas, the gas and the declared
        // bytes.
        EXPECT_EQ(*r, (tr::TxEffect{fee(BASE_FEE, gas), fee(2, gas), gas, b.declared}));
        // declared_delta of 3 in valid_draft means the declared size is the canonical length plus
        // 3.
        EXPECT_EQ(b.declared, b.length + 3);
        EXPECT_EQ(b.tx.canonical_bytes().size(), b.length);
        // The three spent inputs are gone; D was never named and is untouched.
        for (const tr::OutPoint& op : {A, B, C}) EXPECT_FALSE(s.utxos.contains_key(op));
        EXPECT_TRUE(s.utxos.contains_key(D));
        const pelun::Hash32 t = b.tx.txid();
        const auto& e = s.utxos.maps().entries;
        // Both outputs are keyed by the new txid at indexes 0 and 1.
        ASSERT_TRUE(e.count({t, 0}) && e.count({t, 1}));
        EXPECT_EQ(e.at({t, 1}).value_sat, 1500u);
        EXPECT_EQ(e.at({t, 1}).script_hash, pelun::Hash32(lock_of(8)));
        EXPECT_EQ(s.utxos.total_sat(), before - r->base - r->tip);
        // The balance output, the fixed 1,500 and the charges add up to the 15,000,000 sat of A, B
        // and C. No value is created or lost.
        EXPECT_EQ(u128(e.at({t, 0}).value_sat) + 1500 + r->base + r->tip, u128(5000000 + 7000000 + 3000000));
    }
}

TEST(ConsensusSpend, EachCheckAloneGivesItsCode) {
    for (bool v2 : {false, true}) {
        // Each breaker is applied alone to a fresh valid draft in both formats. Passing the
        // breaker to run lets OutputExists's after hook fire.
        for (const Breaker& br : common_breakers()) {
            SCOPED_TRACE(std::string(v2 ? "v2 " : "v1 ") + std::to_string(int(br.code)));
            tr::CommittedState s = world(1000);
            Draft d = valid_draft(v2);
            br.draft(d, s);
            EXPECT_EQ(run(d, s, &br), br.code);
        }
    }
}

TEST(ConsensusSpend, SeveralFailuresGiveTheFirstInWrittenOrder) {
    // Every ordered pair (i, j) with i before j in the list is tried, in both formats.
    const auto list = common_breakers();
    for (bool v2 : {false, true}) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                SCOPED_TRACE(std::to_string(int(list[i].code)) + " with " + std::to_string(int(list[j].code)));
                tr::CommittedState s = world(1000);
                Draft d = valid_draft(v2);
                // The later check's breaker first, so the earlier one wins where both touch a field.
                list[j].draft(d, s);
                list[i].draft(d, s);
                // Both breakers are passed so that any after hooks run. The code must be that of
                // the earlier check, i.
                EXPECT_EQ(run(d, s, &list[i], &list[j]), list[i].code);
            }
        }
    }
}

TEST(ConsensusSpend, GenesisModeLimits) {
    struct Case {
        const char* name;
        std::function<void(Draft&)> change;
        std::optional<R> expected;
    };
    // Replaces every output with n fixed outputs of the given value, in place of the two outputs
    // of the valid draft.
    auto outputs = [](Draft& d, std::size_t n, std::uint64_t each) {
        d.out_locks.assign(n, lock_of(7));
        d.fixed.assign(n, each);
    };
    const Case cases[] = {
        {"256 outputs of 1,000", [&](Draft& d) { outputs(d, 256, 1000); }, std::nullopt},
        {"257 outputs", [&](Draft& d) { outputs(d, 257, 1000); }, R::TooManyOutputs},
        {"an output of 999", [](Draft& d) { d.fixed[1] = 999; }, R::DustOutput},
        {"declared L + 4,589", [](Draft& d) { d.declared_delta = 4589; }, std::nullopt},
        {"declared L + 4,590", [](Draft& d) { d.declared_delta = 4590; }, R::OverdeclaredSize},
        // Written order: under-declared, too many outputs, dust, over-declared, tip.
        {"257 outputs, under-declared", [&](Draft& d) { outputs(d, 257, 1000); d.declared_delta = -1; },
         R::UnderdeclaredSize},
        {"257 dust outputs", [&](Draft& d) { outputs(d, 257, 999); }, R::TooManyOutputs},
        {"dust and over-declared", [](Draft& d) { d.fixed[1] = 999; d.declared_delta = 5000; }, R::DustOutput},
        {"over-declared and tip", [](Draft& d) { d.declared_delta = 5000; d.tip = E22 + 1; d.value_delta = 5000; },
         R::OverdeclaredSize},
    };
    for (bool v2 : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v2 ? "v2 " : "v1 ") + c.name);
            // Each case starts from a genesis-mode state and the valid draft. Only the case's
            // change differs.
            tr::CommittedState s = world(GENESIS);
            Draft d = valid_draft(v2);
            c.change(d);
            EXPECT_EQ(run(d, s), c.expected);
        }
        // Outside genesis mode none of these limits apply.
        tr::CommittedState s = world(1000);
        Draft d = valid_draft(v2);
        // 300 outputs of 10 sat with a size declared 6,000 over the length would break three
        // genesis limits. At epoch 1000 the transfer is accepted.
        outputs(d, 300, 10);
        d.declared_delta = 6000;
        EXPECT_EQ(run(d, s), std::nullopt);
    }
}

TEST(ConsensusSpend, TransferV2OnlyChecks) {
    struct Case {
        const char* name;
        std::uint64_t epoch;
        std::function<void(Draft&)> change;
        std::optional<R> expected;
    };
    const Case cases[] = {
        {"epoch 799", 799, [](Draft&) {}, R::FormatNotActive},
        {"epoch 800", 800, [](Draft&) {}, std::nullopt},
        {"genesis mode", GENESIS, [](Draft&) {}, std::nullopt},
        {"epoch 799 and no inputs", 799, [](Draft& d) { d.ins.clear(); }, R::FormatNotActive},
        {"the same key twice, both used", 1000, [](Draft& d) { d.table = {1, 1, 2}; }, R::DuplicateWitnessKey},
        {"keys out of order", 1000, [](Draft& d) { d.sort_table = false; d.table = {2, 1}; if (key(2) < key(1)) d.table = {1, 2}; },
         R::WitnessTableNotCanonical},
        {"key index past the table", 1000, [](Draft& d) { d.raw_index_first = 2; }, R::BadKeyIndex},
        {"key index pointing at the wrong key", 1000, [](Draft& d) { d.raw_index_first = d.table.size() > 1 ? 99 : 0; },
         R::BadKeyIndex},
        {"an unused key", 1000, [](Draft& d) { d.table = {1, 2, 3}; }, R::WitnessKeyUnused},
        // Written order among the V2 checks.
        {"gas ceiling before witness table", 1000, [](Draft& d) { d.declared_abs = 3800000; d.table = {1, 1, 2}; },
         R::TxGasCeilingExceeded},
        {"witness table before duplicate input", 1000,
         [](Draft& d) { d.table = {1, 1, 2}; d.ins.push_back(A); d.in_key.push_back(1); }, R::DuplicateWitnessKey},
        {"unknown input before bad key index", 1000,
         [](Draft& d) { d.ins.insert(d.ins.begin(), {h32(0x99), 0}); d.in_key.insert(d.in_key.begin(), 1); d.raw_index_first = 9; },
         R::UnknownInput},
        {"bad key index before unused key", 1000, [](Draft& d) { d.table = {1, 2, 3}; d.raw_index_first = 7; },
         R::BadKeyIndex},
        {"script mismatch before unused key", 1000,
         [](Draft& d) { d.table = {1, 2, 3}; d.ins.push_back(D); d.in_key.push_back(2); }, R::ScriptMismatch},
        {"unused key before value", 1000, [](Draft& d) { d.table = {1, 2, 3}; d.value_delta = 1; }, R::WitnessKeyUnused},
    };
    // All cases use TransferV2. The cases show that the format is refused at epoch 799 but not at
    // 800 or in genesis mode, and that the format check comes before the no-inputs check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = world(c.epoch);
        Draft d = valid_draft(true);
        c.change(d);
        EXPECT_EQ(run(d, s), c.expected);
    }
}

TEST(ConsensusSpend, BoundariesOfSizeTipAndGas) {
    struct Case {
        const char* name;
        std::function<void(Draft&)> change;
        std::optional<R> expected;
    };
    const Case cases[] = {
        {"declared exactly L", [](Draft& d) { d.declared_delta = 0; }, std::nullopt},
        {"declared L - 1", [](Draft& d) { d.declared_delta = -1; }, R::UnderdeclaredSize},
        // No inputs can pay a tip near 10^22 millisat per gas: 10^22 passes the ceiling and fails on value.
        {"tip 10^22", [](Draft& d) { d.tip = E22; }, R::ValueNotConserved},
        {"tip 10^22 + 1", [](Draft& d) { d.tip = E22 + 1; }, R::TipAboveCeiling},
        // Two inputs of one key: 145,496 + 5,000 + 16 × 3,740,594 is exactly 60,000,000.
        {"gas exactly at the ceiling", [](Draft& d) { d.ins = {A, B}; d.in_key = {1, 1}; d.table = {1}; d.declared_abs = 3740594; },
         std::nullopt},
        {"gas one step past the ceiling",
         [](Draft& d) { d.ins = {A, B}; d.in_key = {1, 1}; d.table = {1}; d.declared_abs = 3740595; }, R::TxGasCeilingExceeded},
        {"value one sat short", [](Draft& d) { d.value_delta = 1; }, R::ValueNotConserved},
        {"a short lock spent by its key", [](Draft& d) { d.ins = {S4}; d.in_key = {4}; d.table = {4}; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = world(1000);
        // Uses the Transfer format, where signatures are counted per input.
        Draft d = valid_draft(false);
        c.change(d);
        EXPECT_EQ(run(d, s), c.expected);
    }
}

// One input of 1,000,000 and one output of 999,000 leave exactly 1,000 for the charge. With one
// signature, L = 197 and base fee 10, the base charge is ⌈(77,748 + 16 × d) ÷ 100⌉: 1,000 for
// d = 1,385 ..= 1,390, 999 below and 1,001 above.
TEST(ConsensusSpend, NoImplicitFee) {
    struct Case {
        std::uint64_t declared;
        u128 tip;
        std::optional<R> expected;
    };
    const Case cases[] = {
        {1384, 0, R::ValueNotConserved},
        {1385, 0, std::nullopt},
        {1390, 0, std::nullopt},
        {1391, 0, R::ValueNotConserved},
        // gas 99,892: base 999 and tip ⌈99,892 ÷ 1000⌉ = 100 is too much; the base alone too little.
        {1384, 1, R::ValueNotConserved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        // A state holding only a single output of 1,000,000 sat for key 1, so no other value can
        // pay the charge.
        tr::CommittedState s;
        s.epoch = 1000;
        s.utxos.insert(utxo(0x50, 0, 1000000, lock_of(1)));
        Draft d;
        d.ins = {{h32(0x50), 0}};
        d.in_key = {1};
        d.out_locks = {lock_of(2)};
        d.first_output = 999000;
        // The size is declared as an absolute number of bytes rather than relative to the length,
        // so each case picks the gas directly.
        d.declared_abs = c.declared;
        d.tip = c.tip;
        const Built b = build(d, s, BASE_FEE);
        // The fee arithmetic in the comment above assumes a length of 197. This assert stops the
        // case if the canonical encoding changes.
        ASSERT_EQ(b.length, 197u);
        EXPECT_EQ(run(d, s), c.expected);
    }
}

TEST(ConsensusSpend, LockMatch) {
    const Buf k = key(5);
    const H32 h = sha3(k);
    H32 short_lock = h;
    // Keeps the first 20 bytes of the key hash and zeroes the last 12, the short form a lock may
    // take.
    std::fill(short_lock.begin() + 20, short_lock.end(), 0);
    H32 wrong_prefix = short_lock;
    // Flipping a bit in the last kept byte makes the prefix disagree with the key hash.
    wrong_prefix[19] ^= 1;
    H32 almost_short = short_lock;
    almost_short[31] = 1;  // not all 12 bytes zero: must equal the whole hash
    H32 other = sha3(key(6));
    struct Case {
        H32 lock;
        bool ok;
    };
    for (const Case& c : {Case{h, true}, Case{short_lock, true}, Case{wrong_prefix, false}, Case{almost_short, false},
                          Case{other, false}}) {
        // The hash and the short lock match key 5. A changed prefix, a nonzero tail or another
        // key's hash does not.
        EXPECT_EQ(tr::lock_matches(pelun::Hash32(c.lock), k), c.ok);
    }
}

// Thousands of random transfers of both formats over an evolving UTXO set, in ordinary, genesis
// and pre-flag-day states; about half are broken on purpose in one check.
TEST(ConsensusSpend, RandomTransfersConserveOrLeaveTheStateAlone) {
    std::mt19937_64 rng(0x5EED5);
    // Draws a uniform-ish index in [0, n). n must be nonzero.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    constexpr int KEYS = 24;

    tr::CommittedState s;
    s.epoch = 1000;
    // Both lock forms of each key map back to the key id, so the signer of any output can be found
    // from its script hash.
    std::map<H32, int> owner;  // lock -> key id
    for (int k = 0; k < KEYS; ++k) {
        owner[lock_of(k)] = k;
        owner[short_lock_of(k)] = k;
    }
    // 200 outputs: txid byte i and index i, values from 1,000,000 to 100,999,999 sat, every fifth
    // under a short lock.
    for (int i = 0; i < 200; ++i) {
        const int k = int(pick(KEYS));
        s.utxos.insert(utxo(static_cast<std::uint8_t>(i), static_cast<std::uint32_t>(i), 1000000 + rng() % 100000000,
                            i % 5 == 0 ? short_lock_of(k) : lock_of(k)));
    }

    std::map<R, int> reached;
    int accepted = 0, total = 0;
    constexpr int RUNS = 3000;
    for (int run_no = 0; run_no < RUNS; ++run_no) {
        // Each run works on a copy. Only an accepted run replaces s, so refused runs never leak
        // into later ones.
        tr::CommittedState w = s.clone();
        const int mode = int(pick(20));  // 0-1 genesis, 2 epoch 799, else 1000
        w.epoch = mode < 2 ? GENESIS : (mode == 2 ? 799 : 1000);
        const bool genesis = w.epoch == GENESIS;
        // At epoch 799 the draft is always TransferV2, so that run must end in FormatNotActive.
        const bool v2 = w.epoch == 799 || pick(2) == 0;

        // A valid draft: 1-3 distinct inputs of at least 100,000 sat, 1-3 outputs to known keys;
        // the fixed outputs take at most a quarter of the inputs, so the balance covers any fee.
        Draft d;
        d.v2 = v2;
        const auto& entries = w.utxos.maps().entries;
        std::set<int> keys_used;
        const std::size_t n_in = 1 + pick(3);
        u128 in_sum = 0;
        std::vector<std::map<tr::OutPoint, tr::EutxoEntry>::const_iterator> big;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.value_sat >= 100000) big.push_back(it);
        }
        // At least three large outputs are needed so that three distinct inputs can be drawn. The
        // draw gives up after 50 repeats.
        ASSERT_GE(big.size(), 3u);
        for (int tries = 0; d.ins.size() < n_in && tries < 50; ++tries) {
            auto it = big[pick(big.size())];
            if (std::find(d.ins.begin(), d.ins.end(), it->first) != d.ins.end()) continue;
            d.ins.push_back(it->first);
            d.in_key.push_back(owner.at(it->second.script_hash));
            keys_used.insert(d.in_key.back());
            in_sum += it->second.value_sat;
        }
        ASSERT_FALSE(d.ins.empty());
        // A std::set yields the used key ids sorted and without repeats.
        d.table.assign(keys_used.begin(), keys_used.end());
        const std::size_t n_out = 1 + pick(3);
        // Cap per fixed output. With in_sum at least 100,000 and at most 3 outputs, most is at
        // least 8,333, so most - 1000 stays positive in the draw below.
        const std::uint64_t most = std::uint64_t(in_sum / (4 * n_out));
        for (std::size_t k = 0; k < n_out; ++k) {
            const int to = int(pick(KEYS));
            d.out_locks.push_back(pick(4) == 0 ? short_lock_of(to) : lock_of(to));
            // The first output stays unfixed and takes the balance. The others get 1,000 to most -
            // 1 sat, at or above the genesis dust limit of 1,000.
            d.fixed.push_back(k == 0 ? std::nullopt : std::optional<std::uint64_t>(1000 + rng() % (most - 1000)));
        }
        // A surplus of 0 to 63 declared bytes, well under the genesis over-declaration limit of
        // 4,590.
        d.declared_delta = std::int64_t(pick(64));
        d.tip = pick(4);

        // Break one check, or none.
        std::optional<R> expect;
        const Breaker* br = nullptr;
        static const std::vector<Breaker> common = common_breakers();
        // A fault below 18 tries to break check code fault. The other half of the range leaves the
        // draft valid. The cast below assumes the 18 codes are numbered 0 to 17.
        const int fault = int(pick(2 * 18));
        std::optional<Built> built;
        if (w.epoch == 799) {
            expect = R::FormatNotActive;
        } else if (fault < 18) {
            const R code = static_cast<R>(fault);
            switch (code) {
                case R::TooManyOutputs:
                    if (genesis) { d.out_locks.assign(257, lock_of(1)); d.fixed.assign(257, 1000); expect = code; }
                    break;
                case R::DustOutput:
                    // Output index 1 exists only when there are at least two outputs.
                    if (genesis && n_out > 1) { d.fixed[1] = 999; expect = code; }
                    break;
                case R::OverdeclaredSize:
                    // 4,590 to 4,689 bytes over the length, each past the genesis limit that L +
                    // 4,590 first crosses.
                    if (genesis) { d.declared_delta = 4590 + std::int64_t(pick(100)); expect = code; }
                    break;
                case R::FormatNotActive:
                    // Reached only through the epoch 799 mode, not through a fault.
                    break;
                case R::DuplicateWitnessKey:
                    if (v2) { d.table.push_back(d.table.front()); expect = code; }
                    break;
                case R::WitnessTableNotCanonical:
                    if (v2) {
                        int extra = int(pick(KEYS));
                        d.table.push_back(extra);
                        // Descending key order, then repeated ids removed. With a single key the
                        // order is also ascending, so only a table of two or more keys is expected
                        // to fail.
                        std::sort(d.table.begin(), d.table.end(), [](int a, int b) { return key(a) > key(b); });
                        d.table.erase(std::unique(d.table.begin(), d.table.end()), d.table.end());
                        d.sort_table = false;
                        if (d.table.size() > 1) expect = code;
                    }
                    break;
                case R::BadKeyIndex:
                    // Points the first input's key index at or past the end of the table.
                    if (v2) { d.raw_index_first = std::uint32_t(d.table.size() + pick(5)); expect = code; }
                    break;
                case R::WitnessKeyUnused:
                    if (v2) {
                        int extra = int(pick(KEYS));
                        // A key that no input uses. When the draw hits a used key, the draft stays
                        // valid.
                        if (!keys_used.count(extra)) { d.table.push_back(extra); expect = code; }
                    }
                    break;
                case R::TipAboveCeiling:
                case R::TxGasCeilingExceeded:
                    // In genesis mode the over-declared and dust checks come first; the tables
                    // cover that order.
                    if (genesis) break;
                    [[fallthrough]];
                default:
                    for (const Breaker& b : common) {
                        // Finds the shared breaker with this code. Every code that reaches here
                        // has one in common_breakers.
                        if (b.code == code) br = &b;
                    }
                    if (code == R::ScriptMismatch) {
                        // An output not yet named, spent under a key that is not its owner's.
                        auto it = std::next(entries.begin(), long(pick(entries.size())));
                        // Draws again until the output is not already an input, so DuplicateInput
                        // cannot fire first.
                        while (std::find(d.ins.begin(), d.ins.end(), it->first) != d.ins.end()) {
                            it = std::next(entries.begin(), long(pick(entries.size())));
                        }
                        // The next key id around the ring is never the owner.
                        const int wrong = (owner.at(it->second.script_hash) + 1) % KEYS;
                        d.ins.push_back(it->first);
                        d.in_key.push_back(wrong);
                        // The wrong key goes into the table so that a TransferV2 draft has a table
                        // entry for it.
                        if (std::find(d.table.begin(), d.table.end(), wrong) == d.table.end()) d.table.push_back(wrong);
                    } else {
                        br->draft(d, w);
                    }
                    // Replaces the breaker's choice with a random signature in range: a
                    // witness-table slot for V2, an input for Transfer.
                    if (code == R::BadSignature) d.corrupt_sig = int(pick(v2 ? d.table.size() : d.ins.size()));
                    expect = code;
                    break;
            }
            // When this code cannot be broken in the current mode, the draft stays valid and no
            // after hook may run.
            if (!expect) br = nullptr;
        }

        built = build(d, w, BASE_FEE);
        // The hook mutates the state before the root is taken, so the inserted colliding output is
        // part of the root the refusal must keep.
        if (br && br->after) br->after(*built, w);
        const pelun::Hash32 root_before = w.compute_root();
        const auto acc_before = tr::accounted_supply_sat(w);
        // A copy of the state before the transfer, for comparing supply afterwards.
        const tr::CommittedState parent = w.clone();
        FakeVerifier v;
        auto r = tr::apply_transaction(w, built->tx, 0, v, BASE_FEE);
        ++total;
        if (r) {
            ASSERT_FALSE(expect) << "accepted a transfer broken in check " << int(*expect);
            ++accepted;
            EXPECT_EQ(r->base, built->base);
            EXPECT_EQ(r->tip, built->tip);
            EXPECT_EQ(r->gas, built->gas);
            EXPECT_EQ(r->bytes, built->declared);
            // Accounted supply falls by exactly the base and tip charges.
            EXPECT_EQ(*tr::accounted_supply_sat(w) + built->base + built->tip, *acc_before);
            EXPECT_TRUE(tr::supply_conserved(parent, w, 0));
            // The accepted state becomes the base for later runs, with the ordinary epoch it
            // started with.
            w.epoch = 1000;
            s = std::move(w);
        } else {
            ASSERT_EQ(r.error().kind, tr::TxRejectKind::Spend);
            const R got = static_cast<R>(r.error().code);
            if (expect) {
                // Only a broken draft has a code to match against.
                EXPECT_EQ(got, *expect) << "run " << run_no;
            }
            // A draft left valid must be accepted.
            EXPECT_TRUE(expect.has_value()) << "refused a valid transfer with " << int(got) << " run " << run_no;
            ++reached[got];
            // A refusal must leave the state root exactly as it was before apply.
            EXPECT_EQ(w.compute_root(), root_before);
        }
    }
    // At least a third of all runs must be accepted.
    EXPECT_GE(accepted * 3, total);
    // Each of the 18 codes must have been reached by some refusal over the run.
    for (int c = 0; c < 18; ++c) EXPECT_GT(reached[static_cast<R>(c)], 0) << "code " << c << " never reached";
}
