// The chain summary, submission and validator views over states built with the consensus library,
// each answer read back by python3's json module (member order and types included).
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "pelun-pos-committee/src/fee_market.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-node/src/rpc/chain_views.hpp"
#include "rpc_test_util.hpp"

namespace {

using namespace engine_test;
using pelun_pos::rpc::Json;
using pelun_pos_committee::interfaces::NO_EPOCH;
using pelun_pos_committee::interfaces::ValidatorRecord;
using rpc_test::py_lines;
using Lines = std::vector<std::string>;
namespace rpc = pelun_pos::rpc;

// Block ids, state roots and hashes appear in every answer as lowercase hex strings, so expected
// lines are built from the same encoder.
std::string hx(const Hash32& h) { return pelun::to_hex(h); }
// u128 amounts are written as decimal strings in the answers, so this gives the exact digits even
// above 2^64.
std::string dec(u128 v) { return pelun::u128_to_string(v); }

// The genesis state of the fixture's manifest (four validators of 4 × 10^15 sat), built once.
const tr::CommittedState& genesis() {
    // The lambda runs once, on first use. Tests copy the result before mutating it, so no test
    // sees another's edits.
    static const tr::CommittedState s = [] {
        auto g = make_manifest().genesis_state();
        // A manifest that fails to build aborts the test with the library's own error text rather
        // than yielding a half-built state.
        if (!g) throw std::runtime_error(g.error().text);
        return *g;
    }();
    return s;
}

// Sums the duty roster at the state's own epoch. Expected stake totals come from here, not
// hard-coded, wherever deductions or changed stakes could alter the weights.
u128 duty_total(const tr::CommittedState& s) {
    u128 t = 0;
    for (const auto& r : s.duty_roster_at(s.epoch)) t += r.weight;
    return t;
}

// ---- Chain summary ------------------------------------------------------------------------------

TEST(RpcChainInfo, WholeSummaryAtSlot33) {
    tr::CommittedState s = genesis();
    s.slot = 33;
    s.epoch = 1;
    // 2^64 + 5 = 18446744073709551621. It is past the 64-bit range, so the answer must carry it as
    // a full decimal string.
    s.base_fee = (u128(1) << 64) + 5;  // above 2^64: written in full
    s.finality.justified = {h32(0xA1), 1};
    s.finality.finalized = {h32(0xA2), 0};
    s.finality.previous_justified = {h32(0xA3), 0};
    const u128 next_fee = pelun_pos_committee::fee_market::next_base_fee_at(s, 1);
    ASSERT_EQ(s.duty_roster_at(1).size(), 4u);

    // Arguments after the two hashes are: height 7; no finalized height; wall slot 10; 9
    // validators in total; mempool 3; blocks known 5; the devnet transport with 2 peers; and no
    // libp2p count.
    const Json j = rpc::chain_info_json(s, h32(0x01), h32(0x02), 7, std::nullopt, 10, 9, 3, 5, "devnet", 2,
                                        std::nullopt);
    // Line order matters: py_lines flattens the object member by member, so a reordered member
    // fails here. The stake is four validators of 4 × 10^15, giving 1.6 × 10^16. Wall slot 10 is
    // below slot 33, so behind_by_slots is 0 rather than negative.
    EXPECT_EQ(py_lines(j), (Lines{
                               "block_id=s:" + hx(h32(0x01)),
                               "slot=n:33",
                               "height=n:7",
                               "finalized_height=null",
                               "epoch=n:1",
                               "slot_in_epoch=n:1",
                               "slots_per_epoch=n:32",
                               "state_root=s:" + hx(h32(0x02)),
                               "justified.epoch=n:1",
                               "justified.root=s:" + hx(h32(0xA1)),
                               "finalized.epoch=n:0",
                               "finalized.root=s:" + hx(h32(0xA2)),
                               "previous_justified.epoch=n:0",
                               "previous_justified.root=s:" + hx(h32(0xA3)),
                               "validators.total=n:9",
                               "validators.active=n:4",
                               "total_active_stake_sat=s:16000000000000000",
                               "base_fee_millisat_per_gas=s:18446744073709551621",
                               "next_base_fee_millisat_per_gas=s:" + dec(next_fee),
                               "mempool=n:3",
                               "blocks_known=n:5",
                               "wall_slot=n:10",
                               "behind_by_slots=n:0",
                               "transport.name=s:devnet",
                               "transport.peers.devnet=n:2",
                               "transport.peers.libp2p=null",
                           }));
}

// Only the slot is changed, never the epoch field. Epoch and slot_in_epoch are therefore derived
// from the slot (slot / 32 and slot % 32), and behind_by_slots is wall − slot floored at 0. For
// example, slot 33 with wall 40 gives epoch 1, in-epoch 1, behind 7.
TEST(RpcChainInfo, ComputedMembers) {
    // (state slot, wall slot) -> epoch, slot_in_epoch, behind_by_slots
    struct Row {
        std::uint64_t slot, wall, epoch, in_epoch, behind;
    };
    for (const Row& r : {Row{12, 10, 0, 12, 0}, Row{12, 12, 0, 12, 0}, Row{33, 40, 1, 1, 7}, Row{64, 1000, 2, 0, 936},
                         Row{95, 0, 2, 31, 0}}) {
        tr::CommittedState s = genesis();
        s.slot = r.slot;
        // A finalized height of 4 is passed so that every row can also check it comes out as a
        // number, not null.
        const Json j = rpc::chain_info_json(s, h32(1), h32(2), 0, 4, r.wall, 4, 0, 0, "libp2p", std::nullopt, 0);
        const Lines l = py_lines(j);
        SCOPED_TRACE(r.slot);
        EXPECT_EQ(l[3], "finalized_height=n:4");
        EXPECT_EQ(l[4], "epoch=n:" + std::to_string(r.epoch));
        EXPECT_EQ(l[5], "slot_in_epoch=n:" + std::to_string(r.in_epoch));
        EXPECT_EQ(l[22], "behind_by_slots=n:" + std::to_string(r.behind));
    }
}

TEST(RpcChainInfo, TransportForms) {
    struct Row {
        const char* name;
        std::optional<std::uint64_t> devnet, libp2p;
        const char* devnet_line;
        const char* libp2p_line;
    };
    // A count of 0 differs from an absent one: zero peers prints n:0, while only a missing count
    // prints null. Both counts may be present at once under the "dual" name.
    for (const Row& r : {Row{"devnet", 2, std::nullopt, "n:2", "null"}, Row{"libp2p", std::nullopt, 3, "null", "n:3"},
                         Row{"dual", 2, 3, "n:2", "n:3"}, Row{"dual", 0, 0, "n:0", "n:0"}}) {
        const Json j = rpc::chain_info_json(genesis(), h32(1), h32(2), 0, 0, 0, 4, 0, 0, r.name, r.devnet, r.libp2p);
        const Lines l = py_lines(j);
        // The object has 26 members whatever the transport, so the transport lines are always at
        // indices 23 to 25.
        ASSERT_EQ(l.size(), 26u);
        EXPECT_EQ(l[23], std::string("transport.name=s:") + r.name);
        EXPECT_EQ(l[24], std::string("transport.peers.devnet=") + (r.devnet ? "n:" + std::to_string(*r.devnet) : "null"));
        EXPECT_EQ(l[24].substr(l[24].find('=') + 1), r.devnet_line);
        EXPECT_EQ(l[25].substr(l[25].find('=') + 1), r.libp2p_line);
    }
}

TEST(RpcChainInfo, EmptyRosterAndDeductionsLeaveTheCountAndTotal) {
    tr::CommittedState s = genesis();
    // With no validator activated, the roster is empty. Active count and stake drop to 0, while
    // validators.total stays at the 4 passed in, because that figure is an argument and not read
    // from the roster.
    for (auto& [i, v] : s.validators.mut()) v.activation_epoch = NO_EPOCH;  // everyone queued
    ASSERT_TRUE(s.duty_roster_at(s.epoch).empty());
    Lines l = py_lines(rpc::chain_info_json(s, h32(1), h32(2), 0, 0, 0, 4, 0, 0, "devnet", 0, std::nullopt));
    EXPECT_EQ(l[14], "validators.total=n:4");
    EXPECT_EQ(l[15], "validators.active=n:0");
    EXPECT_EQ(l[16], "total_active_stake_sat=s:0");

    // From epoch 1,400 the active set's weights lose the deductions; its count and the plain
    // roster's total do not change.
    tr::CommittedState d = genesis();
    // 1400 × 32 puts the state at the first slot of epoch 1,400, where the deductions begin to
    // apply.
    d.slot = 1400 * 32;
    d.epoch = 1400;
    // Even a deduction equal to validator 1's whole weight leaves the active count at 4. Only the
    // stake total is affected, and it is compared against duty_total.
    d.finality.deductions[1] = 4'000'000'000'000'000ull;  // all of validator 1's weight
    d.finality.deductions[2] = 7;
    const u128 total = duty_total(d);
    ASSERT_EQ(d.active_validators().size(), 4u);
    l = py_lines(rpc::chain_info_json(d, h32(1), h32(2), 0, 0, 0, 4, 0, 0, "devnet", 0, std::nullopt));
    EXPECT_EQ(l[15], "validators.active=n:4");
    EXPECT_EQ(l[16], "total_active_stake_sat=s:" + dec(total));
}

// ---- Submission ---------------------------------------------------------------------------------

// The notes as a client reads them, typed here byte for byte.
const std::string HASH_NOTE =
    "local correlation handle only (SHA3-256 of the canonical bytes); not a consensus transaction id "
    "\xE2\x80\x94 no block commits to it";
const std::string CONFIRMATION_NOTE =
    "this transport does not confirm: watch for the transaction in a block via `getblockbyslot`. "
    "`finalized: true` on that block is the strongest signal this chain offers, but it is NOT a settlement "
    "guarantee across nodes; evidence penalties depend on the activated protocol rules. See "
    "`docs/integration/PELUN-GENESIS4-EXCHANGE-INTEGRATION.md` \xC2\xA7" "5";

// Gets SHA3-256 from Python's hashlib, independently of the C++ hashing, by passing the bytes as
// hex and returning the first printed line.
std::string py_sha3(const Bytes& b) {
    return rpc_test::run_python("import hashlib,sys\nprint(hashlib.sha3_256(bytes.fromhex(sys.argv[1])).hexdigest())",
                                {pelun::to_hex(ByteView(b))})
        .at(0);
}

TEST(RpcSubmitted, AcceptedThenDuplicate) {
    // The byte counts pin the typed notes, multibyte escapes included, so an accidental edit to
    // the expected text fails here first.
    ASSERT_EQ(HASH_NOTE.size(), 122u);
    ASSERT_EQ(CONFIRMATION_NOTE.size(), 342u);
    const tr::PosTransaction tx = simple_transfer(0, 0x31, 2, 9);
    const Bytes bytes = tx.canonical_bytes();
    // tx_hash must equal SHA3-256 of exactly the canonical bytes, and bytes must equal their
    // length.
    const std::string hash = py_sha3(bytes);
    // A duplicate submission differs from a fresh one in the status member alone; accepted stays
    // true in both.
    for (bool dup : {false, true}) {
        EXPECT_EQ(py_lines(rpc::submitted_json(tx, dup)), (Lines{
                                                               "accepted=b:true",
                                                               std::string("status=s:") + (dup ? "duplicate" : "accepted"),
                                                               "kind=s:transfer",
                                                               "bytes=n:" + std::to_string(bytes.size()),
                                                               "tx_hash=s:" + hash,
                                                               "tx_hash_note=s:" + HASH_NOTE,
                                                               "confirmation=s:" + CONFIRMATION_NOTE,
                                                           }));
    }
    // The library's constants must match the client-facing text byte for byte, as well as the JSON
    // that embeds them.
    EXPECT_EQ(rpc::TX_HASH_NOTE, HASH_NOTE);
    EXPECT_EQ(rpc::CONFIRMATION_NOTE, CONFIRMATION_NOTE);
}

TEST(RpcSubmitted, KindNames) {
    const tr::PosTransaction funded = wrap(funded_deposit(h32(9), 0, 0, {wallet_coin(make_manifest(), 0, 0)}));
    const tr::PosTransaction evidence = wrap(tr::SlashingEvidence{});
    const tr::PosTransaction exit = exit_v2(1, 5);
    // Each transaction variant other than a transfer gets its own kind name. The byte count always
    // follows that variant's canonical encoding.
    for (const auto& [tx, kind] : {std::pair{funded, "funded_deposit"}, std::pair{evidence, "slashing_evidence"},
                                   std::pair{exit, "exit_v2"}}) {
        const Lines l = py_lines(rpc::submitted_json(tx, false));
        EXPECT_EQ(l[2], std::string("kind=s:") + kind);
        EXPECT_EQ(l[3], "bytes=n:" + std::to_string(tx.canonical_bytes().size()));
    }
}

// ---- Admission ----------------------------------------------------------------------------------

TEST(RpcAdmission, WholeObjectAtTheFlagDay) {
    tr::CommittedState s = genesis();
    // 92,288 = 2884 × 32 is the first slot of epoch 2884, the epoch at which admission reports
    // itself active.
    s.slot = 92'288;
    s.epoch = 2884;
    // 2^70 = 1180591620717411303424, written out in full as a string.
    s.written_off_sat = u128(1) << 70;
    ASSERT_TRUE(s.network_domain.has_value());
    ASSERT_EQ(duty_total(s), u128(16'000'000'000'000'000ull));
    // The expected next fee is asked of the fee market itself at the admission epoch, so this test
    // checks the wiring, not the fee rule.
    const u128 next_fee = pelun_pos_committee::fee_market::next_base_fee_at(s, 2884);
    EXPECT_EQ(py_lines(rpc::validator_admission_json(s)), (Lines{
                                                               "active=b:true",
                                                               "activation_epoch=n:2884",
                                                               "network_domain=s:" + hx(*s.network_domain),
                                                               "epoch=n:2884",
                                                               "wire_tag=s:0x0b",
                                                               "signature_suite=s:ML-DSA-65 AND Falcon-1024 (0x0001)",
                                                               "minimum_stake_sat=s:2500000000000",
                                                               "maximum_stake_sat=s:160000000000000",
                                                               "activation_delay_epochs=n:8",
                                                               "activation_requires_finalized_deposit=b:true",
                                                               "exit_wire_tag=s:0x0c",
                                                               "withdrawal_wire_tag=s:0x0d",
                                                               "randao_recommit_wire_tag=s:0x0a",
                                                               "exit_delay_epochs=n:32",
                                                               "withdrawal_delay_epochs=n:2048",
                                                               "maximum_exits_per_epoch=n:4",
                                                               "written_off_sat=s:1180591620717411303424",
                                                               "maximum_activations_per_epoch=n:4",
                                                               "next_base_fee_millisat_per_gas=s:" + dec(next_fee),
                                                               "legacy_unfunded_deposit_enabled=b:false",
                                                           }));
}

TEST(RpcAdmission, ActivationNetworkAndStakeCap) {
    tr::CommittedState s = genesis();
    // One slot earlier falls in epoch 2883, so admission is not yet active. The epoch line follows
    // the slot even though the epoch field is left at genesis.
    s.slot = 92'287;
    Lines l = py_lines(rpc::validator_admission_json(s));
    EXPECT_EQ(l[0], "active=b:false");
    EXPECT_EQ(l[3], "epoch=n:2883");
    s.slot = 92'288;
    l = py_lines(rpc::validator_admission_json(s));
    EXPECT_EQ(l[0], "active=b:true");
    EXPECT_EQ(l[3], "epoch=n:2884");

    // Without a network domain the member stays in place as null rather than being dropped,
    // keeping later indices fixed.
    s.network_domain.reset();
    EXPECT_EQ(py_lines(rpc::validator_admission_json(s))[2], "network_domain=null");

    // Roster totals: below 2.5 × 10^14 the minimum; 10^18 gives one per cent.
    struct Row {
        std::uint64_t stake_each;
        const char* cap;
    };
    // The cap is the larger of 2.5 × 10^12 and one per cent of the roster total. For example, 4 ×
    // 62,500,000,000,100 = 250,000,000,000,400, and one per cent of that is 2,500,000,000,004. At
    // 4 × 62,500,000,000,000 the two are equal.
    for (const Row& r : {Row{1'000'000'000'000ull, "2500000000000"}, Row{62'499'999'999'999ull, "2500000000000"},
                         Row{62'500'000'000'000ull, "2500000000000"}, Row{62'500'000'000'100ull, "2500000000004"},
                         Row{250'000'000'000'000'000ull, "10000000000000000"}}) {
        tr::CommittedState c = genesis();
        for (auto& [i, v] : c.validators.mut()) v.own_stake_sat = r.stake_each;
        // This confirms the roster weight follows own_stake_sat, which the cap rows depend on.
        ASSERT_EQ(duty_total(c), u128(r.stake_each) * 4);
        EXPECT_EQ(py_lines(rpc::validator_admission_json(c))[7], std::string("maximum_stake_sat=s:") + r.cap);
    }
}

// ---- Lifecycle ----------------------------------------------------------------------------------

TEST(RpcLifecycle, WholeObject) {
    tr::CommittedState s = genesis();
    // Slot 163 is in epoch 5.
    s.slot = 5 * 32 + 3;
    s.randao_generations[2] = 7;
    s.randao_reveals_used[2] = 9;
    ValidatorRecord& v = s.validators.mut().at(2);
    // 2^64 + 1 = 18446744073709551617, carried as a string.
    v.commission_bps = (u128(1) << 64) + 1;  // a String, written in full
    const ValidatorRecord rec = v;
    // The payout and unbacked members are numbers only when the write-off is determinate; this row
    // needs both present.
    ASSERT_FALSE(pelun_pos_committee::staking::is_write_off_indeterminate(s, 2));
    const u128 unbacked = pelun_pos_committee::staking::unbacked_principal_sat(s, 2);
    // The payout is own stake minus the unbacked principal, floored at 0, using the staking
    // library's own figure.
    const u128 payout = rec.own_stake_sat > unbacked ? rec.own_stake_sat - unbacked : 0;
    // effective_stake_sat echoes the 123 passed in rather than anything read from the state.
    EXPECT_EQ(py_lines(rpc::validator_lifecycle_json(s, rec, 123)),
              (Lines{
                  "index=n:2",
                  "pubkey_hash=s:" + hx(sha3(rec.pubkey)),
                  "pubkey_bytes=n:3749",
                  "state=s:active",
                  "own_stake_sat=s:4000000000000000",
                  "effective_stake_sat=s:123",
                  "commission_bps=s:18446744073709551617",
                  "randao_commitment=s:" + hx(h32(0x72)),
                  "slashed=b:false",
                  "activation_epoch=n:" + std::to_string(rec.activation_epoch),
                  "exit_epoch=null",
                  "withdrawable_epoch=null",
                  "withdrawal_credentials=s:" + std::string(64, '1'),
                  "funded=b:false",
                  "withdrawal_payout_sat=s:" + dec(payout),
                  "unbacked_principal_sat=s:" + dec(unbacked),
                  "randao_generation=n:7",
                  "randao_reveals_used=n:9",
              }));
    // Outside the roster, and a validator with no RANDAO entries.
    const Lines l = py_lines(rpc::validator_lifecycle_json(s, s.validators->at(1), std::nullopt));
    // A validator passed without an effective stake, as one outside the roster, has that member as
    // null.
    EXPECT_EQ(l[5], "effective_stake_sat=null");
    // Validators missing from the RANDAO maps read 0 for both counters, not null.
    EXPECT_EQ(l[16], "randao_generation=n:0");
    EXPECT_EQ(l[17], "randao_reveals_used=n:0");
}

TEST(RpcLifecycle, StatesFirstMatchWins) {
    struct Row {
        const char* what;
        std::uint64_t e, activation, exit, withdrawable;
        u128 own;
        bool slashed;
        const char* state;
    };
    // Rows are ordered to show precedence. Queued holds while the epoch is before activation or
    // activation is unset. Withdrawn (epoch at or past withdrawable with no stake left) beats
    // slashed. Slashed beats exiting and exited. Exited begins at the exit epoch and persists at
    // withdrawable while stake remains.
    const Row rows[] = {
        {"queued", 5, 10, NO_EPOCH, NO_EPOCH, 100, false, "queued"},
        {"queued without activation", 5, NO_EPOCH, NO_EPOCH, NO_EPOCH, 100, false, "queued"},
        {"active at its activation", 10, 10, NO_EPOCH, NO_EPOCH, 100, false, "active"},
        {"withdrawn over slashed", 9, 0, 3, 9, 0, true, "withdrawn"},
        {"slashed before withdrawable", 8, 0, 3, 9, 0, true, "slashed"},
        {"slashed with stake left", 100, 0, 3, 9, 100, true, "slashed"},
        {"slashed, no exit", 100, 0, NO_EPOCH, NO_EPOCH, 100, true, "slashed"},
        {"exiting one epoch before", 4, 0, 5, 100, 100, false, "exiting"},
        {"exited at the exit epoch", 5, 0, 5, 100, 100, false, "exited"},
        {"exited with stake at withdrawable", 100, 0, 5, 100, 1, false, "exited"},
        {"withdrawn", 100, 0, 5, 100, 0, false, "withdrawn"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tr::CommittedState s = genesis();
        // The last slot of epoch e, so every row is judged at epoch e however the slot-to-epoch
        // rounding goes.
        s.slot = r.e * 32 + 31;
        ValidatorRecord& v = s.validators.mut().at(3);
        v.activation_epoch = r.activation;
        v.exit_epoch = r.exit;
        v.withdrawable_epoch = r.withdrawable;
        v.own_stake_sat = r.own;
        v.slashed = r.slashed;
        const Lines l = py_lines(rpc::validator_lifecycle_json(s, v, std::nullopt));
        EXPECT_EQ(l[3], std::string("state=s:") + r.state);
        // The bare state function must agree with the state member of the JSON for the same epoch.
        EXPECT_EQ(rpc::lifecycle_state(v, r.e), r.state);
        auto epoch_line = [](const char* name, std::uint64_t ep) {
            // NO_EPOCH is written as null; every other epoch is written as a number.
            return std::string(name) + "=" + (ep == NO_EPOCH ? "null" : "n:" + std::to_string(ep));
        };
        EXPECT_EQ(l[9], epoch_line("activation_epoch", r.activation));
        EXPECT_EQ(l[10], epoch_line("exit_epoch", r.exit));
        EXPECT_EQ(l[11], epoch_line("withdrawable_epoch", r.withdrawable));
    }
}

TEST(RpcLifecycle, WriteOffMembers) {
    tr::CommittedState s = genesis();
    s.slot = 10 * 32;
    ValidatorRecord& v = s.validators.mut().at(0);
    v.slashed = true;
    v.exit_epoch = 12;
    v.withdrawable_epoch = 50;
    // Slashed, not yet withdrawable at epoch 10, and with no override, the unbacked amount is
    // unknown, so both write-off members are null.
    ASSERT_TRUE(pelun_pos_committee::staking::is_write_off_indeterminate(s, 0));
    Lines l = py_lines(rpc::validator_lifecycle_json(s, v, std::nullopt));
    EXPECT_EQ(l[14], "withdrawal_payout_sat=null");
    EXPECT_EQ(l[15], "unbacked_principal_sat=null");

    // A principal override settles it: the payout is own stake less the unbacked part (the
    // override, below any recorded backing), floored at 0.
    s.principal_overrides[0] = 1'000;
    // An override of 1,000 settles it. The payout is 4 × 10^15 − 1,000 = 3,999,999,999,999,000.
    ASSERT_FALSE(pelun_pos_committee::staking::is_write_off_indeterminate(s, 0));
    l = py_lines(rpc::validator_lifecycle_json(s, v, std::nullopt));
    EXPECT_EQ(l[14], "withdrawal_payout_sat=s:3999999999999000");
    EXPECT_EQ(l[15], "unbacked_principal_sat=s:1000");
    // With own stake 500 below the unbacked 1,000, the payout floors at 0, while the unbacked
    // figure stays 1,000.
    s.validators.mut().at(0).own_stake_sat = 500;
    l = py_lines(rpc::validator_lifecycle_json(s, s.validators->at(0), std::nullopt));
    EXPECT_EQ(l[14], "withdrawal_payout_sat=s:0");
    EXPECT_EQ(l[15], "unbacked_principal_sat=s:1000");

    // Funded: nothing is unbacked, and the whole stake is paid.
    s.principal_overrides.clear();
    // Once funded, the unbacked amount is 0 and the whole 500 is paid, with no override involved.
    s.funded_validators.insert(0);
    l = py_lines(rpc::validator_lifecycle_json(s, s.validators->at(0), std::nullopt));
    EXPECT_EQ(l[13], "funded=b:true");
    EXPECT_EQ(l[14], "withdrawal_payout_sat=s:500");
    EXPECT_EQ(l[15], "unbacked_principal_sat=s:0");
}

}  // namespace
