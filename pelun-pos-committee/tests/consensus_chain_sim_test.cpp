// The chain simulator: a proposer builds every slot's block and a separate transition applies it,
// over several epochs. Justification, finality, inactivity deductions, issuance and supply are
// checked against a model worked out here from the rules, not read from the code under test.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "consensus_chain_kit.hpp"
#include "consensus_deposit_signing.hpp"
#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/src/slashing.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"

using namespace chain_kit;

namespace {

constexpr u128 kYear0SlotReward = 413'496'434'379;

bool active(const itf::ValidatorRecord& r, std::uint64_t e) { return r.activation_epoch <= e && e < r.exit_epoch; }
bool attested(const tr::CommittedState& s, std::uint32_t v) {
    auto f = s.attested.find(v);
    return f != s.attested.end() && f->second;
}

// What the close of the parent's epoch mints: every validator active in that epoch weighs its
// own stake; those that attested receive ⌊issuance × w ÷ Σ w⌋.
u128 expected_rewards(const tr::CommittedState& parent) {
    const u128 issuance = 32 * kYear0SlotReward;
    u128 total = 0;
    for (const auto& [v, r] : *parent.validators) total += active(r, parent.epoch) ? r.own_stake_sat : 0;
    u128 minted = 0;
    for (const auto& [v, r] : *parent.validators) {
        if (active(r, parent.epoch) && attested(parent, v)) minted += issuance * r.own_stake_sat / total;
    }
    return minted;
}

// The burned half of the block's base charges, from the transactions' own fields.
u128 expected_burn(const Block& b, u128 base_fee) {
    u128 base = 0;
    const auto at = [&](std::uint64_t gas) { return (base_fee * gas + 999) / 1000; };
    for (const auto& tx : b.txs) {
        if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) {
            base += at(72'748 * t->inputs.size() + 16 * t->declared_bytes + 5'000);
        } else if (const auto* t2 = std::get_if<tr::TransferV2>(&tx.v)) {
            base += at(72'748 * t2->witnesses.size() + 16 * t2->declared_bytes + 5'000);
        } else if (const auto* d = std::get_if<tr::FundedDeposit>(&tx.v)) {
            base += at(16 * d->declared_bytes + 150'496);
        }
    }
    return base / 2;
}

// What slashing evidence takes out of the supply: 5% of the offender's stake, less the
// reporter's share (⌊stake × 500 ÷ 320,000⌋), which stays as a fee credit.
u128 expected_slash_loss(const Block& b, const tr::CommittedState& parent) {
    u128 loss = 0;
    for (const auto& tx : b.txs) {
        const auto* ev = std::get_if<tr::SlashingEvidence>(&tx.v);
        if (!ev) continue;
        const auto& pair = std::get<pelun_pos_committee::slashing::SlashingEvidence>(ev->pair.v);
        const u128 stake = parent.validators->at(pair.first.data.validator_index).own_stake_sat;
        const u128 penalty = stake * 500 / 10'000;
        loss += penalty - std::min(stake * 500 / 320'000, penalty);
    }
    return loss;
}

// The finality record as the rules should leave it, advanced one close at a time.
struct FinalityModel {
    std::pair<Hash32, std::uint64_t> justified, finalized;
    std::map<std::uint32_t, std::uint64_t> deductions;

    // The close of epoch c, whose votes are those of the validators attested in `parent` (every
    // vote the simulator makes names the justified checkpoint and the epoch's target).
    void close(const tr::CommittedState& parent, const Hash32& target) {
        const std::uint64_t c = parent.epoch;
        std::map<std::uint32_t, std::uint64_t> weight;
        u128 full = 0, reduced = 0, voted = 0;
        for (const auto& [v, r] : *parent.validators) {
            if (!active(r, c)) continue;
            const std::uint64_t w = static_cast<std::uint64_t>(std::min<u128>(r.own_stake_sat, ~0ull));
            const std::uint64_t d = deductions.contains(v) ? deductions.at(v) : 0;
            weight[v] = w > d ? w - d : 0;
            full += w;
            reduced += weight[v];
            if (attested(parent, v)) voted += weight[v];
        }
        const u128 total = c >= 2880 ? std::max(reduced, full / 2) : reduced;
        const auto source = justified;
        if (total > 0 && 3 * voted >= 2 * total) {
            if (c > justified.second) justified = {target, c};
            if (source.second + 1 == c && source.second > finalized.second) finalized = source;
        }
        const std::uint64_t gap = c > finalized.second ? c - finalized.second : 0;
        for (const auto& [v, w] : weight) {
            if (gap > 4 && !attested(parent, v) && w > 0) {
                const u128 m = gap - 4;
                deductions[v] += std::min<u128>(w, std::max<u128>(1, u128(w) * m / 64));
            } else if (c >= 2880 && deductions.contains(v)) {
                auto& d = deductions[v];
                d -= std::max<std::uint64_t>(1, d / 16);
            }
        }
        std::erase_if(deductions, [](const auto& kv) { return kv.second == 0; });
    }
};

struct Scenario {
    std::uint64_t start_epoch = 0;
    std::uint64_t epochs = 6;
    bool v2 = false;
    std::set<std::uint64_t> heavy_silent_epochs;     // epochs in which the real-key validators do not vote
    std::map<std::uint64_t, Chain::Extra> extras;    // by the index of the block that carries them
    std::function<void(Chain&)> prepare;             // changes to the start state
};

struct RunResult {
    std::vector<Hash32> roots;
    std::size_t blocks = 0;
    std::uint64_t most_deducted = 0;
    tr::CommittedState last;
};

RunResult run_chain(const Scenario& sc) {
    Chain chain(sc.start_epoch);
    chain.alternate_v2 = sc.v2;
    if (sc.prepare) sc.prepare(chain);
    const tr::Transition<SimVerifier> node{SimVerifier{}};
    RunResult out;
    FinalityModel model;
    model.justified = {chain.state.finality.justified.root, chain.state.finality.justified.epoch};
    model.finalized = {chain.state.finality.finalized.root, chain.state.finality.finalized.epoch};
    const std::uint64_t first = sc.start_epoch * 32 + 1;
    for (std::uint64_t slot = first; slot < (sc.start_epoch + sc.epochs) * 32; ++slot) {
        const std::uint64_t e = slot / 32;
        chain.silent.clear();
        if (sc.heavy_silent_epochs.contains(e)) {
            for (std::uint32_t v = 0; v < kRealKeys; ++v) chain.silent.insert(v);
        }
        auto x = sc.extras.find(out.blocks);
        auto block = chain.propose(slot, x == sc.extras.end() ? Chain::Extra{} : x->second);
        if (!block) continue;
        const tr::CommittedState& parent = chain.state;
        const u128 base_fee = pelun_pos_committee::fee_market::next_base_fee_at(parent, e);
        auto next = node.apply_block(parent, block->header, block->atts, block->txs);
        if (!next) {
            ADD_FAILURE() << "slot " << slot << " refused: kind " << int(next.error().kind) << " index "
                          << next.error().index << " spend " << int(next.error().spend);
            return out;
        }
        const tr::CommittedState& n = next.value();
        EXPECT_EQ(n.head, pelun_pos_committee::header::BlockId::of(block->header.header));

        // Issuance: exactly the attested validators' shares when one epoch was closed.
        u128 minted = 0;
        if (e > parent.epoch) {
            EXPECT_EQ(e, parent.epoch + 1) << "an epoch without a block";
            minted = expected_rewards(parent);
            EXPECT_TRUE(n.issued_supply == parent.issued_supply + minted) << "slot " << slot;
            if (parent.epoch >= 1) { EXPECT_GT(minted, 0u) << "epoch " << parent.epoch; }
            if (parent.epoch >= 1 && !sc.heavy_silent_epochs.contains(parent.epoch)) {
                const auto voters = std::count_if(parent.attested.begin(), parent.attested.end(),
                                                  [](const auto& kv) { return kv.second; });
                EXPECT_GE(voters, 43) << "epoch " << parent.epoch;
            }
            // Justification, finality and deductions as the model has them.
            if (parent.epoch >= 1) model.close(parent, chain.target_roots.at(parent.epoch));
            EXPECT_EQ(n.finality.justified.epoch, model.justified.second) << "closing " << parent.epoch;
            EXPECT_EQ(n.finality.justified.root, model.justified.first);
            EXPECT_EQ(n.finality.finalized.epoch, model.finalized.second) << "closing " << parent.epoch;
            EXPECT_EQ(n.finality.finalized.root, model.finalized.first);
            EXPECT_EQ(n.finality.deductions, model.deductions) << "closing " << parent.epoch;
            for (const auto& [v, d] : n.finality.deductions) out.most_deducted = std::max(out.most_deducted, d);
        } else {
            EXPECT_TRUE(n.issued_supply == parent.issued_supply);
        }
        // Accounted supply: previous + minted − burned − slashed away.
        const u128 before = *tr::accounted_supply_sat(parent);
        const u128 after = *tr::accounted_supply_sat(n);
        EXPECT_TRUE(after == before + minted - expected_burn(*block, base_fee) - expected_slash_loss(*block, parent))
            << "slot " << slot;

        out.roots.push_back(block->header.header.state_root);  // what the pipeline compared
        ++out.blocks;
        chain.advance(*block, std::move(next).value());
    }
    out.last = chain.state;
    return out;
}

}  // namespace

TEST(ChainSimTest, SixEpochsFromGenesisJustifyFinalizeAndConserveSupply) {
    Scenario sc;
    sc.epochs = 6;
    sc.extras[60] = [](const tr::CommittedState&) { return std::vector{tr::PosTransaction{tr::Exit{60}}}; };
    const RunResult first = run_chain(sc);
    EXPECT_GT(first.blocks, 120u);
    // Epoch 4 justified and epoch 3 final by the first block of epoch 5.
    EXPECT_EQ(first.last.finality.justified.epoch, 4u);
    EXPECT_EQ(first.last.finality.finalized.epoch, 3u);
    EXPECT_NE(first.last.validators->at(60).exit_epoch, itf::NO_EPOCH);
    const RunResult second = run_chain(sc);
    EXPECT_EQ(first.roots, second.roots);
}

// Past every flag day: both transfer formats, a funded deposit, an authenticated exit, a
// withdrawal, a RANDAO re-commit, slashing evidence, and four epochs in which the heavy
// validators do not vote, so that finality stalls and inactivity deductions apply and recover.
TEST(ChainSimTest, PastTheFlagDaysEveryVariantAndAStallWithoutFinality) {
    static constexpr std::uint64_t kStart = 2'890;
    static constexpr std::uint32_t kWithdrawn = 61, kRecommit = 55, kExiting = 56, kOffender = 50;
    static const auto funder = pelun_crypto::crypto::generate_keypair();
    static const auto newcomer = pelun_crypto::crypto::generate_keypair();

    Scenario sc;
    sc.start_epoch = kStart;
    sc.epochs = 8;
    sc.v2 = true;
    sc.heavy_silent_epochs = {kStart + 1, kStart + 2, kStart + 3, kStart + 4};
    sc.extras[2] = [](const tr::CommittedState& r) {
        // Funded from a coin of exactly the required value, placed in the state below.
        tr::FundedDeposit d;
        d.network_domain = *r.network_domain;
        d.expiry_epoch = r.epoch + 10;
        d.funding_pubkey = funder.first;
        d.funding_inputs = {{h32(0xF0), 0}};
        d.validator_pubkey = newcomer.first;
        d.stake = 2'500'000'000'000;
        d.randao_commitment = h32(0x21);
        d.withdrawal_credentials = h32(0x41);
        d.commission_bps = 500;
        d.change_value_sat = 5'000;
        d.change_script_hash = h32(0x61);
        d.max_base_fee_rate = 100;
        d.tip_rate = 3;
        d.declared_bytes = d.reserved_tx_bytes();
        const auto sign = [](const std::pair<Bytes, pelun::SecretBytes>& k, const Hash32& m) {
            return deposit_signing::sign_role(ByteView(k.second.data(), k.second.size()), m);
        };
        d.funding_signature = sign(funder, d.role_root(tr::funded::ROLE_FUNDING));
        d.possession_signature = sign(newcomer, d.role_root(tr::funded::ROLE_POSSESSION));
        return std::vector{tr::PosTransaction{d}};
    };
    sc.extras[4] = [](const tr::CommittedState& r) {
        tr::ExitV2 x;
        x.exit.pubkey_hash = lock_of(fake_key(kExiting));
        x.exit.epoch = r.epoch;
        x.signature = SimVerifier::fake_sign(fake_key(kExiting), x.exit.signing_root());
        return std::vector{tr::PosTransaction{x}};
    };
    sc.extras[6] = [](const tr::CommittedState&) { return std::vector{tr::PosTransaction{tr::Withdraw{kWithdrawn}}}; };
    sc.extras[8] = [](const tr::CommittedState& r) {
        tr::RandaoRecommit c;
        c.validator = kRecommit;
        c.commitment = h32(0x99);
        c.epoch = r.epoch;
        c.signature = SimVerifier::fake_sign(fake_key(kRecommit),
                                             pelun_pos_committee::beacon::recommit_signing_root(kRecommit, r.epoch,
                                                                                                c.commitment));
        return std::vector{tr::PosTransaction{c}};
    };
    sc.extras[10] = [](const tr::CommittedState& r) {
        std::vector<at::Attestation> two(2);
        for (std::uint8_t i = 0; i < 2; ++i) {
            two[i].data = {r.epoch * 32 + 3, h32(0xE0 + i), r.epoch - 1, h32(1), r.epoch, h32(2), kOffender};
            two[i].signature = SimVerifier::fake_sign(fake_key(kOffender), two[i].data.signing_root());
        }
        pelun_pos_committee::slashing::SlashingEvidence ev{two[0], two[1]};
        return std::vector{tr::PosTransaction{tr::SlashingEvidence{tr::EvidencePair{ev}}}};
    };

    // The start state holds the funding coin, a validator ready to withdraw and one whose RANDAO
    // chain is spent.
    sc.prepare = [](Chain& c) {
        tr::CommittedState& s = c.state;
        auto& w = s.validators.mut().at(kWithdrawn);
        w.exit_epoch = kStart - 100;
        w.withdrawable_epoch = kStart - 10;
        s.randao_reveals_used[kRecommit] = pelun_pos_committee::beacon::CHAIN_REVEALS;
        tr::FundedDeposit probe;  // the value the deposit above needs: stake + change + fees at its cap
        probe.stake = 2'500'000'000'000;
        probe.change_value_sat = 5'000;
        probe.max_base_fee_rate = 100;
        probe.tip_rate = 3;
        probe.funding_pubkey = funder.first;
        probe.funding_inputs = {{h32(0xF0), 0}};
        probe.validator_pubkey = newcomer.first;
        probe.declared_bytes = probe.reserved_tx_bytes();
        const std::uint64_t gas = 16 * probe.declared_bytes + 150'496;
        const u128 need = probe.stake + probe.change_value_sat + (u128(100) * gas + 999) / 1000 +
                          (u128(3) * gas + 999) / 1000;
        s.utxos.insert(tr::EutxoEntry{h32(0xF0), lock_of(funder.first), static_cast<std::uint64_t>(need), 0});
    };

    const RunResult run = run_chain(sc);
    EXPECT_GT(run.blocks, 160u);
    const tr::CommittedState& s = run.last;
    // Every variant took effect.
    EXPECT_EQ(s.validators->size(), kValidators + 1);  // the funded validator, queued
    EXPECT_TRUE(s.funded_validators.contains(kValidators));
    EXPECT_EQ(s.validators->at(kValidators).activation_epoch, itf::NO_EPOCH);
    EXPECT_EQ(s.validators->at(kExiting).exit_epoch, kStart + 32);
    EXPECT_TRUE(s.validators->at(kWithdrawn).own_stake_sat == 0);
    EXPECT_EQ(s.validators->at(kRecommit).randao_commitment, h32(0x99));
    EXPECT_TRUE(s.validators->at(kOffender).slashed);
    // The stall: deductions grew, and finality came back after it.
    EXPECT_GT(run.most_deducted, 0u);
    EXPECT_EQ(s.finality.justified.epoch, kStart + 6);
    EXPECT_EQ(s.finality.finalized.epoch, kStart + 5);
}
