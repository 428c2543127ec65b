// The attestation pool: each step of judging, holding and release, eviction, pruning, and its
// bounds under a flood of attestations for unknown blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/committees.hpp"
#include "pelun-pos-committee/src/gossip.hpp"

namespace {

using namespace pelun_pos_committee;
using attestation::Attestation;
using attestation::RejectReason;
using gossip::AttestationPool;
using gossip::GossipDecision;
using gossip::IgnoreReason;
using pelun::ByteView;
using pelun::Hash32;

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

// A fake signature is the message XOR the first 32 bytes of the key.
std::vector<std::uint8_t> fake_sign(const std::vector<std::uint8_t>& key, const Hash32& msg) {
    std::vector<std::uint8_t> s(32);
    for (int i = 0; i < 32; ++i) s[i] = msg[i] ^ key[i];
    return s;
}

struct FakeVerifier final : attestation::SignatureVerifier {
    mutable int calls = 0;
    bool verify_with_key(ByteView key, const Hash32& msg, ByteView sig) const override {
        ++calls;
        return std::vector<std::uint8_t>(sig.begin(), sig.end()) == fake_sign({key.begin(), key.end()}, msg);
    }
};

const Hash32 KNOWN_HEAD = consensus_oracle::h32(0x10);
const Hash32 KNOWN_TARGET = consensus_oracle::h32(0x20);

struct World {
    interfaces::ValidatorMap validators;
    interfaces::Roster roster;
    std::set<Hash32> known = {KNOWN_HEAD, KNOWN_TARGET};
    FakeVerifier verifier;
    AttestationPool pool;

    explicit World(std::uint32_t n = 8) {
        for (std::uint32_t v = 0; v < n; ++v) {
            validators[v].index = v;
            validators[v].pubkey = consensus_oracle::pattern(40, static_cast<std::uint8_t>(v * 3 + 1));
            roster.push_back({v, 100});
        }
    }

    Attestation vote(std::uint32_t v, std::uint64_t slot, std::uint8_t variant = 0, Hash32 head = KNOWN_HEAD,
                     Hash32 target = KNOWN_TARGET) const {
        Attestation a;
        a.data.slot = slot;
        a.data.head_root = head;
        a.data.source_epoch = 0;
        a.data.source_root = consensus_oracle::h32(variant);
        a.data.target_epoch = 1;
        a.data.target_root = target;
        a.data.validator_index = v;
        auto k = validators.find(v);
        a.signature = fake_sign(k == validators.end() ? std::vector<std::uint8_t>(32, 0) : k->second.pubkey,
                                a.data.signing_root());
        return a;
    }

    GossipDecision process(const Attestation& a, std::uint64_t current,
                           std::optional<Hash32> seed = std::nullopt) {
        attestation::ValidatorMapKeys keys(validators);
        return pool.process(a, current, seed, roster, keys, [&](const Hash32& r) { return known.contains(r); },
                            verifier);
    }
};

GossipDecision accept() { return {GossipDecision::Accept{}}; }
GossipDecision ignore(IgnoreReason r) { return {GossipDecision::Ignore{r}}; }
GossipDecision reject(RejectReason r) { return {GossipDecision::Reject{r}}; }
GossipDecision held(const Hash32& r) { return {GossipDecision::Held{r}}; }

TEST(PoolProcess, Window) {
    struct Case {
        std::uint64_t current, slot;
        bool judged;
    };
    for (const Case& k : std::vector<Case>{{100, 101, true},
                                           {100, 102, false},
                                           {100, 36, true},
                                           {100, 35, false},
                                           {0, 1, true},
                                           {0, 2, false},
                                           {0, 0, true},
                                           {MAX64, MAX64, true},
                                           {MAX64 - 1, MAX64, true},
                                           {MAX64, MAX64 - 64, true},
                                           {MAX64, MAX64 - 65, false},
                                           {0, MAX64, false}}) {
        World w;
        const auto d = w.process(w.vote(1, k.slot), k.current);
        EXPECT_EQ(d, k.judged ? accept() : ignore(IgnoreReason::OutsideWindow)) << k.current << " " << k.slot;
    }
}

TEST(PoolProcess, StepOutcomesAndPoolUntouched) {
    World w;
    const Hash32 unknown = consensus_oracle::h32(0x77);
    w.validators.erase(7);  // in the roster, no key
    w.roster.push_back({9, 100});

    struct Case {
        std::string name;
        Attestation a;
        GossipDecision expected;
        int signature_checks;
    };
    auto edit = [&](Attestation a, auto f) {
        f(a);
        return a;
    };
    std::vector<Case> cases = {
        {"source equals target", edit(w.vote(1, 50), [](Attestation& a) { a.data.source_epoch = 1; }),
         reject(RejectReason::NonMonotonicCheckpoints), 0},
        {"source after target, also no key", edit(w.vote(7, 50), [](Attestation& a) { a.data.source_epoch = 2; }),
         reject(RejectReason::NonMonotonicCheckpoints), 0},
        {"not in roster", w.vote(20, 50), reject(RejectReason::NotInCommittee), 0},
        {"no key", w.vote(7, 50), ignore(IgnoreReason::UnknownKey), 0},
        {"bad signature", edit(w.vote(2, 50), [](Attestation& a) { a.signature[5] ^= 1; }),
         reject(RejectReason::BadSignature), 1},
        {"bad signature on an unknown head", edit(w.vote(2, 50, 0, unknown), [](Attestation& a) { a.signature[5] ^= 1; }),
         reject(RejectReason::BadSignature), 1},
    };
    for (const Case& k : cases) {
        w.verifier.calls = 0;
        const AttestationPool before = w.pool;
        EXPECT_EQ(w.process(k.a, 50), k.expected) << k.name;
        EXPECT_EQ(w.verifier.calls, k.signature_checks) << k.name;
        EXPECT_EQ(w.pool, before) << k.name;
    }

    // An empty roster has no committee at all.
    w.roster.clear();
    EXPECT_EQ(w.process(w.vote(1, 50), 50), reject(RejectReason::NotInCommittee));
}

TEST(PoolProcess, WithoutSeedTheRosterIsTheCommittee) {
    World w;
    // The roster handed over in any order; every validator of it passes.
    std::swap(w.roster.front(), w.roster.back());
    for (std::uint32_t v = 0; v < 8; ++v) EXPECT_EQ(w.process(w.vote(v, 3), 3), accept()) << v;
}

TEST(PoolProcess, WithSeedOnlyTheSlotsCommittee) {
    World w(64);
    const Hash32 seed = consensus_oracle::h32(0xC0);
    const std::uint64_t slot = 32 * 7 + 5;
    const std::vector<std::uint32_t> members = committees::committee_for_slot(seed, slot, w.roster);
    ASSERT_EQ(members.size(), 2u);  // 64 validators over 32 committees
    int accepted = 0;
    for (std::uint32_t v = 0; v < 64; ++v) {
        const bool member = v == members[0] || v == members[1];
        const auto d = w.process(w.vote(v, slot), slot, seed);
        EXPECT_EQ(d, member ? accept() : reject(RejectReason::NotInCommittee)) << v;
        accepted += d.tag() == 0;
    }
    EXPECT_EQ(accepted, 2);
    // Not a roster member at all, with a seed.
    EXPECT_EQ(w.process(w.vote(64, slot), slot, seed), reject(RejectReason::NotInCommittee));
}

TEST(PoolProcess, DutyVotesEvidenceAndDuplicates) {
    World w;
    const Attestation first = w.vote(4, 10, 1);
    const Attestation second = w.vote(4, 10, 2);
    EXPECT_EQ(w.process(first, 10), accept());
    // The same vote again.
    EXPECT_EQ(w.process(first, 10), ignore(IgnoreReason::Duplicate));
    // A different vote for the same duty: accepted with evidence against the first.
    const GossipDecision d = w.process(second, 11);
    ASSERT_EQ(d.tag(), 0u);
    const auto& ev = std::get<GossipDecision::Accept>(d.v).evidence;
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->first, first);
    EXPECT_EQ(ev->second, second);
    // Either of them again, then a third: ignored without a signature check.
    w.verifier.calls = 0;
    EXPECT_EQ(w.process(second, 11), ignore(IgnoreReason::Duplicate));
    EXPECT_EQ(w.process(w.vote(4, 10, 3), 11), ignore(IgnoreReason::DutyFull));
    auto unsigned_third = w.vote(4, 10, 4);
    unsigned_third.signature.clear();
    EXPECT_EQ(w.process(unsigned_third, 11), ignore(IgnoreReason::DutyFull));
    EXPECT_EQ(w.verifier.calls, 0);
    ASSERT_EQ(w.pool.duties.at({10, 4}).votes.size(), 2u);
    EXPECT_EQ(w.pool.duties.at({10, 4}).votes[0].first, first.data.signing_root());

    // Another validator signing identical data shares the signing root, not the duty.
    Attestation twin = w.vote(5, 10, 1);
    EXPECT_EQ(twin.data.signing_root(), first.data.signing_root());
    EXPECT_EQ(w.process(twin, 11), accept());
    // The next slot is another duty of the same validator.
    EXPECT_EQ(w.process(w.vote(4, 11, 1), 11), accept());
}

TEST(PoolProcess, HoldsAwaitingBlocks) {
    World w;
    const Hash32 head = consensus_oracle::h32(0x41), target = consensus_oracle::h32(0x42);
    const Attestation on_head = w.vote(1, 20, 0, head);
    const Attestation on_target = w.vote(2, 20, 0, KNOWN_HEAD, target);
    const Attestation on_both = w.vote(3, 20, 0, head, target);

    EXPECT_EQ(w.process(on_head, 20), held(head));
    EXPECT_EQ(w.process(on_target, 20), held(target));
    EXPECT_EQ(w.process(on_both, 20), held(head));  // the head block first
    EXPECT_EQ(w.pool.pending.size(), 3u);
    // A held copy arriving again is a duplicate.
    EXPECT_EQ(w.process(on_head, 20), ignore(IgnoreReason::Duplicate));

    // Two holds per duty, then no more.
    EXPECT_EQ(w.process(w.vote(1, 20, 5, head), 20), held(head));
    EXPECT_EQ(w.process(w.vote(1, 20, 6, target), 20), ignore(IgnoreReason::HoldsFull));
    EXPECT_EQ(w.pool.held_per_duty.at({20, 1}), 2u);

    // The head block arrives: its waiters come out in hold order, their keys go, counts stay.
    const std::vector<Attestation> out = w.pool.release(head);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], on_head);
    EXPECT_EQ(out[1], on_both);
    EXPECT_EQ(out[2].data.source_root, consensus_oracle::h32(5));
    EXPECT_FALSE(w.pool.waiting.contains(head));
    EXPECT_EQ(w.pool.pending.size(), 1u);
    EXPECT_EQ(w.pool.held_keys.size(), 1u);
    EXPECT_EQ(w.pool.held_per_duty.at({20, 1}), 2u);
    EXPECT_TRUE(w.pool.release(head).empty());

    // Released and judged again: on_head is accepted, on_both now waits for its target, and a
    // duty whose count is spent cannot be held again.
    w.known.insert(head);
    EXPECT_EQ(w.process(out[0], 21), accept());
    EXPECT_EQ(w.process(out[1], 21), held(target));
    w.known.erase(head);
    EXPECT_EQ(w.process(out[2], 21), ignore(IgnoreReason::HoldsFull));
    EXPECT_EQ(w.pool.waiting.at(target), (std::set<std::uint64_t>{1, 4}));
}

TEST(PoolHold, OldestGivesWayAndEvict) {
    World w;
    const Hash32 root = consensus_oracle::h32(0x55);
    for (std::uint32_t i = 0; i < 257; ++i) {
        const Attestation a = w.vote(i, 30, static_cast<std::uint8_t>(i));
        EXPECT_EQ(w.pool.hold(30, i, a, root, a.data.signing_root()), held(root));
    }
    EXPECT_EQ(w.pool.pending.size(), 256u);
    EXPECT_FALSE(w.pool.pending.contains(0));  // the 257th hold evicted sequence 0
    EXPECT_TRUE(w.pool.pending.contains(256));
    EXPECT_FALSE(w.pool.held_per_duty.contains({30, 0}));
    EXPECT_FALSE(w.pool.held_keys.contains({30, 0, w.vote(0, 30, 0).data.signing_root()}));
    EXPECT_EQ(w.pool.waiting.at(root).size(), 256u);
    EXPECT_EQ(w.pool.next_seq, 257u);

    const AttestationPool before = w.pool;
    w.pool.evict(0);
    w.pool.evict(9'999);
    EXPECT_EQ(w.pool, before);

    // Evicting lowers the duty's count and clears every index of the hold.
    const Attestation again = w.vote(1, 30, 99);
    w.pool.hold(30, 1, again, consensus_oracle::h32(0x56), again.data.signing_root());  // evicts sequence 1
    w.pool.hold(30, 2, w.vote(2, 30, 98), consensus_oracle::h32(0x56), w.vote(2, 30, 98).data.signing_root());
    EXPECT_EQ(w.pool.held_per_duty.at({30, 2}), 1u);  // sequence 2 went, the new hold came
    w.pool.evict(258);
    EXPECT_FALSE(w.pool.held_per_duty.contains({30, 2}));
    EXPECT_EQ(w.pool.waiting.at(consensus_oracle::h32(0x56)), (std::set<std::uint64_t>{257}));
    w.pool.evict(257);
    EXPECT_FALSE(w.pool.waiting.contains(consensus_oracle::h32(0x56)));
}

TEST(PoolPrune, DropsWhatFellBehind) {
    World w;
    const Hash32 unknown = consensus_oracle::h32(0x60);
    w.process(w.vote(1, 35), 40);
    w.process(w.vote(2, 36), 40);
    w.process(w.vote(3, 35, 0, unknown), 40);
    w.process(w.vote(4, 36, 0, unknown), 40);
    w.process(w.vote(5, 35, 0, KNOWN_HEAD, unknown), 40);
    // A released hold leaves its count behind.
    w.process(w.vote(6, 35, 0, consensus_oracle::h32(0x61)), 40);
    w.process(w.vote(6, 36, 0, consensus_oracle::h32(0x61)), 40);
    EXPECT_EQ(w.pool.release(consensus_oracle::h32(0x61)).size(), 2u);
    ASSERT_EQ(w.pool.held_per_duty.size(), 5u);

    w.pool.prune(99);  // lo = 35: nothing goes
    EXPECT_EQ(w.pool.duties.size(), 2u);
    EXPECT_EQ(w.pool.pending.size(), 3u);
    EXPECT_EQ(w.pool.held_per_duty.size(), 5u);

    w.pool.prune(100);  // lo = 36
    EXPECT_EQ(w.pool.duties.size(), 1u);
    EXPECT_TRUE(w.pool.duties.contains({36, 2}));
    ASSERT_EQ(w.pool.pending.size(), 1u);
    EXPECT_EQ(w.pool.pending.begin()->second.attestation.data.validator_index, 4u);
    EXPECT_EQ(w.pool.waiting.at(unknown).size(), 1u);
    EXPECT_EQ(w.pool.held_keys.size(), 1u);
    // Counts below the window go too, released or not; those inside stay.
    EXPECT_EQ(w.pool.held_per_duty, (std::map<gossip::Duty, std::uint64_t>{{{36, 4}, 1}, {{36, 6}, 1}}));

    w.pool.prune(10);  // an early slot: lo = 0, nothing to drop
    EXPECT_EQ(w.pool.pending.size(), 1u);
}

// Every index of the pool agrees with `pending`.
void expect_consistent(const AttestationPool& p, bool counts_match) {
    ASSERT_LE(p.pending.size(), 256u);
    EXPECT_EQ(p.held_keys.size(), p.pending.size());
    std::size_t waiting = 0;
    for (const auto& [root, seqs] : p.waiting) {
        EXPECT_FALSE(seqs.empty());
        for (std::uint64_t s : seqs) {
            ASSERT_TRUE(p.pending.contains(s));
            EXPECT_EQ(p.pending.at(s).awaited_root, root);
        }
        waiting += seqs.size();
    }
    EXPECT_EQ(waiting, p.pending.size());
    if (counts_match) {
        std::uint64_t counted = 0;
        for (const auto& [duty, c] : p.held_per_duty) counted += c;
        EXPECT_EQ(counted, p.pending.size());
    }
}

TEST(PoolFlood, StaysWithinBounds) {
    World w(300);
    std::uint64_t current = 1'000;
    std::uint64_t held_count = 0;
    // Phase 1: 2,000 attestations for unknown blocks in one slot window.
    for (std::uint32_t i = 0; i < 2'000; ++i) {
        const std::uint32_t v = i % 300;
        const Hash32 root = consensus_oracle::h32(static_cast<std::uint8_t>(i % 200));
        const auto d = w.process(w.vote(v, current - (i % 50), static_cast<std::uint8_t>(i / 300), root), current);
        held_count += d.tag() == 3;
        ASSERT_LE(w.pool.pending.size(), 256u);
    }
    EXPECT_GT(held_count, 256u);
    EXPECT_EQ(w.pool.pending.size(), 256u);
    expect_consistent(w.pool, true);
    // Each duty was charged at most twice.
    for (const auto& [duty, c] : w.pool.held_per_duty) EXPECT_LE(c, 2u);

    // Phase 2: releases, new floods and pruning while the slots move on for 300 slots.
    for (std::uint64_t step = 0; step < 300; ++step) {
        ++current;
        w.pool.prune(current);
        for (std::uint32_t i = 0; i < 20; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>((step * 20 + i) % 300);
            const Hash32 root = consensus_oracle::h32(static_cast<std::uint8_t>((step + i) % 200));
            w.process(w.vote(v, current, static_cast<std::uint8_t>(i), root), current);
        }
        w.pool.release(consensus_oracle::h32(static_cast<std::uint8_t>(step % 200)));
        expect_consistent(w.pool, false);
        const std::uint64_t lo = current - 64;
        for (const auto& [duty, r] : w.pool.duties) EXPECT_GE(duty.first, lo);
        for (const auto& [seq, e] : w.pool.pending) EXPECT_GE(e.attestation.data.slot, lo);
        // Stale counts do not pile up: at most one window of duties, 300 validators each.
        ASSERT_LE(w.pool.held_per_duty.size(), 65u * 300u);
        for (const auto& [duty, c] : w.pool.held_per_duty) ASSERT_GE(duty.first, lo);
    }
    // Long after the flood everything is gone.
    w.pool.prune(current + 100);
    EXPECT_TRUE(w.pool.pending.empty());
    EXPECT_TRUE(w.pool.waiting.empty());
    EXPECT_TRUE(w.pool.held_keys.empty());
    EXPECT_TRUE(w.pool.held_per_duty.empty());
    EXPECT_TRUE(w.pool.duties.empty());
}

}  // namespace
