// Slashing: the refusal of each step of the evidence check, the offences accepted, the
// correlated penalty, and worked examples of penalties, the reporter's share and the forced exit
// computed by hand.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "consensus_transfer_kit.hpp"
#include "pelun-pos-committee/src/delegation.hpp"
#include "pelun-pos-committee/src/slashing.hpp"
#include "pelun-pos-committee/src/staking.hpp"

namespace pc = pelun_pos_committee;
namespace sl = pc::slashing;
using namespace consensus_kit;
using pc::attestation::Attestation;
using pc::header::BlockHeaderV4;
using pc::interfaces::ValidatorRecord;

namespace {

// Marks a epoch that is never reached. As the world epoch it puts the state in genesis mode, where
// the forced exit and withdrawal epochs saturate to it.
constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
// Stake and delegation amounts of this size force the multiplication by the rate to saturate.
constexpr u128 U128_MAX = std::numeric_limits<u128>::max();

// Copies a kit buffer into the byte type carried by signatures and public keys.
pelun::Bytes bytes(const Buf& b) { return pelun::Bytes(b.begin(), b.end()); }

// Validators 0..5 with keys key(0..5), 4,000,000,000,000 sat each, all funded, active from 0.
tr::CommittedState world(std::uint64_t epoch) {
    tr::CommittedState s;
    s.epoch = epoch;
    for (std::uint32_t i = 0; i < 6; ++i) {
        ValidatorRecord r;
        r.index = i;
        r.pubkey = bytes(key(int(i)));
        r.own_stake_sat = 4000000000000ULL;
        r.activation_epoch = 0;
        // Each validator has the key key(i), so a signature made with another index's key fails
        // step 8.
        s.validators.mut().try_emplace(i, r);
        // Being in funded_validators marks a validator's stake as backed. The unbacked example
        // removes validator 1 from it, and refusal case 2 removes validator 3.
        s.funded_validators.insert(i);
    }
    return s;
}

// Signs with the proposer's own key unless signer ≥ 0. A different parent byte gives a second
// header for the same slot and proposer.
pc::interfaces::ProposalEnvelope proposal(std::uint32_t proposer, std::uint64_t slot, std::uint8_t parent,
                                          int signer = -1) {
    pc::interfaces::ProposalEnvelope p;
    p.header.slot = slot;
    p.header.proposer_index = proposer;
    p.header.parent = pelun::Hash32(h32(parent));
    p.signature = bytes(FakeVerifier::sign(key(signer < 0 ? int(proposer) : signer), p.header.proposal_signing_root()));
    return p;
}

// Slot is target × 32, and both roots are fixed. Two votes therefore differ only through head,
// source or target: a different head makes a double vote, and a strictly nested source/target pair
// makes a surround vote.
Attestation vote(std::uint32_t validator, std::uint64_t source, std::uint64_t target, std::uint8_t head = 1,
                 int signer = -1) {
    Attestation a;
    a.data.validator_index = validator;
    a.data.slot = target * 32;
    a.data.head_root = pelun::Hash32(h32(head));
    a.data.source_epoch = source;
    a.data.source_root = pelun::Hash32(h32(0x30));
    a.data.target_epoch = target;
    a.data.target_root = pelun::Hash32(h32(0x40));
    a.signature = bytes(FakeVerifier::sign(key(signer < 0 ? int(validator) : signer), a.data.signing_root()));
    return a;
}

// Wraps two envelopes as double-proposal evidence.
tr::EvidencePair proposals(pc::interfaces::ProposalEnvelope a, pc::interfaces::ProposalEnvelope b) {
    return tr::EvidencePair{tr::ProposalPair{std::move(a), std::move(b)}};
}
// Wraps two attestations as vote evidence, either double or surround.
tr::EvidencePair votes(Attestation a, Attestation b) {
    return tr::EvidencePair{sl::SlashingEvidence{std::move(a), std::move(b)}};
}

// Returns apply_slashing_evidence's result, which these tests read as true on refusal. Reporter 7
// and total stake 0 apply unless given, and 0 gives the base rate of 500.
bool refused(tr::CommittedState& s, const tr::EvidencePair& e, std::uint32_t reporter = 7, u128 total = 0) {
    FakeVerifier v;
    return sl::apply_slashing_evidence(s, e, reporter, total, v);
}

}  // namespace

TEST(ConsensusSlashing, EvidenceIdIsOrderFreeAndLaidOutByHand) {
    const H32 a = h32(0x10), b = h32(0x20);
    // Lays out the hash inputs: the tag, the offender index as u32, then the lower root a before
    // b. Both argument orders must give this same hash.
    const H32 expected = Pre{}.tag("PLUN4:SLASH").u32(0x01020304).raw(a).raw(b).hash();
    EXPECT_EQ(sl::evidence_id(0x01020304, pelun::Hash32(a), pelun::Hash32(b)), pelun::Hash32(expected));
    EXPECT_EQ(sl::evidence_id(0x01020304, pelun::Hash32(b), pelun::Hash32(a)), pelun::Hash32(expected));
    EXPECT_NE(sl::evidence_id(5, pelun::Hash32(a), pelun::Hash32(b)), pelun::Hash32(expected));
}

// Case names carry the step of the evidence check that must refuse. In every case the state root,
// the slashed set and principal_overrides must be left exactly as before.
TEST(ConsensusSlashing, EachStepRefuses) {
    struct Case {
        const char* name;
        std::function<void(tr::CommittedState&)> prepare;
        tr::EvidencePair evidence;
    };
    auto noop = [](tr::CommittedState&) {};
    const tr::EvidencePair good_votes = votes(vote(3, 1, 10), vote(3, 2, 9));
    // Same header with one signature bit flipped. Two envelopes over one header are not a double
    // proposal.
    auto same_header_resigned = proposal(3, 100, 1);
    same_header_resigned.signature[0] ^= 1;
    auto same_vote_resigned = vote(3, 1, 10);
    same_vote_resigned.signature[0] ^= 1;
    // Flipping byte 1 keeps the votes distinct, so the check reaches step 8 instead of stopping at
    // step 5.
    auto bad_first = vote(3, 1, 10);
    bad_first.signature[1] ^= 1;
    auto bad_second = vote(3, 2, 9);
    bad_second.signature[1] ^= 1;
    const Case cases[] = {
        {"1: offender not registered", noop, votes(vote(9, 1, 10), vote(9, 2, 9))},
        {"2: write-off indeterminate",
         [](tr::CommittedState& s) {
             s.funded_validators.erase(3);
             s.validators.mut().at(3).slashed = true;
         },
         good_votes},
        {"5: second header of another proposer", noop, proposals(proposal(3, 100, 1), proposal(4, 100, 2))},
        {"5: headers for different slots", noop, proposals(proposal(3, 100, 1), proposal(3, 101, 2))},
        {"5: one header signed twice", noop, proposals(proposal(3, 100, 1), same_header_resigned)},
        {"5: second vote of another validator", noop, votes(vote(3, 1, 10), vote(4, 2, 9))},
        {"5: identical votes", noop, votes(vote(3, 1, 10), same_vote_resigned)},
        {"5: different targets, no strict nesting", noop, votes(vote(3, 1, 10), vote(3, 1, 9))},
        {"5: different targets, disjoint", noop, votes(vote(3, 1, 5), vote(3, 6, 9))},
        {"6: already processed",
         [](tr::CommittedState& s) {
             // Records the id of good_votes, built from offender 3 and both signing roots, so step
             // 6 sees it as already handled.
             s.slashing.processed_evidence.insert(sl::evidence_id(3, vote(3, 1, 10).data.signing_root(),
                                                                 vote(3, 2, 9).data.signing_root()));
         },
         good_votes},
        {"7: already slashed", [](tr::CommittedState& s) { s.slashing.slashed_validators.insert(3); }, good_votes},
        {"8: first signature", noop, votes(bad_first, vote(3, 2, 9))},
        {"8: second signature", noop, votes(vote(3, 1, 10), bad_second)},
        {"8: signed by another key", noop, proposals(proposal(3, 100, 1), proposal(3, 100, 2, 4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh world at epoch 3,000, so one case's changes cannot reach
        // the next.
        tr::CommittedState s = world(3000);
        c.prepare(s);
        const pelun::Hash32 root = s.compute_root();
        const auto slashed = s.slashing.slashed_validators;
        EXPECT_TRUE(refused(s, c.evidence));
        EXPECT_EQ(s.compute_root(), root);
        EXPECT_EQ(s.slashing.slashed_validators, slashed);
        EXPECT_EQ(s.principal_overrides.size(), 0u);
    }
}

TEST(ConsensusSlashing, OffencesAcceptedOnceInEitherOrder) {
    struct Case {
        const char* name;
        tr::EvidencePair evidence;
        tr::EvidencePair swapped;
    };
    const Case cases[] = {
        {"double proposal", proposals(proposal(3, 100, 1), proposal(3, 100, 2)),
         proposals(proposal(3, 100, 2), proposal(3, 100, 1))},
        {"double vote", votes(vote(3, 1, 10, 1), vote(3, 1, 10, 2)), votes(vote(3, 1, 10, 2), vote(3, 1, 10, 1))},
        {"surround vote", votes(vote(3, 1, 10), vote(3, 2, 9)), votes(vote(3, 2, 9), vote(3, 1, 10))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tr::CommittedState s = world(3000);
        // A separate copy lets the swapped order run on equal, independent state.
        tr::CommittedState t = s.clone();
        EXPECT_FALSE(refused(s, c.evidence));
        EXPECT_FALSE(refused(t, c.swapped));
        EXPECT_EQ(s.compute_root(), t.compute_root());  // one piece of evidence either way
        // A second submission in either order is refused, because the evidence id is order-free.
        EXPECT_TRUE(refused(s, c.evidence));
        EXPECT_TRUE(refused(s, c.swapped));
        // The processed set holds it, so the refusal comes before the slashed check.
        s.slashing.slashed_validators.clear();
        EXPECT_TRUE(refused(s, c.swapped));
    }
}

// Offender 3 (funded, 4,000,000,000,000 sat) at epoch 10,000 with total stake 10^14 and a window
// holding 1,000,000,000,000 at 5,905 and 2,000,000,000,000 at 9,000 (5,904 has left the window,
// 10,001 is not yet in it): R = ⌊3 × 10^12 × 30,000 ÷ 10^14⌋ = 900, rate 1,400.
TEST(ConsensusSlashing, WorkedExampleWithDelegators) {
    // Window entries are kept for epochs ≥ epoch − 4,095. At 10,000 that keeps 5,905 but drops
    // 5,904, and 10,001 is beyond the current epoch. Rate = 500 base + R.
    tr::CommittedState s = world(10000);
    s.slashing.penalties_by_epoch = {{5904, u128(7000000000000ULL)}, {5905, u128(1000000000000ULL)},
                                     {9000, u128(2000000000000ULL)}, {10001, u128(5000000000000ULL)}};
    // Of these entries only 10 and 11 are penalized.
    const std::vector<tr::DelegationEntry> delegations = {
        {10, 3, 2000000000000ULL, 0, std::nullopt, true},  // whole from epoch 0
        {11, 3, 500000000000ULL, 0, std::nullopt, true},
        {12, 5, 1000000000000ULL, 0, std::nullopt, true},  // another validator
        {13, 3, 999999999ULL, 0, std::nullopt, true},      // below the minimum
        {14, 3, 3000000000000ULL, 0, std::nullopt, false},  // inactive
        {15, 3, 1000000000000ULL, 0, 9969, true},          // ended 31 epochs ago, already released
    };
    s.delegations.mut() = delegations;
    s.balances_a.try_emplace(11, 5);
    s.fee_credits.try_emplace(7, 100);

    // Reporter 7 and total stake 10^14 feed the rate R.
    EXPECT_FALSE(refused(s, votes(vote(3, 1, 10), vote(3, 2, 9)), 7, u128(100000000000000ULL)));

    // Own penalty ⌊4 × 10^12 × 1,400 ÷ 10,000⌋ = 560,000,000,000; delegators 280,000,000,000 and
    // 70,000,000,000; reporter share ⌊5.6 × 10^15 ÷ 320,000⌋ = 17,500,000,000.
    const ValidatorRecord& r = s.validators->at(3);
    EXPECT_TRUE(r.slashed);
    EXPECT_EQ(r.own_stake_sat, u128(3440000000000ULL));
    // The forced exit is epoch + 1, and withdrawal is epoch + 2,048 = 12,048.
    EXPECT_EQ(r.exit_epoch, 10001u);
    EXPECT_EQ(r.withdrawable_epoch, 12048u);
    EXPECT_EQ(s.principal_overrides, (std::map<std::uint32_t, u128>{{3, u128(3440000000000ULL)}}));
    // Entry 10 gets 2 × 10^12 × 1,400 ÷ 10,000. Entry 11 gets 70,000,000,000 added to its existing
    // 5.
    EXPECT_EQ(s.balances_a, (std::map<std::uint32_t, u128>{{10, u128(280000000000ULL)}, {11, u128(70000000005ULL)}}));
    EXPECT_EQ(s.fee_credits, (std::map<std::uint32_t, u128>{{7, u128(17500000100ULL)}}));
    // Epoch 5,904 is pruned, and the new epoch-10,000 sum is 560 + 280 + 70 = 910 × 10^9.
    EXPECT_EQ(s.slashing.penalties_by_epoch,
              (std::map<std::uint64_t, u128>{{5905, u128(1000000000000ULL)},
                                             {9000, u128(2000000000000ULL)},
                                             {10000, u128(910000000000ULL)},
                                             {10001, u128(5000000000000ULL)}}));
    EXPECT_EQ(s.slashing.slashed_validators, (std::set<std::uint32_t>{3}));
    EXPECT_EQ(*s.delegations, delegations);  // records untouched
    for (std::uint32_t i : {0u, 1u, 2u, 4u, 5u}) EXPECT_EQ(s.validators->at(i).own_stake_sat, u128(4000000000000ULL));
}

// Offender 1 deposited without funds: 3,000,000,000,000 of its 4,000,000,000,000 is unbacked.
// With total stake 0 the rate is 500: penalty 200,000,000,000, share 6,250,000,000.
TEST(ConsensusSlashing, WorkedExampleUnbackedStake) {
    // Both epochs have total stake 0 and so rate 500. They differ only in whether the reporter is
    // paid: 3,000 is past 2,884 and 100 is before it.
    for (std::uint64_t epoch : {3000ULL, 100ULL}) {
        SCOPED_TRACE(epoch);
        tr::CommittedState s = world(epoch);
        s.funded_validators.erase(1);
        s.unbacked_principal.try_emplace(1, u128(3000000000000ULL));
        s.principal_overrides.try_emplace(1, u128(1000000000000ULL));
        s.validators.mut().at(1).exit_epoch = 50;            // earlier than epoch + 1: kept
        s.validators.mut().at(1).withdrawable_epoch = 9000;  // later than epoch + 2,048: kept
        s.slashing.penalties_by_epoch.try_emplace(epoch, u128(1) << 100);  // ignored with total stake 0

        // Own penalty is 4 × 10^12 × 500 ÷ 10,000 = 2 × 10^11. Reporter 4's share is 4 × 10^12 ×
        // 500 ÷ 320,000 = 6,250,000,000.
        EXPECT_FALSE(refused(s, proposals(proposal(1, 40, 1), proposal(1, 40, 2)), 4, 0));
        const ValidatorRecord& r = s.validators->at(1);
        EXPECT_EQ(r.own_stake_sat, u128(3800000000000ULL));
        EXPECT_EQ(r.exit_epoch, 50u);
        EXPECT_EQ(r.withdrawable_epoch, 9000u);
        // The override of 10^12 set before the offence stays as it was.
        EXPECT_EQ(s.principal_overrides.at(1), u128(1000000000000ULL));
        if (epoch >= 2884) {
            // The whole penalty is unbacked principal: no reward, no fee credit entry.
            EXPECT_TRUE(s.fee_credits.empty());
        } else {
            EXPECT_EQ(s.fee_credits, (std::map<std::uint32_t, u128>{{4, u128(6250000000ULL)}}));
        }
        EXPECT_EQ(s.slashing.penalties_by_epoch.at(epoch), (u128(1) << 100) + u128(200000000000ULL));
    }
}

TEST(ConsensusSlashing, EndedDelegationsStayExposedForThirtyTwoEpochs) {
    // 10^17 sat granted at epoch 0 is released at most max(0.25% of the total, 5 × 10^13) a
    // epoch, so some of it still counts 31 and 32 epochs after its end.
    for (std::uint64_t ago : {31ULL, 32ULL}) {
        SCOPED_TRACE(ago);
        tr::CommittedState s = world(10000);
        const tr::DelegationEntry d{20, 3, u128(100000000000000000ULL), 0, 10000 - ago, true};
        s.delegations.mut().push_back(d);
        // Resolves the registry at the current epoch to learn how much of the ended grant still
        // counts.
        const auto reg = pc::delegation::Registry::resolve(*s.delegations, 10000);
        ASSERT_EQ(reg.effective.size(), 1u);
        const u128 remaining = reg.effective[0].effective;
        ASSERT_GT(remaining, u128(0));
        ASSERT_LT(remaining, d.amount_sat);
        EXPECT_FALSE(refused(s, votes(vote(3, 1, 10), vote(3, 2, 9))));
        // Only at 31 epochs does the remainder count. The penalty is the remainder at rate 500,
        // since total stake defaults to 0.
        const u128 expected = ago < 32 ? remaining * 500 / 10000 : 0;
        if (expected) {
            EXPECT_EQ(s.balances_a, (std::map<std::uint32_t, u128>{{20, expected}}));
        } else {
            EXPECT_TRUE(s.balances_a.empty());
        }
    }
}

TEST(ConsensusSlashing, CommitOffenseRate) {
    // Validator penalty = stake × rate ÷ 10,000 and reporter share = stake × rate ÷ 320,000. R =
    // window sum × 30,000 ÷ total stake, and the rate is capped at 10,000. For example, 100 of
    // 30,000 adds 100.
    const u128 stake = 1000000;
    struct Case {
        const char* name;
        std::map<std::uint64_t, u128> window;
        std::uint64_t epoch;
        u128 total;
        std::uint64_t rate;
    };
    const Case cases[] = {
        {"empty window", {}, 100, 30000, 500},
        {"total stake 0", {{100, u128(1) << 120}}, 100, 0, 500},
        {"100 of 30,000 slashed: +100", {{90, 100}}, 100, 30000, 600},
        {"window sum 9,500 of 30,000: capped", {{100, 9500}}, 100, 30000, 10000},
        {"window sum 9,499 of 30,000: one below the cap", {{100, 9499}}, 100, 30000, 9999},
        {"epoch 5,904 outside the window of 10,000", {{5904, 30000}}, 10000, 30000, 500},
        {"epoch 5,905 inside it", {{5905, 30000}}, 10000, 30000, 10000},
        {"early epochs: window from 0", {{0, 10}}, 3, 300000, 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sl::SlashingState t;
        t.penalties_by_epoch = c.window;
        const auto out = sl::commit_offense(t, pelun::Hash32(h32(1)), 3, sl::OffenseKind::SurroundVote, c.epoch, stake,
                                            {}, c.total, 9);
        EXPECT_EQ(out.rate_bps, c.rate);
        EXPECT_EQ(out.validator_penalty, stake * c.rate / 10000);
        EXPECT_EQ(out.reporter_share, stake * c.rate / 320000);
        EXPECT_EQ(out.reporter, 9u);
        EXPECT_EQ(out.kind, sl::OffenseKind::SurroundVote);
        // After the call, each kept entry is within 4,095 epochs of the current epoch.
        for (const auto& [epoch, amount] : t.penalties_by_epoch) EXPECT_GE(epoch + 4095, c.epoch);
    }
}

TEST(ConsensusSlashing, CommitOffenseDelegationsAndSaturation) {
    sl::SlashingState t;
    const std::vector<tr::DelegationEntry> entries = {
        {1, 3, 20000, 0, std::nullopt, true},   // slashable
        {2, 3, 20000, 0, std::nullopt, false},  // flag clear
        {3, 4, 20000, 0, std::nullopt, true},   // another validator
        {4, 3, 3, 0, std::nullopt, true},       // rounds to 0
    };
    // Total stake 0 gives rate 500. Entry 1 pays 20,000 × 500 ÷ 10,000 = 1,000, and entry 4's 3 ×
    // 500 ÷ 10,000 rounds to 0.
    const auto out = sl::commit_offense(t, pelun::Hash32(h32(1)), 3, sl::OffenseKind::DoubleVote, 7, 100000, entries, 0, 0);
    EXPECT_EQ(out.delegation_penalties, (std::vector<u128>{1000, 0, 0, 0}));
    EXPECT_EQ(out.total_penalty, u128(5000 + 1000));
    EXPECT_EQ(t.penalties_by_epoch, (std::map<std::uint64_t, u128>{{7, 6000}}));
    EXPECT_EQ(t.processed_evidence, (std::set<pelun::Hash32>{pelun::Hash32(h32(1))}));

    // stake × rate saturates, and so does the total.
    sl::SlashingState big;
    // U128_MAX × 500 overflows and saturates to U128_MAX, so the penalty becomes U128_MAX ÷ 10,000
    // and the share U128_MAX ÷ 320,000.
    const auto sat = sl::commit_offense(big, pelun::Hash32(h32(2)), 3, sl::OffenseKind::DoubleProposal, 7, U128_MAX,
                                        {{1, 3, U128_MAX / 10000, 0, std::nullopt, true}}, 0, 0);
    EXPECT_EQ(sat.validator_penalty, U128_MAX / 10000);
    EXPECT_EQ(sat.reporter_share, U128_MAX / 320000);
    EXPECT_EQ(sat.delegation_penalties, (std::vector<u128>{U128_MAX / 10000 * 500 / 10000}));
    EXPECT_EQ(sat.total_penalty, U128_MAX / 10000 + U128_MAX / 10000 * 500 / 10000);

    // The whole stake at the capped rate.
    sl::SlashingState capped;
    capped.penalties_by_epoch.try_emplace(7, u128(9500));
    // The 9,500 already in the window with total 30,000 brings the rate to 10,000, so the whole
    // 777 and the whole 4,242 are taken.
    const auto all = sl::commit_offense(capped, pelun::Hash32(h32(3)), 3, sl::OffenseKind::DoubleVote, 7, 777,
                                        {{1, 3, 4242, 0, std::nullopt, true}}, 30000, 0);
    EXPECT_EQ(all.validator_penalty, u128(777));
    EXPECT_EQ(all.delegation_penalties, (std::vector<u128>{4242}));
    EXPECT_EQ(capped.penalties_by_epoch.at(7), u128(9500 + 777 + 4242));
}

// While the genesis state is built (epoch u64::MAX) the registry still resolves, and the forced
// exit and withdrawal epochs saturate.
TEST(ConsensusSlashing, GenesisModeSaturates) {
    // Epoch NONE with total stake 0 gives rate 500. Own penalty is 2 × 10^11, the delegation
    // penalty is 10^11, and epoch + 1 and epoch + 2,048 saturate to NONE.
    tr::CommittedState s = world(NONE);
    s.delegations.mut().push_back({10, 3, 2000000000000ULL, 0, std::nullopt, true});
    EXPECT_FALSE(refused(s, votes(vote(3, 1, 10), vote(3, 2, 9)), 7, 0));
    const ValidatorRecord& r = s.validators->at(3);
    EXPECT_EQ(r.exit_epoch, NONE);
    EXPECT_EQ(r.withdrawable_epoch, NONE);
    EXPECT_EQ(r.own_stake_sat, u128(3800000000000ULL));
    EXPECT_EQ(s.balances_a, (std::map<std::uint32_t, u128>{{10, u128(100000000000ULL)}}));
    EXPECT_EQ(s.fee_credits, (std::map<std::uint32_t, u128>{{7, u128(6250000000ULL)}}));
    // The window records 2 × 10^11 + 10^11 under epoch NONE itself.
    EXPECT_EQ(s.slashing.penalties_by_epoch, (std::map<std::uint64_t, u128>{{NONE, u128(300000000000ULL)}}));
}
