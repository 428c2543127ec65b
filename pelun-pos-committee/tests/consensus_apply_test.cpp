// Applying a transaction: the dispatch by variant, the refusal kinds, and a funded deposit taken
// through the same door (its coins leave the UTXO set as stake, change and fees).
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "consensus_funded_sample.hpp"
#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/transition/apply.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"

namespace pc = pelun_pos_committee;
namespace tr = pc::transition;
namespace fd = tr::funded;
using namespace consensus_oracle;
using u128 = pelun::u128;
using tr::TxRejectKind;

namespace {

// Signatures shaped like enveloped hybrid signatures: 7E 3A 01 00, then SHA3(key ‖ message) repeated.
struct EnvelopeVerifier : pc::attestation::SignatureVerifier {
    // Builds a deterministic signature: the four fixed bytes, then the 32-byte hash of key and
    // message repeated until at least 3,400 bytes; 4 + 107 × 32 gives 3,428 bytes.
    static pelun::Bytes sign(const pelun::Bytes& key, const pelun::Hash32& msg) {
        pelun::Bytes sig = {0x7E, 0x3A, 0x01, 0x00};
        const H32 h = Pre{}.raw(Buf(key.begin(), key.end())).raw(H32(msg)).hash();
        while (sig.size() < 3400) sig.insert(sig.end(), h.begin(), h.end());
        return sig;
    }
    // Verifies by rebuilding the signature and comparing bytes, so it passes only for the exact
    // key and message it was made from.
    bool verify_with_key(pelun::ByteView key, const pelun::Hash32& msg, pelun::ByteView sig) const override {
        return pelun::Bytes(sig.begin(), sig.end()) == sign(pelun::Bytes(key.begin(), key.end()), msg);
    }
};

// Rounds rate × gas / 1000 up: rate 40 and gas 1,000 give 40, while gas 1,001 gives 41.
u128 fee(u128 rate, std::uint64_t gas) { return (rate * gas + 999) / 1000; }

// A state at epoch 2,900 in which the sample funded deposit is valid at base fee 40.
struct World {
    tr::CommittedState state;
    fd::FundedDeposit deposit = valid_funded_deposit();
    EnvelopeVerifier verifier;
    u128 total_stake = u128(1000000000000000ULL);

    World() {
        state.epoch = 2900;
        state.network_domain = pelun::Hash32(h32(0xA0));
        // Both signatures sign role roots of the deposit as it stands here, so a later change to
        // its fields would leave them stale.
        deposit.funding_signature = EnvelopeVerifier::sign(deposit.funding_pubkey, deposit.role_root(fd::ROLE_FUNDING));
        deposit.possession_signature =
            EnvelopeVerifier::sign(deposit.validator_pubkey, deposit.role_root(fd::ROLE_POSSESSION));
        // The same gas the first test expects apply to report.
        const std::uint64_t gas = 16 * deposit.declared_bytes + 150496;
        // The funding inputs cover stake, change and a charge reckoned at base rate 100 and tip
        // rate 3.
        const u128 need = deposit.stake + deposit.change_value_sat + fee(100, gas) + fee(3, gas);
        const H32 lock = sha3(Buf(deposit.funding_pubkey.begin(), deposit.funding_pubkey.end()));
        u128 left = need;
        for (std::size_t i = 0; i < deposit.funding_inputs.size(); ++i) {
            // Every input but the last gets need / 3 and the last takes what is left, so the parts
            // sum to need exactly; with need 100 and three inputs they are 33, 33 and 34.
            const u128 part = i + 1 == deposit.funding_inputs.size() ? left : need / 3;
            left -= part;
            const auto& o = deposit.funding_inputs[i];
            // Each UTXO is locked to the SHA3 of the funding key, at the txid and vout the deposit
            // names.
            state.utxos.insert(pc::state_root::EutxoEntry{o.txid, pelun::Hash32(lock), std::uint64_t(part), o.vout});
        }
    }
    pelun::Result<tr::TxEffect, tr::TxReject> apply(const tr::PosTransaction& tx) {
        // Every apply in these tests uses base fee 40.
        return tr::apply_transaction(state, tx, total_stake, verifier, 40);
    }
};

}  // namespace

TEST(ConsensusApply, FundedDepositThroughApply) {
    World w;
    // Supply is read before apply so the charge can be checked against it afterwards.
    const u128 before = *tr::accounted_supply_sat(w.state);
    auto r = w.apply(tr::PosTransaction{w.deposit});
    ASSERT_TRUE(r) << int(r.error().code);
    const std::uint64_t gas = 16 * w.deposit.declared_bytes + 150496;
    EXPECT_EQ(*r, (tr::TxEffect{fee(40, gas), fee(3, gas), gas, w.deposit.declared_bytes}));
    ASSERT_EQ(w.state.validators->size(), 1u);
    EXPECT_EQ(w.state.validators->begin()->second.own_stake_sat, w.deposit.stake);
    EXPECT_EQ(w.state.funded_validators.size(), 1u);
    // Stake and change stay accounted; only the charge leaves.
    EXPECT_EQ(*tr::accounted_supply_sat(w.state) + r->base + r->tip, before);
}

TEST(ConsensusApply, RefusalKindsLeaveTheStateAlone) {
    struct Case {
        const char* name;
        std::function<tr::PosTransaction(World&)> make;
        tr::TxReject expected;
    };
    const Case cases[] = {
        {"funded deposit for another network",
         [](World& w) {
             w.state.network_domain = pelun::Hash32(h32(0xA1));
             return tr::PosTransaction{w.deposit};
         },
         {TxRejectKind::FundedDeposit, static_cast<std::uint8_t>(fd::FundedDepositReject::Network)}},
        {"funded deposit before its flag day",
         [](World& w) {
             w.state.epoch = 2883;
             return tr::PosTransaction{w.deposit};
         },
         {TxRejectKind::FundedDeposit, static_cast<std::uint8_t>(fd::FundedDepositReject::NotActive)}},
        {"transfer without inputs", [](World&) { return tr::PosTransaction{tr::Transfer{}}; }, {TxRejectKind::Spend, 0}},
        {"transfer v2 before its flag day",
         [](World& w) {
             w.state.epoch = 799;
             return tr::PosTransaction{tr::TransferV2{}};
         },
         {TxRejectKind::Spend, 11}},
        {"slashing evidence", [](World&) { return tr::PosTransaction{tr::SlashingEvidence{}}; },
         {TxRejectKind::SlashingEvidence, 0}},
        {"legacy deposit after genesis", [](World&) { return tr::PosTransaction{tr::Deposit{}}; },
         {TxRejectKind::NotActive, 0}},
        {"withdrawal of nobody", [](World&) { return tr::PosTransaction{tr::Withdraw{3}}; },
         {TxRejectKind::Lifecycle, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const tr::PosTransaction tx = c.make(w);
        // The root is taken after make has changed the state, so only the apply call itself is
        // measured.
        const pelun::Hash32 root = w.state.compute_root();
        auto r = w.apply(tx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
        // A refused transaction must leave the committed root unchanged.
        EXPECT_EQ(w.state.compute_root(), root);
    }
}
