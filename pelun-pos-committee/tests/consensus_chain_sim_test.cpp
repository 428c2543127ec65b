// The chain simulator: a proposer builds every slot's block and a separate transition applies it,
// over several epochs; justification, finality, issuance and supply are checked against values
// worked out here.
#include <gtest/gtest.h>

#include <vector>

#include "consensus_chain_kit.hpp"
#include "pelun-pos-committee/src/transition/supply.hpp"

using namespace chain_kit;

namespace {

constexpr u128 kYear0SlotReward = 413'496'434'379;

// What the close of the parent's epoch mints: every validator active in that epoch weighs its
// own stake; those that attested receive ⌊issuance × w ÷ Σ w⌋.
u128 expected_rewards(const tr::CommittedState& parent) {
    const u128 issuance = 32 * kYear0SlotReward;
    u128 total = 0;
    for (const auto& [v, r] : *parent.validators) {
        if (r.activation_epoch <= parent.epoch && parent.epoch < r.exit_epoch) total += r.own_stake_sat;
    }
    u128 minted = 0;
    for (const auto& [v, r] : *parent.validators) {
        if (!(r.activation_epoch <= parent.epoch && parent.epoch < r.exit_epoch)) continue;
        auto f = parent.attested.find(v);
        if (f != parent.attested.end() && f->second) minted += issuance * r.own_stake_sat / total;
    }
    return minted;
}

// The burned half of the block's base charges, worked out from the transfers' own fields.
u128 expected_burn(const Block& b, u128 base_fee) {
    u128 base = 0;
    for (const auto& tx : b.txs) {
        if (const auto* t = std::get_if<tr::Transfer>(&tx.v)) {
            const std::uint64_t gas = 72'748 * t->inputs.size() + 16 * t->declared_bytes + 5'000;
            base += (base_fee * gas + 999) / 1000;
        }
    }
    return base / 2;
}

struct RunResult {
    std::vector<Hash32> roots;
    std::size_t blocks = 0;
};

RunResult run_chain(std::uint64_t epochs) {
    Chain chain;
    const tr::Transition<SimVerifier> node{SimVerifier{}};
    RunResult out;
    std::uint64_t epoch_seen = 0;
    for (std::uint64_t slot = 1; slot < epochs * 32; ++slot) {
        std::vector<tr::PosTransaction> extra;
        if (slot == 70) extra.push_back(tr::PosTransaction{tr::Exit{60}});
        auto block = chain.propose(slot, std::move(extra));
        if (!block) continue;
        const tr::CommittedState& parent = chain.state;
        const std::uint64_t e = slot / 32;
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
            if (parent.epoch >= 1) EXPECT_GT(minted, 0u) << "epoch " << parent.epoch;
        } else {
            EXPECT_TRUE(n.issued_supply == parent.issued_supply);
        }
        // Accounted supply: previous + minted − burned.
        const u128 before = *tr::accounted_supply_sat(parent);
        const u128 after = *tr::accounted_supply_sat(n);
        EXPECT_TRUE(after == before + minted - expected_burn(*block, base_fee)) << "slot " << slot;

        // Justification and finality after each close: epoch E − 1 justified, E − 2 final.
        if (e > epoch_seen) {
            epoch_seen = e;
            if (e >= 2) {
                EXPECT_EQ(n.finality.justified.epoch, e - 1) << "epoch " << e;
                EXPECT_EQ(n.finality.justified.root, chain.target_roots.at(e - 1));
            }
            if (e >= 3) {
                EXPECT_EQ(n.finality.finalized.epoch, e - 2) << "epoch " << e;
                EXPECT_EQ(n.finality.finalized.root, chain.target_roots.at(e - 2));
            }
        }
        out.roots.push_back(block->header.header.state_root);  // what the pipeline compared
        ++out.blocks;
        chain.advance(*block, std::move(next).value());
    }
    EXPECT_EQ(chain.state.validators->at(60).exit_epoch, 2u + 32);
    EXPECT_LE(chain.state.finality.finalized.epoch + 2, epochs);
    return out;
}

}  // namespace

TEST(ChainSimTest, SixEpochsOfBlocksJustifyFinalizeAndConserveSupply) {
    const RunResult first = run_chain(6);
    EXPECT_GT(first.blocks, 120u);
    const RunResult second = run_chain(6);
    EXPECT_EQ(first.roots, second.roots);
}
