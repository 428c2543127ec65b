// The staking lifecycle: the charge of every lifecycle variant, legacy deposits and delegations,
// legacy and authenticated exits, withdrawals with their write-offs, RANDAO re-commits, the
// queries, and the admission dry run.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "consensus_transfer_kit.hpp"
#include "pelun-pos-committee/src/staking.hpp"
#include "pelun-pos-committee/src/transition/apply.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"

namespace pc = pelun_pos_committee;
namespace st = pc::staking;
using namespace consensus_kit;
using pc::interfaces::ValidatorRecord;
using tr::TxRejectKind;

namespace {

// Sentinel for an unset epoch. Tests compare activation, exit and withdrawable epochs against it,
// and Queries shows that an exit epoch equal to it is never counted as an exit.
constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
// A state built with this epoch acts as genesis mode. Deposits and delegations succeed there, but
// at epochs 0 and 5 they are refused with NotActive, and legacy exits are refused in it.
constexpr std::uint64_t GENESIS = NONE;
// The smallest accepted deposit stake: one below it is refused, and max_deposit_stake never
// returns less than it.
constexpr u128 MIN_STAKE = 2500000000000ULL;

pelun::Bytes bytes(const Buf& b) { return pelun::Bytes(b.begin(), b.end()); }
// FakeVerifier accepts a signature only when key and root match what the code under test
// recomputes. A wrong signer, epoch or field therefore yields a rejection.
pelun::Bytes sig_of(const Buf& k, const H32& root) { return bytes(FakeVerifier::sign(k, pelun::Hash32(root))); }
// A 3,745-byte key, the exact length the deposit root encodes with u32(3745). One byte short gives
// wire code 0, and four bytes more are refused too.
Buf raw_key(int k) { return pattern(3745, static_cast<std::uint8_t>(k)); }

// A registry of active validators 0..3 (keys key(0..3)), validator 2 funded.
tr::CommittedState registry(std::uint64_t epoch) {
    tr::CommittedState s;
    s.epoch = epoch;
    for (std::uint32_t i = 0; i < 4; ++i) {
        ValidatorRecord r;
        r.index = i;
        r.pubkey = bytes(key(int(i)));
        // Each validator holds 3,000,000,000,000, above MIN_STAKE. Withdrawal relies on this to
        // get a 500,000,000,000 payout after a MIN_STAKE write-off.
        r.own_stake_sat = 3000000000000ULL;
        r.activation_epoch = 0;
        // Credentials come from lock_of(40 + i), so validator 1's payout lands on lock_of(41).
        const H32 credentials = lock_of(40 + int(i));
        r.withdrawal_credentials = pelun::Bytes(credentials.begin(), credentials.end());
        s.validators.mut().try_emplace(i, r);
        // Maps the hash of each key to its index. ExitV2 and validator_index_by_pubkey find
        // validators through this map.
        s.key_hash_index.mut().try_emplace(pelun::Hash32(sha3(key(int(i)))), i);
        s.randao_reveals_used.try_emplace(i, 0u);
    }
    // Only validator 2 is funded. Its withdrawal pays the whole stake, and it is never
    // write-off-indeterminate.
    s.funded_validators.insert(2);
    return s;
}

// Builds a fresh FakeVerifier for every call. It passes the same trailing 10 that AdmissionDryRun
// gives validate_lifecycle_transaction, so both paths see the same parameters.
pelun::Result<tr::TxEffect, tr::TxReject> apply(tr::CommittedState& s, const tr::PosTransaction& tx,
                                                u128 total_stake = 0) {
    FakeVerifier v;
    return tr::apply_transaction(s, tx, total_stake, v, 10);
}

// Returns nullopt when the transaction is accepted, and the state is then mutated. On rejection it
// also checks that the error code is 0 and the state root is unchanged, so every refusal case
// doubles as an atomicity check.
std::optional<TxRejectKind> refusal(tr::CommittedState& s, const tr::PosTransaction& tx, u128 total_stake = 0) {
    const pelun::Hash32 before = s.compute_root();
    auto r = apply(s, tx, total_stake);
    if (r) return std::nullopt;
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(s.compute_root(), before) << "a refusal changed the state";
    return r.error().kind;
}

// The default commission of 500 is what LegacyDeposit expects in commission_bps. The fixed
// commitment h32(0x70) is what it expects in randao_commitment.
tr::PosTransaction deposit_tx(const Buf& k, u128 stake, const Buf& credentials = pattern(32, 9),
                              u128 commission = 500) {
    tr::Deposit d;
    d.pubkey = bytes(k);
    d.stake = stake;
    d.randao_commitment = pelun::Hash32(h32(0x70));
    d.withdrawal_credentials = bytes(credentials);
    d.commission_bps = commission;
    // DS_DEPOSIT ‖ 3,745 ‖ key ‖ stake ‖ commitment ‖ credentials ‖ commission, laid out by hand.
    const H32 root = Pre{}.tag("PLUN4:DEPOSIT").u32(3745).raw(k).u128(stake).raw(h32(0x70)).var(credentials).u128(commission).hash();
    // Signed with the key being deposited. Flipping any signature byte, as bad_sig does, makes the
    // deposit a Lifecycle refusal.
    d.signature = sig_of(k, root);
    return tr::PosTransaction{d};
}

// Names the validator by the hash of its key, not by index. The signed root covers both the hash
// and the epoch, so an exit meant for another epoch fails verification against the current epoch.
tr::PosTransaction exit_v2_tx(int k, std::uint64_t epoch) {
    tr::ExitV2 x;
    x.exit.pubkey_hash = pelun::Hash32(sha3(key(k)));
    x.exit.epoch = epoch;
    const H32 root = Pre{}.tag("PLUN4:EXIT").raw(sha3(key(k))).u64(epoch).hash();
    x.signature = sig_of(key(k), root);
    return tr::PosTransaction{x};
}

// A negative signer means the validator signs with its own key. Passing another index produces a
// well-formed re-commit that the code must refuse.
tr::PosTransaction recommit_tx(std::uint32_t v, std::uint64_t epoch, int signer = -1) {
    tr::RandaoRecommit c;
    c.validator = v;
    c.commitment = pelun::Hash32(h32(0x55));
    c.epoch = epoch;
    const H32 root = Pre{}.tag("PLUN4:RANDAO").u32(v).u64(epoch).raw(h32(0x55)).hash();
    c.signature = sig_of(key(signer < 0 ? int(v) : signer), root);
    return tr::PosTransaction{c};
}

// Carries only the index and no signature, so its txid depends on v alone. Tests rebuild
// withdraw_tx(v).txid() to find the payout at output 0.
tr::PosTransaction withdraw_tx(std::uint32_t v) { return tr::PosTransaction{tr::Withdraw{v}}; }

}  // namespace

// Signed variants are charged 16 × canonical length plus 77,748, and withdraw is charged 16 × 5 +
// 5,000. Legacy exit and delegate are charged nothing, and their length check is skipped.
TEST(ConsensusStaking, LifecycleCharges) {
    // Canonical lengths by hand: deposit 1 + (4 + 3,745) + 16 + 32 + (4 + 32) + 16 + (4 + 32) = 3,886;
    // ExitV2 1 + 32 + 8 + (4 + 32) = 77; re-commit 1 + 4 + 32 + 8 + (4 + 32) = 81; withdraw 5.
    struct Case {
        const char* name;
        tr::CommittedState state;
        tr::PosTransaction tx;
        tr::TxEffect expected;
    };
    // Validator 2 is exited, becomes withdrawable exactly at the state epoch 5,000 and is funded,
    // so its withdrawal succeeds.
    tr::CommittedState withdrawable = registry(5000);
    withdrawable.validators.mut().at(2).exit_epoch = 3000;
    withdrawable.validators.mut().at(2).withdrawable_epoch = 5000;
    tr::CommittedState spent = registry(3000);
    // At 8,192 used reveals a re-commit is allowed; RandaoRecommit shows that 8,191 is refused.
    spent.randao_reveals_used.insert_or_assign(1, 8192u);
    Case cases[] = {
        {"deposit", registry(GENESIS), deposit_tx(raw_key(60), MIN_STAKE), {0, 0, 16 * 3886 + 77748, 3886}},
        {"legacy exit", registry(100), tr::PosTransaction{tr::Exit{1}}, {0, 0, 0, 0}},
        {"withdraw", withdrawable, withdraw_tx(2), {0, 0, 16 * 5 + 5000, 5}},
        {"exit v2", registry(3000), exit_v2_tx(1, 3000), {0, 0, 16 * 77 + 77748, 77}},
        {"re-commit", spent, recommit_tx(1, 3000), {0, 0, 16 * 81 + 77748, 81}},
        {"delegate", registry(GENESIS), tr::PosTransaction{tr::Delegate{9, 1, 1000000000, true}}, {0, 0, 0, 0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero byte count marks the free variants, whose lengths are not pinned.
        if (c.expected.bytes != 0) {
            EXPECT_EQ(c.tx.canonical_bytes().size(), c.expected.bytes);
        }
        // Each case applies to its own copy of the state, so the cases cannot affect each other.
        auto r = apply(c.state, c.tx);
        ASSERT_TRUE(r) << int(r.error().kind);
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(ConsensusStaking, LegacyDeposit) {
    // The cap is 1% of the consensus stake, here 10 × MIN_STAKE. A deposit of exactly 10 ×
    // MIN_STAKE is accepted, and one satoshi more is refused.
    const u128 total = u128(1000) * MIN_STAKE;  // 1% of it: 10 × the minimum
    {
        tr::CommittedState s = registry(GENESIS);
        // With indices 0, 1, 2 and 7 present (count 4, highest 7), the new validator gets index 8.
        s.validators.mut().erase(3);  // the next index follows the highest, not the count
        s.validators.mut().at(2).index = 2;
        ValidatorRecord far;
        far.index = 7;
        s.validators.mut().try_emplace(7, far);
        ASSERT_TRUE(apply(s, deposit_tx(raw_key(60), 10 * MIN_STAKE), total));
        const ValidatorRecord& r = s.validators->at(8);
        EXPECT_EQ(r.own_stake_sat, 10 * MIN_STAKE);
        EXPECT_EQ(r.index, 8u);
        EXPECT_EQ(r.pubkey, bytes(raw_key(60)));
        // A legacy deposit registers a validator that is not yet active, has no exit and is not
        // withdrawable.
        EXPECT_EQ(r.activation_epoch, NONE);
        EXPECT_EQ(r.exit_epoch, NONE);
        EXPECT_EQ(r.withdrawable_epoch, NONE);
        EXPECT_EQ(r.commission_bps, u128(500));
        EXPECT_EQ(r.randao_commitment, pelun::Hash32(h32(0x70)));
        EXPECT_EQ(s.key_hash_index->at(pelun::Hash32(sha3(raw_key(60)))), 8u);
        EXPECT_EQ(s.randao_reveals_used.at(8), 0u);
        ASSERT_EQ(s.deposit_log->size(), 1u);
        // The log entry records the key hash, the stake and the state epoch, which is GENESIS
        // here.
        EXPECT_EQ(s.deposit_log->back(), (tr::DepositLogEntry{pelun::Hash32(sha3(raw_key(60))), 10 * MIN_STAKE, GENESIS}));
        // Because it is not funded, the whole deposit counts as unbacked principal.
        EXPECT_EQ(s.funded_validators.count(8), 0u);  // unbacked principal
        EXPECT_EQ(st::unbacked_principal_sat(s, 8), 10 * MIN_STAKE);
    }
    struct Case {
        const char* name;
        std::uint64_t epoch;
        tr::PosTransaction tx;
        std::optional<TxRejectKind> expected;
    };
    tr::PosTransaction bad_sig = deposit_tx(raw_key(61), MIN_STAKE);
    // Flips one bit of the first signature byte, leaving the length intact.
    std::get<tr::Deposit>(bad_sig.v).signature[0] ^= 1;
    // Four prefix bytes plus a 3,745-byte key give 3,749 bytes. The length must be exact, so this
    // is refused.
    Buf enveloped = {0x7E, 0x3A, 0x01, 0x00};
    const Buf body = raw_key(62);
    enveloped.insert(enveloped.end(), body.begin(), body.end());
    const Case cases[] = {
        {"minimum stake", GENESIS, deposit_tx(raw_key(61), MIN_STAKE), std::nullopt},
        {"outside genesis mode", 0, deposit_tx(raw_key(61), MIN_STAKE), TxRejectKind::NotActive},
        {"a registered key", GENESIS, deposit_tx(raw_key(61), MIN_STAKE), std::nullopt},
        {"stake one below the minimum", GENESIS, deposit_tx(raw_key(61), MIN_STAKE - 1), TxRejectKind::Lifecycle},
        {"stake one above 1% of the total", GENESIS, deposit_tx(raw_key(61), 10 * MIN_STAKE + 1), TxRejectKind::Lifecycle},
        {"a key with its envelope (3,749 bytes)", GENESIS, deposit_tx(enveloped, MIN_STAKE), TxRejectKind::Lifecycle},
        {"a bad signature", GENESIS, bad_sig, TxRejectKind::Lifecycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = registry(c.epoch);
        // This case pre-registers the key hash (pointing at 3) and expects a Lifecycle refusal,
        // overriding the nullopt listed in the table.
        if (std::string(c.name) == "a registered key") {
            s.key_hash_index.mut().try_emplace(pelun::Hash32(sha3(raw_key(61))), 3);
            EXPECT_EQ(refusal(s, c.tx, total), TxRejectKind::Lifecycle);
            continue;
        }
        EXPECT_EQ(refusal(s, c.tx, total), c.expected);
    }
    // A registry whose highest index is u32::MAX has no room for a legacy deposit.
    tr::CommittedState full = registry(GENESIS);
    // The next legacy index would be u32::MAX + 1, which cannot be represented, so the deposit is
    // refused.
    full.validators.mut().try_emplace(std::numeric_limits<std::uint32_t>::max(), ValidatorRecord{});
    EXPECT_EQ(refusal(full, deposit_tx(raw_key(61), MIN_STAKE), total), TxRejectKind::Lifecycle);
}

// Wire codes: 6 accepted, 0 bad key length, 3 stake below minimum, 4 stake above the given
// maximum, 5 bad signature.
TEST(ConsensusStaking, WireDepositCodes) {
    FakeVerifier v;
    const Buf k = raw_key(3);
    const Buf wc = pattern(20, 1);
    const H32 root = Pre{}.tag("PLUN4:DEPOSIT").u32(3745).raw(k).u128(MIN_STAKE).raw(h32(1)).var(wc).u128(7).hash();
    // The library's signing root must equal the hand-laid byte order used by deposit_tx.
    EXPECT_EQ(st::deposit_signing_root(k, MIN_STAKE, pelun::Hash32(h32(1)), wc, 7), pelun::Hash32(root));
    const pelun::Bytes good = sig_of(k, root);
    auto check = [&](const Buf& key_bytes, u128 stake, u128 max, const pelun::Bytes& sig) {
        return st::validate_wire_deposit(key_bytes, stake, pelun::Hash32(h32(1)), wc, 7, sig, max, v);
    };
    EXPECT_EQ(check(k, MIN_STAKE, MIN_STAKE, good), 6);
    EXPECT_EQ(check(Buf(k.begin(), k.end() - 1), MIN_STAKE, MIN_STAKE, good), 0);
    EXPECT_EQ(check(k, MIN_STAKE - 1, MIN_STAKE, good), 3);
    // The stake equals the minimum but exceeds the cap one below it, so the cap check gives 4.
    EXPECT_EQ(check(k, MIN_STAKE, MIN_STAKE - 1, good), 4);
    // A signature over an unrelated root passes the length and stake checks and fails only at
    // verification.
    EXPECT_EQ(check(k, MIN_STAKE, MIN_STAKE, sig_of(k, h32(2))), 5);
    // Key length wins over stake, stake over signature.
    EXPECT_EQ(check(Buf(3749, 1), 0, 0, {}), 0);
    EXPECT_EQ(check(k, 0, 0, {}), 3);
    // The cap: 1% of the consensus stake, never below the minimum.
    EXPECT_EQ(st::max_deposit_stake(0), MIN_STAKE);
    // (300 × MIN_STAKE + 99) / 100 truncates the 99 away, leaving exactly 3 × MIN_STAKE.
    EXPECT_EQ(st::max_deposit_stake(u128(300) * MIN_STAKE + 99), 3 * MIN_STAKE);
}

// The second Delegate field names the validator, and the third is the amount, with a minimum of
// 1,000,000,000. A validator with an exit scheduled, slashed or unregistered cannot receive
// delegations.
TEST(ConsensusStaking, Delegation) {
    tr::CommittedState s = registry(GENESIS);
    s.validators.mut().at(1).exit_epoch = 900;
    s.validators.mut().at(3).slashed = true;
    struct Case {
        tr::Delegate d;
        std::optional<TxRejectKind> expected;
    };
    const Case cases[] = {
        {{9, 0, 1000000000, true}, std::nullopt},
        {{9, 0, 999999999, true}, TxRejectKind::Lifecycle},
        {{9, 1, 1000000000, true}, TxRejectKind::Lifecycle},  // exit scheduled
        {{9, 3, 1000000000, true}, TxRejectKind::Lifecycle},  // slashed
        {{9, 6, 1000000000, true}, TxRejectKind::Lifecycle},  // not registered
        {{8, 2, 5000000000, false}, std::nullopt},
    };
    // All cases share one state, so accepted delegations accumulate in order while refusals leave
    // it untouched.
    for (const Case& c : cases) EXPECT_EQ(refusal(s, tr::PosTransaction{c.d}), c.expected);
    // Each accepted delegation is a record in force from epoch 0, active as its flag says.
    ASSERT_EQ(s.delegations->size(), 2u);
    EXPECT_EQ(s.delegations->at(0), (tr::DelegationEntry{9, 0, 1000000000, 0, std::nullopt, true}));
    EXPECT_EQ(s.delegations->at(1), (tr::DelegationEntry{8, 2, 5000000000, 0, std::nullopt, false}));
    // Its amount enters the accounted supply, as the block counts it minted.
    tr::CommittedState before = registry(GENESIS);
    // The two accepted amounts, 1,000,000,000 + 5,000,000,000, raise the supply by 6,000,000,000.
    EXPECT_EQ(*tr::accounted_supply_sat(s), *tr::accounted_supply_sat(before) + 6000000000ULL);

    tr::CommittedState live = registry(5);
    // Epoch 5 is not genesis mode, so a delegation that is otherwise valid is refused with
    // NotActive.
    EXPECT_EQ(refusal(live, tr::PosTransaction{tr::Delegate{9, 0, 1000000000, true}}), TxRejectKind::NotActive);
}

// Legacy exits are accepted up to epoch 2,883 and refused from 2,884 and in genesis mode. An
// accepted exit sets exit at epoch + 32 and withdrawable at epoch + 2,080, for example 42 and
// 2,090 at epoch 10.
TEST(ConsensusStaking, LegacyExit) {
    struct Case {
        const char* name;
        std::uint64_t epoch;
        std::function<void(tr::CommittedState&)> prepare;
        std::optional<TxRejectKind> expected;
    };
    // The activation epoch must not be after the current epoch: activation at 10 is accepted at
    // epoch 10, and activation at 11 is refused.
    const Case cases[] = {
        {"epoch 2,883", 2883, [](tr::CommittedState&) {}, std::nullopt},
        {"epoch 2,884", 2884, [](tr::CommittedState&) {}, TxRejectKind::NotActive},
        {"genesis mode", GENESIS, [](tr::CommittedState&) {}, TxRejectKind::NotActive},
        {"not registered", 10, [](tr::CommittedState& s) { s.validators.mut().erase(1); }, TxRejectKind::Lifecycle},
        {"slashed", 10, [](tr::CommittedState& s) { s.validators.mut().at(1).slashed = true; }, TxRejectKind::Lifecycle},
        {"activates next epoch", 10, [](tr::CommittedState& s) { s.validators.mut().at(1).activation_epoch = 11; },
         TxRejectKind::Lifecycle},
        {"activated this epoch", 10, [](tr::CommittedState& s) { s.validators.mut().at(1).activation_epoch = 10; },
         std::nullopt},
        {"already exiting", 10, [](tr::CommittedState& s) { s.validators.mut().at(1).exit_epoch = 40; },
         TxRejectKind::Lifecycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = registry(c.epoch);
        c.prepare(s);
        EXPECT_EQ(refusal(s, tr::PosTransaction{tr::Exit{1}}), c.expected);
        if (!c.expected) {
            EXPECT_EQ(s.validators->at(1).exit_epoch, c.epoch + 32);
            EXPECT_EQ(s.validators->at(1).withdrawable_epoch, c.epoch + 2080);
        }
    }
    // No per-epoch limit on legacy exits.
    tr::CommittedState s = registry(100);
    // All ten exits at epoch 100 land on exit epoch 132, and none is refused for volume.
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(apply(s, tr::PosTransaction{tr::Exit{i}}));
    for (std::uint32_t i = 4; i < 10; ++i) {
        // These added records have no key or stake, since a legacy exit checks neither a signature
        // nor funds.
        ValidatorRecord r;
        r.index = i;
        r.activation_epoch = 0;
        s.validators.mut().try_emplace(i, r);
        ASSERT_TRUE(apply(s, tr::PosTransaction{tr::Exit{i}}));
    }
    // The count is of validators whose exit epoch is the current epoch + 32, which here are all
    // ten.
    EXPECT_EQ(st::voluntary_exits_this_epoch(s), 10u);
}

// Authenticated exits are refused with NotActive at 2,883. An accepted exit at 3,000 exits at
// 3,032 and becomes withdrawable at 5,080. At most four exits may target the same exit epoch.
TEST(ConsensusStaking, AuthenticatedExit) {
    struct Case {
        const char* name;
        std::uint64_t epoch;
        tr::PosTransaction tx;
        std::function<void(tr::CommittedState&)> prepare;
        std::optional<TxRejectKind> expected;
    };
    tr::PosTransaction forged = exit_v2_tx(1, 3000);
    // Signs the correct root with key(2), so only the signer is wrong.
    std::get<tr::ExitV2>(forged.v).signature = sig_of(key(2), Pre{}.tag("PLUN4:EXIT").raw(sha3(key(1))).u64(3000).hash());
    auto noop = [](tr::CommittedState&) {};
    auto three_exiting = [](tr::CommittedState& s) {
        for (std::uint32_t i : {0u, 2u, 3u}) s.validators.mut().at(i).exit_epoch = 3032;
    };
    auto four_exiting = [](tr::CommittedState& s) {
        for (std::uint32_t i : {0u, 2u, 3u}) s.validators.mut().at(i).exit_epoch = 3032;
        ValidatorRecord r;
        r.exit_epoch = 3032;
        // Record 9 exists only to raise the count of exits at 3,032 to four. Its other fields stay
        // default.
        s.validators.mut().try_emplace(9, r);
    };
    const Case cases[] = {
        {"accepted", 3000, exit_v2_tx(1, 3000), noop, std::nullopt},
        {"epoch 2,883", 2883, exit_v2_tx(1, 2883), noop, TxRejectKind::NotActive},
        {"meant for the previous epoch", 3000, exit_v2_tx(1, 2999), noop, TxRejectKind::Lifecycle},
        {"unknown key", 3000, exit_v2_tx(9, 3000), noop, TxRejectKind::Lifecycle},
        {"slashed", 3000, exit_v2_tx(1, 3000), [](tr::CommittedState& s) { s.validators.mut().at(1).slashed = true; },
         TxRejectKind::Lifecycle},
        {"not yet active", 3000, exit_v2_tx(1, 3000),
         [](tr::CommittedState& s) { s.validators.mut().at(1).activation_epoch = NONE; }, TxRejectKind::Lifecycle},
        {"already exiting", 3000, exit_v2_tx(1, 3000),
         [](tr::CommittedState& s) { s.validators.mut().at(1).exit_epoch = 3010; }, TxRejectKind::Lifecycle},
        {"fourth exit of the epoch", 3000, exit_v2_tx(1, 3000), three_exiting, std::nullopt},
        {"fifth exit of the epoch", 3000, exit_v2_tx(1, 3000), four_exiting, TxRejectKind::Lifecycle},
        {"signed by another key", 3000, forged, noop, TxRejectKind::Lifecycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = registry(c.epoch);
        c.prepare(s);
        EXPECT_EQ(refusal(s, c.tx), c.expected);
        if (!c.expected) {
            EXPECT_EQ(s.validators->at(1).exit_epoch, 3032u);
            EXPECT_EQ(s.validators->at(1).withdrawable_epoch, 5080u);
        }
    }
}

// Write-offs, payouts and supply changes of withdrawals, then each refusal.
TEST(ConsensusStaking, Withdrawal) {
    // Validator 1 deposited 2,500,000,000,000 unbacked and holds 3,000,000,000,000; validator 2
    // is funded. Both exited at 3,000 and are withdrawable from 5,080.
    auto world = [](std::uint64_t epoch) {
        tr::CommittedState s = registry(epoch);
        for (std::uint32_t i : {1u, 2u}) {
            s.validators.mut().at(i).exit_epoch = 3000;
            s.validators.mut().at(i).withdrawable_epoch = 5080;
        }
        // A deposit-log entry for key(1) marks MIN_STAKE of validator 1's 3,000,000,000,000 as
        // unbacked.
        s.deposit_log.mut().push_back({pelun::Hash32(sha3(key(1))), MIN_STAKE, NONE});
        // Starting the written-off total at 7 makes each addition visible as 7 + x.
        s.written_off_sat = 7;
        return s;
    };
    {
        tr::CommittedState s = world(5080);
        const u128 before = *tr::accounted_supply_sat(s);
        // Payout is 3,000,000,000,000 − 2,500,000,000,000 = 500,000,000,000 at output 0 to
        // lock_of(41). The unbacked part is added to written_off_sat and taken out of the
        // accounted supply.
        ASSERT_TRUE(apply(s, withdraw_tx(1)));
        const pelun::Hash32 t = withdraw_tx(1).txid();
        EXPECT_EQ(s.validators->at(1).own_stake_sat, u128(0));
        EXPECT_EQ(s.written_off_sat, u128(7) + MIN_STAKE);
        const auto& out = s.utxos.maps().entries.at({t, 0});
        EXPECT_EQ(out.value_sat, 500000000000ULL);
        EXPECT_EQ(out.script_hash, pelun::Hash32(lock_of(41)));
        EXPECT_EQ(*tr::accounted_supply_sat(s), before - MIN_STAKE);
        // A second withdrawal finds nothing left.
        EXPECT_EQ(refusal(s, withdraw_tx(1)), TxRejectKind::Lifecycle);
        // The funded validator withdraws everything, nothing written off.
        ASSERT_TRUE(apply(s, withdraw_tx(2)));
        EXPECT_EQ(s.utxos.maps().entries.at({withdraw_tx(2).txid(), 0}).value_sat, 3000000000000ULL);
        EXPECT_EQ(s.written_off_sat, u128(7) + MIN_STAKE);
    }
    {
        // All of it unbacked: no output at all.
        tr::CommittedState s = world(6000);
        // An unbacked_principal entry of 12,500,000,000,000 takes precedence over the log and
        // exceeds the stake. The write-off is therefore limited to the 3,000,000,000,000 held, and
        // nothing is paid out.
        s.unbacked_principal.try_emplace(1, u128(5) * MIN_STAKE);
        ASSERT_TRUE(apply(s, withdraw_tx(1)));
        EXPECT_FALSE(s.utxos.contains_key({withdraw_tx(1).txid(), 0}));
        EXPECT_EQ(s.written_off_sat, u128(7) + 3000000000000ULL);
    }
    struct Case {
        const char* name;
        std::uint64_t epoch;
        std::function<void(tr::CommittedState&)> prepare;
        std::optional<TxRejectKind> expected;
    };
    auto noop = [](tr::CommittedState&) {};
    // Withdrawal is refused before the flag day and before withdrawable_epoch. A slashed validator
    // with no principal override is refused with NotActive, matching is_write_off_indeterminate.
    // Credentials must not be 20 bytes. Withdrawal is also refused if the payout entry is taken,
    // if the written-off total would overflow, or if the payout would exceed 64 bits.
    const Case cases[] = {
        {"before the flag day", 2883, noop, TxRejectKind::NotActive},
        {"one epoch early", 5079, noop, TxRejectKind::Lifecycle},
        {"slashed without a principal override", 5080,
         [](tr::CommittedState& s) { s.validators.mut().at(1).slashed = true; }, TxRejectKind::NotActive},
        {"slashed with a principal override", 5080,
         [](tr::CommittedState& s) {
             s.validators.mut().at(1).slashed = true;
             s.principal_overrides.try_emplace(1, MIN_STAKE);
         },
         std::nullopt},
        {"not registered", 5080, [](tr::CommittedState& s) { s.validators.mut().erase(1); }, TxRejectKind::Lifecycle},
        {"no exit", 5080, [](tr::CommittedState& s) { s.validators.mut().at(1).exit_epoch = NONE; }, TxRejectKind::Lifecycle},
        {"no withdrawable epoch", 5080,
         [](tr::CommittedState& s) { s.validators.mut().at(1).withdrawable_epoch = NONE; }, TxRejectKind::Lifecycle},
        {"credentials of 20 bytes", 5080,
         [](tr::CommittedState& s) { s.validators.mut().at(1).withdrawal_credentials.resize(20); }, TxRejectKind::Lifecycle},
        {"payout place taken", 5080,
         [](tr::CommittedState& s) { s.utxos.insert(tr::EutxoEntry{withdraw_tx(1).txid(), pelun::Hash32{}, 1, 0}); },
         TxRejectKind::Lifecycle},
        {"written-off total would overflow", 5080,
         [](tr::CommittedState& s) { s.written_off_sat = std::numeric_limits<u128>::max(); }, TxRejectKind::Lifecycle},
        {"a payout beyond 64 bits", 5080,
         [](tr::CommittedState& s) { s.validators.mut().at(2).own_stake_sat = u128(1) << 64; s.validators.mut().at(1) = s.validators->at(2); s.funded_validators.insert(1); },
         TxRejectKind::Lifecycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = world(c.epoch);
        c.prepare(s);
        // Every case withdraws validator 1. The last case first copies validator 2 into it with a
        // stake of 2^64 and marks it funded, so the whole 2^64 would be paid.
        EXPECT_EQ(refusal(s, withdraw_tx(1)), c.expected);
    }
}

// A re-commit needs 8,192 used reveals, an epoch equal to the current one, the validator's own
// key, no slashing and an exit epoch still ahead. On success it installs the new commitment,
// resets reveals to 0 and raises the generation by one.
TEST(ConsensusStaking, RandaoRecommit) {
    struct Case {
        const char* name;
        std::uint64_t epoch;
        tr::PosTransaction tx;
        std::function<void(tr::CommittedState&)> prepare;
        std::optional<TxRejectKind> expected;
    };
    // Returns a prepare step that sets validator 1's used reveals to the given count.
    auto spent = [](std::uint32_t used) {
        return [used](tr::CommittedState& s) { s.randao_reveals_used.insert_or_assign(1, used); };
    };
    const Case cases[] = {
        {"8,192 reveals used", 3000, recommit_tx(1, 3000), spent(8192), std::nullopt},
        {"8,191 reveals used", 3000, recommit_tx(1, 3000), spent(8191), TxRejectKind::Lifecycle},
        {"epoch 2,883", 2883, recommit_tx(1, 2883), spent(8192), TxRejectKind::NotActive},
        {"meant for another epoch", 3000, recommit_tx(1, 3001), spent(8192), TxRejectKind::Lifecycle},
        {"not registered", 3000, recommit_tx(7, 3000), spent(8192), TxRejectKind::Lifecycle},
        {"slashed", 3000, recommit_tx(1, 3000),
         [](tr::CommittedState& s) { s.randao_reveals_used.insert_or_assign(1, 8192u); s.validators.mut().at(1).slashed = true; },
         TxRejectKind::Lifecycle},
        {"exit epoch reached", 3000, recommit_tx(1, 3000),
         [](tr::CommittedState& s) { s.randao_reveals_used.insert_or_assign(1, 8192u); s.validators.mut().at(1).exit_epoch = 3000; },
         TxRejectKind::Lifecycle},
        {"exit epoch ahead", 3000, recommit_tx(1, 3000),
         [](tr::CommittedState& s) { s.randao_reveals_used.insert_or_assign(1, 8192u); s.validators.mut().at(1).exit_epoch = 3001; },
         std::nullopt},
        {"signed by another key", 3000, recommit_tx(1, 3000, 2), spent(8192), TxRejectKind::Lifecycle},
        {"generation at its limit", 3000, recommit_tx(1, 3000),
         [](tr::CommittedState& s) {
             s.randao_reveals_used.insert_or_assign(1, 8192u);
             s.randao_generations.insert_or_assign(1, std::numeric_limits<std::uint32_t>::max());
         },
         TxRejectKind::Lifecycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = registry(c.epoch);
        // Set before prepare, so the generation-limit case can overwrite it with u32::MAX, which
        // cannot be raised further.
        s.randao_generations.insert_or_assign(1, 4u);
        c.prepare(s);
        EXPECT_EQ(refusal(s, c.tx), c.expected);
        if (!c.expected) {
            EXPECT_EQ(s.validators->at(1).randao_commitment, pelun::Hash32(h32(0x55)));
            EXPECT_EQ(st::validator_reveals_used(s, 1), 0u);
            // The generation preset to 4 becomes 5.
            EXPECT_EQ(st::validator_randao_generation(s, 1), 5u);
        }
    }
}

// Unbacked principal comes from the unbacked_principal map, else from the first log entry for the
// key, else from the whole own stake. A principal override replaces that fallback, and funded or
// unknown validators give 0.
TEST(ConsensusStaking, Queries) {
    tr::CommittedState s = registry(10);
    // Validator 0: unbacked principal recorded; 1: deposit-log backing; 3: neither; 2: funded.
    s.unbacked_principal.try_emplace(0, u128(1000));
    s.deposit_log.mut().push_back({pelun::Hash32(sha3(key(9))), 1, 0});
    s.deposit_log.mut().push_back({pelun::Hash32(sha3(key(1))), 2000, 0});
    s.deposit_log.mut().push_back({pelun::Hash32(sha3(key(1))), 3000, 0});
    EXPECT_EQ(st::unbacked_principal_sat(s, 0), u128(1000));
    // Two entries match key(1); 2,000 is the first, so the later 3,000 is ignored.
    EXPECT_EQ(st::unbacked_principal_sat(s, 1), u128(2000));  // the first matching entry
    EXPECT_EQ(st::unbacked_principal_sat(s, 3), u128(3000000000000ULL));  // no backing: all of it
    EXPECT_EQ(st::unbacked_principal_sat(s, 2), u128(0));
    EXPECT_EQ(st::unbacked_principal_sat(s, 99), u128(0));
    s.principal_overrides.try_emplace(3, u128(40));
    EXPECT_EQ(st::unbacked_principal_sat(s, 3), u128(40));

    // A write-off is indeterminate only for a slashed validator that is neither funded nor
    // overridden. Validator 1 becomes indeterminate despite its log backing.
    EXPECT_FALSE(st::is_write_off_indeterminate(s, 1));
    s.validators.mut().at(1).slashed = true;
    EXPECT_TRUE(st::is_write_off_indeterminate(s, 1));
    s.validators.mut().at(2).slashed = true;
    EXPECT_FALSE(st::is_write_off_indeterminate(s, 2));  // funded
    s.validators.mut().at(3).slashed = true;
    EXPECT_FALSE(st::is_write_off_indeterminate(s, 3));  // override present
    EXPECT_FALSE(st::is_write_off_indeterminate(s, 99));

    EXPECT_EQ(st::validator_index_by_pubkey(s, key(2)), 2u);
    EXPECT_EQ(st::validator_index_by_pubkey(s, key(8)), std::nullopt);
    // An indexed hash whose registered key differs is no match.
    s.key_hash_index.mut().try_emplace(pelun::Hash32(sha3(key(8))), 1);
    EXPECT_EQ(st::validator_index_by_pubkey(s, key(8)), std::nullopt);
    EXPECT_EQ(st::validator_randao_generation(s, 99), 0u);
    EXPECT_EQ(st::validator_reveals_used(s, 99), 0u);

    s.validators.mut().at(0).exit_epoch = 42;
    s.validators.mut().at(1).exit_epoch = 42;
    s.validators.mut().at(2).exit_epoch = 41;
    // At epoch 10 only exit epochs equal to 42 count: validators 0 and 1, not 2 at 41.
    EXPECT_EQ(st::voluntary_exits_this_epoch(s), 2u);
    s.epoch = NONE - 5;  // e + 32 saturates at u64::MAX, which means no exit
    // Validator 0's NONE exit epoch equals the saturated target yet is not counted, and validators
    // 1 and 2 no longer match.
    s.validators.mut().at(0).exit_epoch = NONE;
    EXPECT_EQ(st::voluntary_exits_this_epoch(s), 0u);
}

// Codes from validate_lifecycle_transaction: 6 accepted, 2 refused, 3 before the flag day, 5
// evidence before its flag day, 0 for a refused funded deposit. The call must never change the
// state, even when it accepts an exit for validator 1.
TEST(ConsensusStaking, AdmissionDryRun) {
    FakeVerifier v;
    tr::CommittedState s = registry(3000);
    s.randao_reveals_used.insert_or_assign(1, 8192u);
    // Validator 2 is withdrawable from 2,980, so a withdrawal at 3,000 passes and one at 2,900 is
    // too early.
    s.validators.mut().at(2).exit_epoch = 900;
    s.validators.mut().at(2).withdrawable_epoch = 2980;
    tr::PosTransaction evidence{tr::SlashingEvidence{}};
    auto& pair = std::get<tr::SlashingEvidence>(evidence.v).pair;
    // A default-constructed pair holds identical votes, which the code refuses as evidence.
    pair.v = pc::slashing::SlashingEvidence{};  // identical votes: refused
    struct Case {
        const char* name;
        std::uint64_t epoch;
        tr::PosTransaction tx;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"exit v2", 3000, exit_v2_tx(1, 3000), 6},
        {"exit v2 for another epoch", 3000, exit_v2_tx(1, 2999), 2},
        {"exit v2 before its flag day", 2883, exit_v2_tx(1, 2883), 3},
        {"re-commit", 3000, recommit_tx(1, 3000), 6},
        {"re-commit signed badly", 3000, recommit_tx(1, 3000, 0), 2},
        {"withdraw", 3000, withdraw_tx(2), 6},
        {"withdraw too early", 2900, withdraw_tx(2), 2},
        {"withdraw before its flag day", 2883, withdraw_tx(2), 3},
        {"evidence before its flag day", 2883, evidence, 5},
        {"evidence refused", 3000, evidence, 2},
        {"funded deposit refused", 3000, tr::PosTransaction{tr::funded::FundedDeposit{}}, 0},
        {"legacy exit", 3000, tr::PosTransaction{tr::Exit{1}}, 6},
        {"transfer", 3000, tr::PosTransaction{tr::Transfer{}}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own clone with the epoch changed, so the root comparison reflects
        // only the dry run.
        tr::CommittedState w = s.clone();
        w.epoch = c.epoch;
        const pelun::Hash32 before = w.compute_root();
        EXPECT_EQ(st::validate_lifecycle_transaction(w, c.tx, 0, 10, v), c.expected);
        EXPECT_EQ(w.compute_root(), before);
        // An accepted exit v2 or legacy exit for validator 1 still leaves its exit epoch at NONE,
        // so acceptance records nothing.
        EXPECT_EQ(w.validators->at(1).exit_epoch, NONE);
    }
}
