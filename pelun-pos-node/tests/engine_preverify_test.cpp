// Signature pre-verification on worker threads gives the single-threaded pipeline's answers: the
// same TransitionError for a block with one bad signature at a random attestation or transaction,
// the same state for a valid block. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <random>

#include "engine_chain_builder.hpp"
#include "pelun-pos-node/src/engine/advance.hpp"
#include "pelun-pos-node/src/engine/books.hpp"
#include "pelun-pos-node/src/engine/preverify.hpp"

namespace engine_test {
namespace {

// A chain to slot 31, then a block at slot 63 carrying every vote of epoch 1 (the first one
// repeated, as peers may) and three payments.
struct Heavy {
    ChainBuilder b;
    std::vector<BlockEnvelope> c;
    BlockEnvelope block;
    Heavy() {
        c = b.chain(b.genesis_id, 1, 31);
        const Hash32 parent = ChainBuilder::id_of(c.back());
        BlockOptions o;
        for (std::size_t w = 0; w < 3; ++w) o.txs.push_back(b.pay(w, 1, 1'000'000 + w, parent, 63));
        o.repeat_first_vote = 3;
        block = b.build(parent, 63, o);
    }
    static Heavy& get() {
        static Heavy h;
        return h;
    }
};

// The same block with signature `which` (attestations first, then transaction inputs) spoiled,
// its commitments and proposer signature made good again.
BlockEnvelope spoiled(const BlockEnvelope& good, std::size_t which) {
    BlockEnvelope b = good;
    const std::size_t atts = b.body.attestations.size();
    if (which < atts) {
        b.body.attestations[which].signature[100] ^= 1;
        b.header.attestation_root = pelun_pos_committee::derive::attestation_root(b.body.attestations);
    } else {
        auto tx = tr::PosTransaction::from_canonical_bytes(b.body.transactions[which - atts]).value();
        std::get<tr::Transfer>(tx.v).inputs[0].signature[100] ^= 1;
        b.body.transactions[which - atts] = tx.canonical_bytes();
        b.header.body_root = pelun_pos_committee::derive::body_root(b.body.transactions);
    }
    ChainBuilder::resign(b);
    return b;
}

TEST(EnginePreverify, WorkersGiveTheSingleThreadedVerdicts) {
    Heavy& x = Heavy::get();
    const BlockEnvelope& good = x.block;
    ASSERT_GE(good.body.attestations.size(), 4u);
    const std::size_t items = good.body.attestations.size() + good.body.transactions.size();
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    EngineHarness h(false, std::nullopt, x.b.manifest);
    auto& e = *h.engine;
    const auto parent = x.b.state_of(ChainBuilder::id_of(x.c.back()));
    const tr::Transition<pelun_pos::keys::HybridVerifier> single{pelun_pos::keys::HybridVerifier{}};
    auto txs_of = [](const BlockEnvelope& b) { return eng::body_transactions(b.body.transactions).value(); };
    auto apply = [&](const BlockEnvelope& b, std::size_t workers) {
        eng::books(e).worker_count = workers;
        return eng::apply_with_pipeline(e, *parent, b, txs_of(b));
    };

    // A valid block: the same state either way.
    const auto want = single.apply_block(*parent, {good.signature, good.header}, good.body.attestations, txs_of(good));
    ASSERT_TRUE(want) << want.error().debug();
    for (std::size_t workers : {0u, 1u, 4u}) {
        auto got = apply(good, workers);
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(got->compute_root(), want->compute_root());
    }
    // One spoiled signature, at a random place, three times; and the last item always.
    std::vector<std::size_t> places{items - 1};
    for (int i = 0; i < 3; ++i) places.push_back(static_cast<std::size_t>(rng() % items));
    for (std::size_t which : places) {
        SCOPED_TRACE("spoiled item " + std::to_string(which));
        const BlockEnvelope bad = spoiled(good, which);
        const auto ref = single.apply_block(*parent, {bad.signature, bad.header}, bad.body.attestations, txs_of(bad));
        ASSERT_FALSE(ref);
        for (std::size_t workers : {0u, 4u}) {
            auto got = apply(bad, workers);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), ref.error()) << got.error().debug() << " vs " << ref.error().debug();
        }
    }
}

TEST(EnginePreverify, TheWorkersAnswerEveryCheckInOrder) {
    const Keys& k = Keys::get();
    std::vector<Hash32> messages;
    std::vector<Bytes> sigs;
    for (std::uint8_t i = 0; i < 12; ++i) {
        messages.push_back(h32(i));
        sigs.push_back(k.sign(i % 4, h32(i)));
    }
    std::vector<eng::SigCheck> checks;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Every third check is signed by another key.
        const std::size_t key = i % 3 == 2 ? (i + 1) % 4 : i % 4;
        checks.push_back({k.validator(key), messages[i], sigs[i]});
    }
    eng::SignatureWorkers workers(3);
    for (int round = 0; round < 3; ++round) {
        const auto verdicts = workers.run(checks);
        ASSERT_EQ(verdicts.size(), checks.size());
        for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(verdicts[i] != 0, i % 3 != 2) << i;
    }
    const eng::PassedChecks passed = eng::preverify(&workers, checks);
    EXPECT_EQ(passed.size(), 8u);
    EXPECT_TRUE(passed.contains(checks[0].key, checks[0].message, checks[0].signature));
    EXPECT_FALSE(passed.contains(checks[2].key, checks[2].message, checks[2].signature));
    EXPECT_FALSE(passed.contains(checks[1].key, checks[0].message, checks[0].signature));
}

}  // namespace
}  // namespace engine_test
