// The state root and the coherence root against leaves laid out by hand and an independent tree
// model (OpenSSL SHA3, naive full-depth hasher).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "pelun-pos-committee/src/state_root.hpp"
#include "pelun-pos-committee/src/transition/state.hpp"
#include "pelun-pos-committee/tests/consensus_smt_model.hpp"

namespace sr = pelun_pos_committee::state_root;
namespace tr = pelun_pos_committee::transition;
namespace itf = pelun_pos_committee::interfaces;
using pelun::Bytes;
using pelun::Hash32;
using pelun::u128;
using smt_model::hex32;

namespace {

// The largest 64-bit value. It serves as the exit and withdrawable epoch of every validator here,
// and it is the ceiling that a stake above 64 bits is saturated to in the validator leaf.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Returns a 32-byte hash with every byte set to b. Giving each field its own byte keeps values
// apart, so a field written into the wrong place changes the root.
Hash32 filled(std::uint8_t b) {
    Hash32 h;
    h.fill(b);
    return h;
}

// Little-endian n-byte integer.
Bytes le(u128 v, int n) {
    // Takes the low n bytes of v, least significant first. For example, le(0x0102, 4) gives 02 01
    // 00 00. Callers pass n of at most 16, the width of u128.
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// Joins the parts in the order given, which is the order the leaf layouts below depend on.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes raw(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// A model of the whole tree: leaves keyed by their hand-made key.
struct Model {
    // Maps each leaf key hash to its value hash. The std::map keeps the keys sorted, which is the
    // ordered set that naive_root hashes.
    std::map<Hash32, Hash32> leaves;
    // The key is the hash of 0x03, the kind byte and the id, and the value is stored as the hash
    // of 0x04 followed by the value bytes. emplace refuses an existing key, so laying out the same
    // leaf twice fails the test instead of silently overwriting it.
    void leaf(std::uint8_t kind, const Bytes& id, const Bytes& value) {
        const Hash32 key = smt_model::h({Bytes{0x03, kind}, id});
        const Hash32 vh = smt_model::h({Bytes{0x04}, value});
        ASSERT_TRUE(leaves.emplace(key, vh).second) << "duplicate leaf of kind " << int(kind);
    }
    // Kind 0x01 uses the outpoint (txid, then vout in 4 bytes) as its id. Its value repeats the
    // outpoint, then adds the 8-byte amount and the script hash.
    void utxo(const tr::EutxoEntry& e) {
        leaf(0x01, cat({raw(e.txid), le(e.vout, 4)}),
             cat({raw(e.txid), le(e.vout, 4), le(e.value_sat, 8), raw(e.script_hash)}));
    }
    // Hashes the collected leaves with the independent full-depth model, not with the production
    // tree.
    Hash32 root() const { return smt_model::naive_root(leaves); }
};

// Every field is set so that it can be matched byte for byte against vrec in populated_model. The
// commitment differs per index, and only index 2 is slashed.
itf::ValidatorRecord validator(std::uint32_t index, u128 stake) {
    itf::ValidatorRecord v;
    v.randao_commitment = filled(static_cast<std::uint8_t>(0x30 + index));
    v.own_stake_sat = stake;
    v.commission_bps = 250;
    v.activation_epoch = 3;
    v.exit_epoch = kMax64;
    v.withdrawable_epoch = kMax64;
    v.pubkey = Bytes{0xde, 0xad, static_cast<std::uint8_t>(index)};
    v.withdrawal_credentials = Bytes{0x01, 0x02, 0x03, 0x04, 0x05};
    v.index = index;
    v.slashed = index == 2;
    return v;
}

// A state with at least one record of every kind.
tr::CommittedState populated_state() {
    tr::CommittedState s;
    s.network_domain = filled(0xee);
    s.slot = 200;
    s.epoch = 6;
    s.head = filled(0xab);
    // This stake fits in 64 bits, so the leaf carries it unchanged.
    s.validators.mut().try_emplace(1, validator(1, 32000000000ull));
    // 2^70 + 5 does not fit in 64 bits, so the model writes kMax64 for validator 2's stake.
    s.validators.mut().try_emplace(2, validator(2, (u128(1) << 70) + 5));
    // Only validator 1 has a reveal count. It goes into validator 1's leaf as 17, while validator
    // 2's leaf carries 0.
    s.randao_reveals_used.try_emplace(1, 17);
    s.randao_mix = filled(0x44);
    s.epoch_seeds.try_emplace(3, filled(0x03));  // outside the window
    s.epoch_seeds.try_emplace(4, filled(0x04));
    s.epoch_seeds.try_emplace(5, filled(0x05));
    s.epoch_seeds.try_emplace(6, filled(0x06));  // at epoch itself: outside, the mix takes that id
    s.genesis_seed = filled(0x99);
    // The genesis cohort, genesis seed, head, slot and network domain are set here, but
    // SingleFieldChanges shows the root does not commit them.
    s.genesis_cohort = {1};
    s.unbacked_principal.try_emplace(2, 77);
    s.written_off_sat = 1234;
    s.funded_validators.insert(2);
    // The principal override gets its own leaf, 0x1c, keyed by validator.
    s.principal_overrides.try_emplace(2, 5555);
    s.randao_generations.try_emplace(1, 3);
    // An explicit generation 0 produces no leaf, so it commits the same as having no entry.
    s.randao_generations.try_emplace(2, 0);
    s.finality.justified_roots.try_emplace(4, filled(0x14));
    s.finality.justified_roots.try_emplace(5, filled(0x15));
    s.finality.justified = {filled(0x15), 5};
    s.finality.previous_justified = {filled(0x14), 4};
    s.finality.finalized = {filled(0x13), 3};
    s.finality.deductions.try_emplace(2, 9);
    s.finality.next_tally_epoch = 6;
    pelun_pos_committee::attestation::AttestationData ad;
    ad.slot = 199;
    ad.head_root = filled(0x61);
    ad.source_epoch = 5;
    ad.source_root = filled(0x62);
    ad.target_epoch = 6;
    ad.target_root = filled(0x63);
    ad.validator_index = 1;
    // The vote is keyed by (1, root 0x70). The validator_index inside the data is not laid out in
    // the leaf, so changing only that index leaves the root alone.
    s.included_votes.mut().try_emplace(tr::VoteKey{1, filled(0x70)}, ad);
    s.latest_messages.mut().try_emplace(1, std::pair<std::uint64_t, Hash32>{6, filled(0x71)});
    s.equivocators.insert(2);
    s.vote_history[1].try_emplace(190, filled(0x72));
    s.vote_history[1].try_emplace(191, filled(0x73));
    s.vote_history[2].try_emplace(190, filled(0x74));
    s.attested.try_emplace(1, true);
    s.attested.try_emplace(2, false);
    s.attested_previous.try_emplace(1, true);
    s.deposit_log.mut().push_back(tr::DepositLogEntry{filled(0x81), 1000, 2});
    // The key hash index is not committed; only the deposit log behind it is.
    s.key_hash_index.mut().try_emplace(filled(0x81), 2);
    // The first delegation has no end epoch and the second ends at epoch 9. This exercises both
    // delegation leaf sizes, 42 and 50 bytes.
    s.delegations.mut().push_back(tr::DelegationEntry{7, 1, 300, 4, std::nullopt, true});
    s.delegations.mut().push_back(tr::DelegationEntry{8, 2, 400, 5, 9, false});
    s.fee_credits.try_emplace(1, 66);
    s.slashing.processed_evidence.insert(filled(0x91));
    s.slashing.slashed_validators.insert(2);
    s.slashing.penalties_by_epoch.try_emplace(5, 4321);
    s.balances_a.try_emplace(7, 11);
    s.balances_b.try_emplace(8, 12);
    s.balances_c.try_emplace(9, 13);
    s.balances_d.try_emplace(10, 14);
    s.proposed.try_emplace(1, true);
    s.base_fee = 10;
    // Entry i is (i + 1) << (8 i). For example, index 2 is 0x30000, so each entry is distinct and
    // the later ones reach the upper bytes of the 16-byte encoding. The model lays out indices 0
    // through 10.
    for (std::size_t i = 0; i < s.economics.size(); ++i) s.economics[i] = u128(i + 1) << (i * 8);
    s.issued_supply = 5714640000000000000ull;
    s.block_gas = 21000;
    s.block_bytes = 512;
    s.utxos.insert(tr::EutxoEntry{filled(0xa1), filled(0xb1), 50, 0});
    // The two outputs share a txid and differ by vout, so only the vout keeps their leaf keys
    // apart.
    s.utxos.insert(tr::EutxoEntry{filled(0xa1), filled(0xb2), 60, 1});
    return s;
}

// The leaves of populated_state(), each laid out byte by byte from the leaf table.
Model populated_model() {
    Model m;
    // These are the same two outputs inserted in populated_state, laid out through Model::utxo.
    m.utxo(tr::EutxoEntry{filled(0xa1), filled(0xb1), 50, 0});
    m.utxo(tr::EutxoEntry{filled(0xa1), filled(0xb2), 60, 1});
    // 0x02 validators: index, pubkey with length, stake (saturated), activation, exit, slashed,
    // commitment, reveals used, withdrawable, credentials with length, commission (16 bytes).
    auto vrec = [](std::uint32_t i, std::uint64_t stake, std::uint8_t slashed, std::uint32_t used) {
        // The pubkey and the credentials each carry a 4-byte length (3 and 5). The stake arrives
        // as a 64-bit number because the caller has already saturated it.
        return cat({le(i, 4), le(3, 4), Bytes{0xde, 0xad, static_cast<std::uint8_t>(i)}, le(stake, 8), le(3, 8),
                    le(kMax64, 8), Bytes{slashed}, raw(filled(static_cast<std::uint8_t>(0x30 + i))), le(used, 4),
                    le(kMax64, 8), le(5, 4), Bytes{1, 2, 3, 4, 5}, le(250, 16)});
    };
    m.leaf(0x02, le(1, 4), vrec(1, 32000000000ull, 0, 17));
    // Validator 2's stake is given as kMax64, its saturated value. Its slashed byte is 1, and its
    // reveals used are 0 because it has no entry.
    m.leaf(0x02, le(2, 4), vrec(2, kMax64, 1, 0));
    m.leaf(0x03, le(1, 4), cat({le(1, 4), Bytes{1}}));
    // A false attested flag still has a leaf, and adding one changes the root.
    m.leaf(0x03, le(2, 4), cat({le(2, 4), Bytes{0}}));
    m.leaf(0x04, le(1, 4), cat({le(1, 4), Bytes{1}}));
    // 0x05 seed window at epoch 6: seeds of epochs 4 and 5, and the mix at 6.
    m.leaf(0x05, le(4, 8), cat({le(4, 8), raw(filled(0x04))}));
    m.leaf(0x05, le(5, 8), cat({le(5, 8), raw(filled(0x05))}));
    // The mix is written under the current epoch's id. The seed stored at epoch 6 is ignored, so
    // it cannot clash with this key.
    m.leaf(0x05, le(6, 8), cat({le(6, 8), raw(filled(0x44))}));
    // 0x06-0x08, 0x10 economics.
    auto econ = [](std::size_t first, std::size_t count) {
        // Lays out economics[first] through economics[first + count - 1] as 16-byte values, using
        // the same formula as populated_state.
        Bytes b;
        for (std::size_t i = first; i < first + count; ++i) {
            Bytes v = le(u128(i + 1) << (i * 8), 16);
            b.insert(b.end(), v.begin(), v.end());
        }
        return b;
    };
    // Indices 0–1, 2–3 and 4–5 go to kinds 0x06 to 0x08, and 6–10 go to 0x10. Each of these
    // singleton leaves has an empty id.
    m.leaf(0x06, {}, econ(0, 2));
    m.leaf(0x07, {}, econ(2, 2));
    m.leaf(0x08, {}, econ(4, 2));
    m.leaf(0x10, {}, econ(6, 5));
    // 0x09 finality.
    m.leaf(0x09, {},
           cat({le(2, 8), le(4, 8), raw(filled(0x14)), le(5, 8), raw(filled(0x15)),  // justified roots
                le(5, 8), raw(filled(0x15)),                                          // justified
                le(4, 8), raw(filled(0x14)),                                          // previous justified
                le(3, 8), raw(filled(0x13)),                                          // finalized
                le(1, 8), le(2, 4), le(9, 8),                                         // deductions
                le(6, 8)}));
    // 0x0a included vote (156-byte value).
    const Bytes vote_id = cat({le(1, 4), raw(filled(0x70))});
    // The value is the 36-byte id, then slot, head root, source epoch and root, and target epoch
    // and root: 36 + 8 + 32 + 8 + 32 + 8 + 32 = 156 bytes.
    const Bytes vote_value = cat({vote_id, le(199, 8), raw(filled(0x61)), le(5, 8), raw(filled(0x62)), le(6, 8),
                                  raw(filled(0x63))});
    EXPECT_EQ(vote_value.size(), 156u);
    m.leaf(0x0a, vote_id, vote_value);
    // The latest message leaf holds the validator, the epoch (6) and the root.
    m.leaf(0x0b, le(1, 4), cat({le(1, 4), le(6, 8), raw(filled(0x71))}));
    // The equivocator leaf's value is just the validator index, the same bytes as its id.
    m.leaf(0x0c, le(2, 4), le(2, 4));
    // 0x0d deposit: key hash, epoch, amount.
    m.leaf(0x0d, raw(filled(0x81)), cat({raw(filled(0x81)), le(2, 8), le(1000, 16)}));
    // 0x0e delegations by position: 42 bytes without an end epoch, 50 with one.
    const Bytes d0 = cat({le(0, 8), le(7, 4), le(1, 4), le(300, 16), le(4, 8), Bytes{0}, Bytes{1}});
    // Fields are position, two 4-byte ids, a 16-byte amount, the start epoch, then a presence
    // byte. When the byte is 1, an 8-byte end epoch follows, before the final flag byte. That
    // gives 42 bytes without an end epoch and 8 more with one.
    const Bytes d1 = cat({le(1, 8), le(8, 4), le(2, 4), le(400, 16), le(5, 8), Bytes{1}, le(9, 8), Bytes{0}});
    EXPECT_EQ(d0.size(), 42u);
    EXPECT_EQ(d1.size(), 50u);
    // Delegation leaves are keyed by list position, which is why swapping two delegations changes
    // the root.
    m.leaf(0x0e, le(0, 8), d0);
    m.leaf(0x0e, le(1, 8), d1);
    m.leaf(0x0f, le(1, 4), cat({le(1, 4), le(66, 16)}));
    // Processed evidence is a set, so its value repeats the evidence hash.
    m.leaf(0x11, raw(filled(0x91)), raw(filled(0x91)));
    m.leaf(0x12, le(5, 8), cat({le(5, 8), le(4321, 16)}));
    m.leaf(0x13, le(7, 4), cat({le(7, 4), le(11, 16)}));
    m.leaf(0x14, {}, le(5714640000000000000ull, 16));
    // This singleton holds the 16-byte base fee, then the 8-byte block gas and the 8-byte block
    // bytes.
    m.leaf(0x15, {}, cat({le(10, 16), le(21000, 8), le(512, 8)}));
    m.leaf(0x16, le(8, 4), cat({le(8, 4), le(12, 16)}));
    m.leaf(0x17, le(9, 4), cat({le(9, 4), le(13, 16)}));
    m.leaf(0x18, le(10, 4), cat({le(10, 4), le(14, 16)}));
    m.leaf(0x19, le(1, 4), cat({le(1, 4), Bytes{1}}));
    // 0x1a vote history per (validator, slot).
    m.leaf(0x1a, cat({le(1, 4), le(190, 8)}), cat({le(1, 4), le(190, 8), raw(filled(0x72))}));
    m.leaf(0x1a, cat({le(1, 4), le(191, 8)}), cat({le(1, 4), le(191, 8), raw(filled(0x73))}));
    m.leaf(0x1a, cat({le(2, 4), le(190, 8)}), cat({le(2, 4), le(190, 8), raw(filled(0x74))}));
    // A zero write-off has no leaf, since the empty-state model in the seed window test has none.
    // Setting it to zero therefore removes this leaf and changes the root.
    m.leaf(0x1b, {}, le(1234, 16));
    m.leaf(0x1c, le(2, 4), le(5555, 16));
    m.leaf(0x1d, le(1, 4), le(3, 4));  // validator 2's generation 0 has no leaf
    m.leaf(0x1e, le(2, 4), Bytes{0x01});
    return m;
}

}  // namespace

TEST(ConsensusStateRoot, EmptyStateMatchesFixture) {
    const tr::CommittedState s;
    // The empty state must hash to a fixed expected root, which pins the layout of the empty
    // singletons and the mix.
    EXPECT_EQ(s.compute_root(), hex32("e1a8cbbff498c8c387ae38bca598e7882b71960f56dd226f6d4ac9812c61af6a"));
}

TEST(ConsensusStateRoot, EveryLeafKindMatchesHandLaidLeaves) {
    const tr::CommittedState s = populated_state();
    const Model m = populated_model();
    // Every leaf kind is present, so any byte out of place in any layout breaks this equality.
    EXPECT_EQ(s.compute_root(), m.root());
    // The projection holds exactly the model's non-UTXO leaves.
    const sr::StateProjection p = sr::project(s);
    std::size_t items = 0;
    for (const auto& bucket : p.by_kind) items += bucket.size();
    // The projection buckets leave out the outputs, so the two UTXO leaves are added back before
    // comparing counts.
    EXPECT_EQ(items + 2, m.leaves.size());
}

TEST(ConsensusStateRoot, ComputingTheRootLeavesTheStateAlone) {
    const tr::CommittedState s = populated_state();
    // A global counter. The assertion below holds only if each compute_root call raises it by
    // exactly one.
    const std::uint64_t count0 = sr::ROOT_COMPUTATION_COUNT;
    const Hash32 first = s.compute_root();
    EXPECT_EQ(s.compute_root(), first);
    EXPECT_EQ(sr::ROOT_COMPUTATION_COUNT, count0 + 2);
    // Computing the root must not add leaves to the UTXO tree. Both calls leave the count at the
    // two inserted outputs.
    EXPECT_EQ(s.utxos.tree().leaf_count(), 2u);
}

TEST(ConsensusStateRoot, SingleFieldChanges) {
    // Each case changes one field of a clone of the base state. It expects the root to differ
    // exactly when that field is committed.
    struct Case {
        std::string name;
        std::function<void(tr::CommittedState&)> change;
        bool root_changes;
    };
    // Some cases are subtle. A stake of 2^64 or kMax64 saturates to the same value as 2^70 + 5,
    // but kMax64 - 1 does not. A reveal count of 0, like a generation of 0, matches a missing
    // entry. A false attested_previous entry or a zero fee credit adds a leaf. The 16-byte
    // commission commits its high bits.
    const std::vector<Case> cases = {
        // Fields the root does not commit.
        {"head", [](auto& s) { s.head = filled(0x01); }, false},
        {"slot", [](auto& s) { s.slot += 1; }, false},
        {"genesis_seed", [](auto& s) { s.genesis_seed = filled(0x01); }, false},
        {"genesis_cohort", [](auto& s) { s.genesis_cohort.push_back(2); }, false},
        {"unbacked_principal", [](auto& s) { s.unbacked_principal.insert_or_assign(2, 1); }, false},
        {"key_hash_index", [](auto& s) { s.key_hash_index.mut().try_emplace(filled(0x02), 9); }, false},
        {"slashed_validators", [](auto& s) { s.slashing.slashed_validators.insert(5); }, false},
        {"network_domain", [](auto& s) { s.network_domain.reset(); }, false},
        {"seed older than epoch - 2", [](auto& s) { s.epoch_seeds.insert_or_assign(3, filled(0x01)); }, false},
        {"new seed older than epoch - 2", [](auto& s) { s.epoch_seeds.try_emplace(0, filled(0x01)); }, false},
        {"seed stored at epoch itself", [](auto& s) { s.epoch_seeds.insert_or_assign(6, filled(0x01)); }, false},
        {"stake 2^70+5 -> 2^64 (both saturate)",
         [](auto& s) { s.validators.mut().find(2)->second.own_stake_sat = u128(1) << 64; }, false},
        {"stake 2^70+5 -> 2^64 - 1 (the saturated value itself)",
         [](auto& s) { s.validators.mut().find(2)->second.own_stake_sat = kMax64; }, false},
        {"explicit generation 0 removed", [](auto& s) { s.randao_generations.erase(2); }, false},
        {"explicit generation 0 added", [](auto& s) { s.randao_generations.try_emplace(9, 0); }, false},
        // Fields the root commits.
        {"seed at epoch - 2", [](auto& s) { s.epoch_seeds.insert_or_assign(4, filled(0x01)); }, true},
        {"seed at epoch - 1", [](auto& s) { s.epoch_seeds.insert_or_assign(5, filled(0x01)); }, true},
        {"randao_mix", [](auto& s) { s.randao_mix = filled(0x01); }, true},
        {"epoch", [](auto& s) { s.epoch += 1; }, true},
        {"stake below 2^64", [](auto& s) { s.validators.mut().find(1)->second.own_stake_sat += 1; }, true},
        {"stake 2^70+5 -> 2^64 - 2", [](auto& s) { s.validators.mut().find(2)->second.own_stake_sat = kMax64 - 1; },
         true},
        {"commission high bits",
         [](auto& s) { s.validators.mut().find(1)->second.commission_bps += u128(1) << 100; }, true},
        {"withdrawal credentials",
         [](auto& s) { s.validators.mut().find(1)->second.withdrawal_credentials.push_back(0); }, true},
        {"reveals used", [](auto& s) { s.randao_reveals_used.insert_or_assign(1, 18); }, true},
        {"reveals used 0 added for validator 2", [](auto& s) { s.randao_reveals_used.try_emplace(2, 0); }, false},
        {"written_off_sat", [](auto& s) { s.written_off_sat += 1; }, true},
        {"written_off_sat to zero", [](auto& s) { s.written_off_sat = 0; }, true},
        {"generation 0 -> 1", [](auto& s) { s.randao_generations.insert_or_assign(2, 1); }, true},
        {"funded validator", [](auto& s) { s.funded_validators.insert(1); }, true},
        {"principal override", [](auto& s) { s.principal_overrides.insert_or_assign(2, 1); }, true},
        {"finality deduction", [](auto& s) { s.finality.deductions.insert_or_assign(1, 0); }, true},
        {"next tally epoch", [](auto& s) { s.finality.next_tally_epoch += 1; }, true},
        {"included vote", [](auto& s) { s.included_votes.mut().begin()->second.target_epoch += 1; }, true},
        {"included vote index only",
         [](auto& s) { s.included_votes.mut().begin()->second.validator_index += 1; }, false},
        {"latest message", [](auto& s) { s.latest_messages.mut().find(1)->second.first += 1; }, true},
        {"equivocator", [](auto& s) { s.equivocators.insert(1); }, true},
        {"vote history", [](auto& s) { s.vote_history[2].try_emplace(191, filled(0x01)); }, true},
        {"attested flag", [](auto& s) { s.attested.insert_or_assign(2, true); }, true},
        {"attested_previous entry", [](auto& s) { s.attested_previous.try_emplace(2, false); }, true},
        {"proposed", [](auto& s) { s.proposed.try_emplace(2, false); }, true},
        {"deposit amount", [](auto& s) { s.deposit_log.mut()[0].amount += 1; }, true},
        {"delegation order",
         [](auto& s) { std::swap(s.delegations.mut()[0], s.delegations.mut()[1]); }, true},
        {"delegation open end", [](auto& s) { s.delegations.mut()[1].end_epoch.reset(); }, true},
        {"fee credit", [](auto& s) { s.fee_credits.try_emplace(2, 0); }, true},
        {"processed evidence", [](auto& s) { s.slashing.processed_evidence.insert(filled(0x01)); }, true},
        {"penalty", [](auto& s) { s.slashing.penalties_by_epoch.insert_or_assign(5, 1); }, true},
        {"balances_a", [](auto& s) { s.balances_a.insert_or_assign(7, 1); }, true},
        {"balances_b", [](auto& s) { s.balances_b.insert_or_assign(8, 1); }, true},
        {"balances_c", [](auto& s) { s.balances_c.insert_or_assign(9, 1); }, true},
        {"balances_d", [](auto& s) { s.balances_d.insert_or_assign(10, 1); }, true},
        {"base_fee", [](auto& s) { s.base_fee += 1; }, true},
        {"block_gas", [](auto& s) { s.block_gas += 1; }, true},
        {"block_bytes", [](auto& s) { s.block_bytes += 1; }, true},
        {"issued_supply", [](auto& s) { s.issued_supply += 1; }, true},
        {"economics[0]", [](auto& s) { s.economics[0] += 1; }, true},
        {"economics[10]", [](auto& s) { s.economics[10] += 1; }, true},
        {"utxo", [](auto& s) { s.utxos.remove({filled(0xa1), 1}); }, true},
    };
    const tr::CommittedState base = populated_state();
    const Hash32 base_root = base.compute_root();
    for (const Case& c : cases) {
        // Each case mutates its own clone, so cases never see one another's changes.
        tr::CommittedState s = base.clone();
        c.change(s);
        EXPECT_EQ(s.compute_root() != base_root, c.root_changes) << c.name;
    }
    // Confirms that mutating every clone left the base state's root untouched.
    EXPECT_EQ(base.compute_root(), base_root);
}

// The committed seeds are the stored seeds of epoch - 2 and epoch - 1, plus the mix under the
// current epoch. Seeds stored at any other epoch, or missing from the window, add no leaf.
TEST(ConsensusStateRoot, SeedWindowAtLowEpochsAndInGenesisMode) {
    struct Case {
        std::uint64_t epoch;
        std::vector<std::uint64_t> stored;     // epochs with a stored seed
        std::vector<std::uint64_t> committed;  // epochs whose stored seed enters the window
    };
    // At epoch 0 the window has no earlier epochs. At epoch 1 only epoch 0 fits. At kMax64 the
    // window is kMax64 - 2 and kMax64 - 1, so kMax64 - 3 is left out.
    const std::vector<Case> cases = {
        {0, {0, 1}, {}},
        {1, {0, 1}, {0}},
        {2, {0, 1, 2}, {0, 1}},
        {3, {0, 1, 2}, {1, 2}},
        {kMax64, {0, kMax64 - 3, kMax64 - 2, kMax64 - 1}, {kMax64 - 2, kMax64 - 1}},
    };
    for (const Case& c : cases) {
        tr::CommittedState s;
        s.epoch = c.epoch;
        s.randao_mix = filled(0x5a);
        // Each stored seed is filled with its epoch's low byte, so seeds of different epochs hash
        // differently.
        for (std::uint64_t e : c.stored) s.epoch_seeds.try_emplace(e, filled(static_cast<std::uint8_t>(e)));
        // The model: the singletons of an empty state, the window seeds and the mix.
        Model m;
        // An empty state still has its singleton leaves. Finality lays out as zero counts and zero
        // epochs and roots, and the economics, supply and fee leaves are all zero bytes of their
        // fixed widths.
        m.leaf(0x09, {}, cat({le(0, 8), le(0, 8), raw(Hash32{}), le(0, 8), raw(Hash32{}), le(0, 8), raw(Hash32{}),
                              le(0, 8), le(0, 8)}));
        m.leaf(0x06, {}, Bytes(32, 0));
        m.leaf(0x07, {}, Bytes(32, 0));
        m.leaf(0x08, {}, Bytes(32, 0));
        m.leaf(0x10, {}, Bytes(80, 0));
        m.leaf(0x14, {}, Bytes(16, 0));
        m.leaf(0x15, {}, Bytes(32, 0));
        for (std::uint64_t e : c.committed) {
            m.leaf(0x05, le(e, 8), cat({le(e, 8), raw(filled(static_cast<std::uint8_t>(e)))}));
        }
        // The mix leaf is present in every case, even at epoch 0 where no seed enters the window.
        m.leaf(0x05, le(c.epoch, 8), cat({le(c.epoch, 8), raw(filled(0x5a))}));
        EXPECT_EQ(s.compute_root(), m.root()) << "epoch " << c.epoch;
    }
}

TEST(ConsensusStateRoot, CoherenceRoot) {
    tr::CommittedState s;
    s.economics[2] = 3;
    s.economics[3] = 4;
    s.economics[4] = 5;
    s.economics[5] = ~u128(0);
    const Hash32 expected = hex32("10ca8d1407d4f08ea1f067c7cb2551cb8097afae2ed55adf4526032672c44bfb");
    // The coherence root of an empty state whose economics[2..5] are 3, 4, 5 and all-ones must
    // equal a fixed expected hash.
    EXPECT_EQ(s.coherence_root(), expected);
    // The same preimage laid out here: the cohere tag, then four 16-byte values.
    Bytes pre = {'P', 'L', 'U', 'N', '4', ':', 'C', 'O', 'H', 'E', 'R', 'E'};
    // The 12-byte tag is padded with zeros to 16 bytes before the four values follow.
    pre.resize(16, 0);
    for (u128 v : {u128(3), u128(4), u128(5), ~u128(0)}) {
        Bytes b = le(v, 16);
        pre.insert(pre.end(), b.begin(), b.end());
    }
    // The same preimage hashed with OpenSSL SHA3 must match, which confirms both the layout and
    // the hash function.
    EXPECT_EQ(smt_model::openssl_sha3(pre), expected);

    // Only the third to sixth values matter.
    tr::CommittedState other = populated_state();
    other.economics = s.economics;
    other.economics[0] = 77;
    other.economics[1] = 78;
    other.economics[6] = 79;
    other.economics[10] = 80;
    EXPECT_EQ(other.coherence_root(), expected);
    // Changing one of the four committed values must change the coherence root.
    other.economics[5] -= 1;
    EXPECT_NE(other.coherence_root(), expected);
}
