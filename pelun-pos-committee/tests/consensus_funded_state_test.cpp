// The funded deposit against a committed state: each of the fourteen checks with a case that
// fails it, the accepted result, and the registration that follows.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "consensus_funded_sample.hpp"
#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/transition/funded_deposit_state.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pc = pelun_pos_committee;
namespace tr = pc::transition;
namespace fd = tr::funded;
using namespace consensus_oracle;
using fd::FundedDeposit;
using fd::FundedDepositReject;
using u128 = pelun::u128;
using R = FundedDepositReject;

namespace {

// Used for the "11" overflow case and as the epoch value a newly registered validator carries
// until activation, exit and withdrawal are set.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Makes signatures deterministic: the 7E 3A 01 00 envelope header, then the hash of key followed
// by message, repeated in whole copies until the size reaches at least 3400 bytes.
struct FakeVerifier : pc::attestation::SignatureVerifier {
    static Buf sign(const pelun::Bytes& key, const pelun::Hash32& msg) {
        Buf sig = {0x7E, 0x3A, 0x01, 0x00};
        const H32 h = Pre{}.raw(Buf(key.begin(), key.end())).raw(msg).hash();
        while (sig.size() < 3400) sig.insert(sig.end(), h.begin(), h.end());
        return sig;
    }
    // Verification rebuilds the expected signature and compares every byte. A flipped bit fails,
    // and so does a correct key signing a different message, as in the two "13" cases.
    bool verify_with_key(pelun::ByteView key, const pelun::Hash32& msg, pelun::ByteView sig) const override {
        return Buf(sig.begin(), sig.end()) == sign(pelun::Bytes(key.begin(), key.end()), msg);
    }
};

// Both the funding lock and the key-hash index are this hash of a public key.
H32 sha3_of(const pelun::Bytes& b) { return sha3(Buf(b.begin(), b.end())); }

// ⌈rate × gas ÷ 1000⌉ for the small rates used here.
u128 fee(u128 rate, const FundedDeposit& d) {
    // The gas is 16 per declared byte plus a fixed 150496. Rounding up means, for example, that
    // rate 3 with gas 166496 gives (499488 + 999) / 1000 = 500.
    const u128 gas = u128(16) * d.declared_bytes + 150496;
    return (rate * gas + 999) / 1000;
}

// The inputs must carry exactly this total: stake, change, the base fee reserved at the cap rate,
// and the tip.
u128 required(const FundedDeposit& d) {
    return d.stake + d.change_value_sat + fee(d.max_base_fee_rate, d) + fee(d.tip_rate, d);
}

// A world in which the sample deposit is valid: the state, the consensus stake and the base fee.
struct World {
    tr::CommittedState state;
    FundedDeposit deposit;
    u128 total_stake = u128(1000000000000000ULL);  // cap: 1% = 10^13
    u128 base_fee = 40;
    FakeVerifier verifier;

    // Validators 0, 1 and 5 occupy the registry, so an accepted deposit gets index 6. The deposit
    // must be signed before fund(), because required() reads its declared_bytes.
    World() {
        state.epoch = 2900;
        state.network_domain = h32(0xA0);
        for (std::uint32_t i : {0u, 1u, 5u}) {
            pc::interfaces::ValidatorRecord r;
            r.index = i;
            r.pubkey = suite1(3745, static_cast<std::uint8_t>(100 + i));
            r.own_stake_sat = 5000000000000ULL;
            state.validators.mut().try_emplace(i, r);
            state.key_hash_index.mut().try_emplace(sha3_of(r.pubkey), i);
        }
        deposit = signed_valid();
        fund();
        // An unrelated output of someone else.
        state.utxos.insert(pc::state_root::EutxoEntry{h32(0xEE), h32(0xEF), 777, 3});
    }

    static FundedDeposit signed_valid() {
        FundedDeposit d = valid_funded_deposit();
        return resigned(d);
    }

    // Sets declared_bytes before signing, so each signature is computed over the deposit's final
    // field values. Any later edit to the deposit needs another call.
    static FundedDeposit resigned(FundedDeposit d) {
        d.declared_bytes = d.reserved_tx_bytes();
        d.funding_signature = FakeVerifier::sign(d.funding_pubkey, d.role_root(fd::ROLE_FUNDING));
        d.possession_signature = FakeVerifier::sign(d.validator_pubkey, d.role_root(fd::ROLE_POSSESSION));
        return d;
    }

    // Places the funding inputs, locked to the funding key, carrying exactly the required total.
    void fund() {
        // Spreads the total over the inputs, with the last one taking the remainder: need 10 over
        // 3 inputs gives 3, 3 and 4. Splitting also keeps each part within u64 when the total
        // exceeds it, as in the "11" case.
        const u128 need = required(deposit);
        const H32 lock = sha3_of(deposit.funding_pubkey);
        const std::size_t n = deposit.funding_inputs.size();
        u128 left = need;
        for (std::size_t i = 0; i < n; ++i) {
            const u128 part = i + 1 == n ? left : need / n;
            left -= part;
            const auto& o = deposit.funding_inputs[i];
            state.utxos.insert(pc::state_root::EutxoEntry{o.txid, lock, static_cast<std::uint64_t>(part), o.vout});
        }
    }

    pelun::Result<fd::FundedDepositAccepted, R> validate() const {
        return fd::validate_funded_deposit(state, deposit, total_stake, verifier, base_fee);
    }
};

// The change output's txid is a tagged hash over a domain-separated hash of the intent bytes. Its
// vout is 0.
H32 deposit_txid(const FundedDeposit& d) {
    const pelun::Bytes intent = d.intent_bytes();
    const H32 root = Pre{}.text("PELUN:VALIDATOR:DEPOSIT:V1").raw(Buf(intent.begin(), intent.end())).hash();
    return Pre{}.tag("PLUN4:TXID").raw(root).hash();
}

}  // namespace

// Checks the accepted result: the key hash, the change outpoint, the next free index, and base and
// tip charged at the actual rates.
TEST(FundedDepositState, AcceptedResult) {
    World w;
    const auto r = w.validate();
    ASSERT_TRUE(r.ok()) << static_cast<int>(r.error());
    EXPECT_EQ(r->key_hash, sha3_of(w.deposit.validator_pubkey));
    EXPECT_EQ(r->change_outpoint.txid, deposit_txid(w.deposit));
    EXPECT_EQ(r->change_outpoint.vout, 0u);
    EXPECT_EQ(r->index, 6u);
    EXPECT_TRUE(r->charge.base == fee(40, w.deposit));
    EXPECT_TRUE(r->charge.tip == fee(3, w.deposit));
    EXPECT_EQ(r->charge.bytes, w.deposit.declared_bytes);
    EXPECT_EQ(r->charge.gas, 16 * w.deposit.declared_bytes + 150496);
    // The reservation at the fee cap beyond the actual base charge returns in the change.
    EXPECT_TRUE(u128(r->change) == 5000 + fee(100, w.deposit) - fee(40, w.deposit));
}

// Each case starts from a fresh World and changes one thing, so only the named check can fail. The
// leading number in each name is the check it targets.
TEST(FundedDepositState, EachCheckHasItsRefusal) {
    struct Case {
        std::string name;
        std::function<void(World&)> change;
        R expect;
    };
    const Case cases[] = {
        {"1 epoch 2883", [](World& w) { w.state.epoch = 2883; }, R::NotActive},
        {"1 epoch 0", [](World& w) { w.state.epoch = 0; }, R::NotActive},
        {"2 shape", [](World& w) { w.deposit.commission_bps = 10001; }, R::Shape},
        {"3 no network domain", [](World& w) { w.state.network_domain.reset(); }, R::Network},
        {"3 other network domain", [](World& w) { w.state.network_domain = h32(0xA1); }, R::Network},
        {"4 expired", [](World& w) { w.state.epoch = 3001; }, R::Expired},
        {"5 stake above 1% and the minimum", [](World& w) { w.total_stake = u128(100000000000000ULL); }, R::Stake},
        {"5 stake above the minimum with no stake at all", [](World& w) { w.total_stake = 0; }, R::Stake},
        {"5 cap overflows", [](World& w) { w.total_stake = std::numeric_limits<u128>::max() / 50; },
         R::Arithmetic},
        {"6 key registered",
         [](World& w) { w.state.key_hash_index.mut().insert_or_assign(sha3_of(w.deposit.validator_pubkey), 9u); },
         R::AlreadyRegistered},
        {"7 registry full",
         [](World& w) {
             // An existing index 0xFFFFFFFF leaves no next u32 index to assign.
             pc::interfaces::ValidatorRecord r;
             r.index = 0xFFFFFFFF;
             w.state.validators.mut().try_emplace(0xFFFFFFFFu, r);
         },
         R::RegistryFull},
        {"8 base fee above the cap", [](World& w) { w.base_fee = 101; }, R::FeeCap},
        {"9 input missing", [](World& w) { w.state.utxos.remove(w.deposit.funding_inputs[1]); }, R::MissingInput},
        {"9 input of another owner",
         [](World& w) {
             // Rewrites the same outpoint with the same value but a foreign lock, so ownership is
             // the only difference.
             const auto o = w.deposit.funding_inputs[2];
             const auto e = w.state.utxos.maps().entries.find(o)->second;
             w.state.utxos.insert(pc::state_root::EutxoEntry{o.txid, h32(0x99), e.value_sat, o.vout});
         },
         R::Ownership},
        {"9 shortened lock",
         [](World& w) {
             // Keeps the first 20 bytes of the correct lock hash, showing that the whole hash must
             // match.
             const auto o = w.deposit.funding_inputs[0];
             const auto e = w.state.utxos.maps().entries.find(o)->second;
             H32 lock = sha3_of(w.deposit.funding_pubkey);
             std::fill(lock.begin() + 20, lock.end(), 0);
             w.state.utxos.insert(pc::state_root::EutxoEntry{o.txid, lock, e.value_sat, o.vout});
         },
         R::Ownership},
        {"10 one sat too much",
         [](World& w) {
             // Conservation demands equality, so a single sat in either direction is refused.
             const auto o = w.deposit.funding_inputs[0];
             auto e = w.state.utxos.maps().entries.find(o)->second;
             e.value_sat += 1;
             w.state.utxos.insert(e);
         },
         R::Conservation},
        {"10 one sat too little",
         [](World& w) {
             const auto o = w.deposit.funding_inputs[0];
             auto e = w.state.utxos.maps().entries.find(o)->second;
             e.value_sat -= 1;
             w.state.utxos.insert(e);
         },
         R::Conservation},
        {"11 change above u64",
         [](World& w) {
             // Re-fund a deposit whose change plus the returned reservation passes u64::MAX.
             for (const auto& o : w.deposit.funding_inputs) w.state.utxos.remove(o);
             // Change of U64_MAX − 10 plus the returned reservation, fee(100) − fee(40), passes
             // u64. The deposit is re-signed and re-funded so that signatures and conservation
             // still hold.
             w.deposit.change_value_sat = U64_MAX - 10;
             w.deposit = World::resigned(w.deposit);
             w.fund();
         },
         R::Arithmetic},
        {"12 change outpoint taken",
         [](World& w) {
             // Occupies (deposit txid, 0), where the change output would go.
             w.state.utxos.insert(pc::state_root::EutxoEntry{deposit_txid(w.deposit), h32(1), 1, 0});
         },
         R::OutputCollision},
        {"13 funding signature",
         [](World& w) { w.deposit.funding_signature.back() ^= 1; }, R::Signature},
        {"13 possession signed over the funding role",
         [](World& w) {
             // The correct key signs the wrong role's root; the possession signature must be over
             // ROLE_POSSESSION.
             w.deposit.possession_signature =
                 FakeVerifier::sign(w.deposit.validator_pubkey, w.deposit.role_root(fd::ROLE_FUNDING));
         },
         R::Signature},
    };
    for (const Case& c : cases) {
        World w;
        c.change(w);
        const auto r = w.validate();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expect) << c.name;
    }
}

// Each limit at its exact edge is accepted.
TEST(FundedDepositState, BoundariesThatPass) {
    struct Case {
        std::string name;
        std::function<void(World&)> change;
    };
    const Case cases[] = {
        {"epoch 2884", [](World& w) { w.state.epoch = 2884; }},
        {"expiry equal to the epoch", [](World& w) { w.state.epoch = 3000; }},
        {"base fee equal to the cap", [](World& w) { w.base_fee = 100; }},
        {"stake exactly at 1%", [](World& w) { w.total_stake = u128(300000000000000ULL); }},
        {"minimum stake with no stake at all",
         [](World& w) {
             for (const auto& o : w.deposit.funding_inputs) w.state.utxos.remove(o);
             // 2.5×10^12 is the minimum accepted with zero total stake, while 3×10^12 is refused
             // there. Stake of 3×10^12 against a total of 3×10^14 sits exactly at 1%.
             w.deposit.stake = 2500000000000ULL;
             w.deposit = World::resigned(w.deposit);
             w.fund();
             w.total_stake = 0;
         }},
        {"empty registry",
         [](World& w) {
             // Only the validator map is emptied; the key-hash index still lists the three other
             // keys, which differ from the deposit's.
             w.state.validators = pc::Cow<pc::interfaces::ValidatorMap>{};
         }},
    };
    for (const Case& c : cases) {
        World w;
        c.change(w);
        const auto r = w.validate();
        EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? 0 : static_cast<int>(r.error()));
    }
    World empty;
    empty.state.validators = pc::Cow<pc::interfaces::ValidatorMap>{};
    // With no validators, the first index is 0.
    EXPECT_EQ(empty.validate()->index, 0u);
}

TEST(FundedDepositState, RegistrationOnAClone) {
    World w;
    const auto ok = w.validate();
    ASSERT_TRUE(ok.ok());
    // A plain copy kept for comparison; registration runs only on the clone.
    const tr::CommittedState parent = w.state;
    const u128 parent_total = parent.utxos.total_sat();
    tr::CommittedState next = parent.clone();

    // The returned effect is the fee charge computed during validation.
    const tr::TxEffect effect = fd::register_funded_deposit(next, w.deposit, *ok);
    EXPECT_EQ(effect, ok->charge);

    // The funding inputs are spent and the change output exists.
    for (const auto& o : w.deposit.funding_inputs) EXPECT_FALSE(next.utxos.contains_key(o));
    const auto it = next.utxos.maps().entries.find(ok->change_outpoint);
    ASSERT_NE(it, next.utxos.maps().entries.end());
    EXPECT_EQ(it->second.value_sat, ok->change);
    EXPECT_EQ(it->second.script_hash, w.deposit.change_script_hash);
    // The UTXO total drops by the full required amount and gains back only the change.
    EXPECT_TRUE(next.utxos.total_sat() == parent_total - required(w.deposit) + ok->change);
    EXPECT_TRUE(next.utxos.contains_key({h32(0xEE), 3}));

    // The queued validator.
    const auto v = next.validators->find(6);
    ASSERT_NE(v, next.validators->end());
    EXPECT_EQ(v->second.randao_commitment, w.deposit.randao_commitment);
    EXPECT_TRUE(v->second.own_stake_sat == w.deposit.stake);
    EXPECT_TRUE(v->second.commission_bps == w.deposit.commission_bps);
    // A registered validator is queued: activation, exit and withdrawal are all unset, at U64_MAX.
    EXPECT_EQ(v->second.activation_epoch, U64_MAX);
    EXPECT_EQ(v->second.exit_epoch, U64_MAX);
    EXPECT_EQ(v->second.withdrawable_epoch, U64_MAX);
    EXPECT_EQ(v->second.pubkey, w.deposit.validator_pubkey);
    EXPECT_EQ(v->second.withdrawal_credentials,
              pelun::Bytes(w.deposit.withdrawal_credentials.begin(), w.deposit.withdrawal_credentials.end()));
    EXPECT_EQ(v->second.index, 6u);
    EXPECT_FALSE(v->second.slashed);

    // Index, membership, a fresh chain and the log.
    const auto k = next.key_hash_index->find(ok->key_hash);
    ASSERT_NE(k, next.key_hash_index->end());
    EXPECT_EQ(k->second, 6u);
    EXPECT_TRUE(next.funded_validators.count(6));
    const auto used = next.randao_reveals_used.find(6);
    ASSERT_NE(used, next.randao_reveals_used.end());
    EXPECT_EQ(used->second, 0u);
    ASSERT_EQ(next.deposit_log->size(), parent.deposit_log->size() + 1);
    // The log entry records the key hash, the stake and the state's epoch, 2900.
    EXPECT_EQ(next.deposit_log->back(), (tr::DepositLogEntry{ok->key_hash, w.deposit.stake, 2900}));

    // The parent is untouched.
    EXPECT_EQ(parent.validators->count(6), 0u);
    EXPECT_TRUE(parent.utxos.total_sat() == parent_total);
    for (const auto& o : w.deposit.funding_inputs) EXPECT_TRUE(parent.utxos.contains_key(o));
    EXPECT_FALSE(parent.utxos.contains_key(ok->change_outpoint));
    EXPECT_TRUE(parent.deposit_log->empty());
    // Different contents in the clone must change the committed root.
    EXPECT_NE(parent.compute_root(), next.compute_root());

    // The same deposit is now refused: its key is registered.
    const auto again = fd::validate_funded_deposit(next, w.deposit, w.total_stake, w.verifier, w.base_fee);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), R::AlreadyRegistered);
}
