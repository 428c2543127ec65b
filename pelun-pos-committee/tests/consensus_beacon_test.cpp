// The RANDAO beacon: hash chains checked step by step against OpenSSL's SHAKE256, the reveal check
// over a whole chain, and the mix and re-commit digests laid out by hand.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <stdexcept>

#include "pelun-pos-committee/src/beacon.hpp"
#include "pelun-pos-committee/tests/consensus_oracle.hpp"

namespace bc = pelun_pos_committee::beacon;
using consensus_oracle::Pre;
using pelun::Hash32;

namespace {

// Independent reference for one chain step: SHAKE256 over 32 bytes, squeezed to exactly 32 bytes
// with EVP_DigestFinalXOF. Any OpenSSL failure throws instead of returning the zeroed output.
Hash32 shake256_32(const Hash32& in) {
    Hash32 out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    if (!ctx || !md || EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, in.data(), in.size()) != 1 ||
        EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1) {
        throw std::runtime_error("OpenSSL SHAKE256 failed");
    }
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
    return out;
}

Hash32 filled(std::uint8_t b) {
    Hash32 h;
    h.fill(b);
    return h;
}

// Bytes start, start+1 and so on, wrapping at 256; counting(7) is 7 through 38.
Hash32 counting(std::uint8_t start) {
    Hash32 h;
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(start + i);
    return h;
}

}  // namespace

TEST(RandaoChainTest, EveryRevealStepsBackToTheCommitment) {
    for (const Hash32& seed : {filled(0), counting(7)}) {
        const auto chain = bc::RandaoChain::generate(seed);
        // 8193 values: the seed at index 0, then 8192 SHAKE256 steps, the last of which is the
        // commitment.
        ASSERT_EQ(chain.values().size(), 8193u);
        EXPECT_EQ(chain.counter, 0u);
        EXPECT_EQ(chain.values()[0], seed);
        // The chain itself, one OpenSSL step at a time.
        Hash32 v = seed;
        // Recomputes each value with OpenSSL rather than chain_step, so the chain is checked
        // against an outside implementation.
        for (std::size_t i = 1; i < 8193; ++i) {
            v = shake256_32(v);
            ASSERT_EQ(chain.values()[i], v) << "value " << i;
        }
        EXPECT_EQ(chain.commitment(), v);
        // Reveal 0 steps to the commitment, reveal k to reveal k - 1; the last reveal is the seed.
        ASSERT_TRUE(chain.reveal(0).has_value());
        EXPECT_EQ(bc::chain_step(*chain.reveal(0)), chain.commitment());
        // Reveals run from the commitment back toward the seed, with reveal k sitting k + 1 steps
        // below the commitment. That gives 8192 reveals, numbered 0 through 8191.
        for (std::uint64_t k = 1; k < 8192; ++k) {
            ASSERT_TRUE(chain.reveal(k).has_value());
            ASSERT_EQ(shake256_32(*chain.reveal(k)), *chain.reveal(k - 1)) << "reveal " << k;
        }
        EXPECT_EQ(*chain.reveal(8191), seed);
        EXPECT_FALSE(chain.reveal(8192).has_value());
        // The largest possible index is refused just as 8192 is, rather than landing inside the
        // chain.
        EXPECT_FALSE(chain.reveal(~std::uint64_t{0}).has_value());
    }
}

TEST(RandaoChainTest, ChainStepIsPlainShake256) {
    for (const Hash32& v : {filled(0), filled(0xff), counting(0x40)}) EXPECT_EQ(bc::chain_step(v), shake256_32(v));
}

TEST(RandaoChainTest, MovingHandsOverTheValues) {
    auto a = bc::RandaoChain::generate(counting(3));
    const Hash32 commitment = a.commitment();
    // A non-zero counter shows that the counter moves along with the values.
    a.counter = 5;
    bc::RandaoChain b = std::move(a);
    EXPECT_EQ(b.commitment(), commitment);
    EXPECT_EQ(b.counter, 5u);
    EXPECT_TRUE(a.values().empty());  // NOLINT(bugprone-use-after-move): the moved-from chain holds nothing
    auto c = bc::RandaoChain::generate(filled(1));
    // Move assignment onto a live chain must replace its values with b's, so c then carries b's
    // commitment.
    c = std::move(b);
    EXPECT_EQ(c.commitment(), commitment);
}

TEST(ProcessRevealTest, AWholeChainIsAcceptedInOrderThenSpent) {
    const auto chain = bc::RandaoChain::generate(counting(11));
    Hash32 commitment = chain.commitment();
    Hash32 mix = filled(0x5a);
    std::uint32_t used = 0;
    // Feeds all 8192 reveals in order. Each accepted reveal becomes the next commitment, raises
    // reveals_used by one and is folded into the mix.
    for (std::uint64_t k = 0; k < 8192; ++k) {
        const Hash32 reveal = *chain.reveal(k);
        auto r = bc::process_reveal(commitment, used, mix, reveal);
        ASSERT_TRUE(r.ok()) << "reveal " << k;
        // The mix is SHA3 of the RANDAO tag padded to 16 bytes, then the previous mix, then the
        // reveal.
        const Hash32 expected_mix = consensus_oracle::sha3(Pre{}.padded("PLUN4:RANDAO", 16).raw(mix).raw(reveal).b);
        ASSERT_EQ(r->commitment, reveal);
        ASSERT_EQ(r->reveals_used, used + 1);
        ASSERT_EQ(r->mix, expected_mix);
        commitment = r->commitment;
        used = r->reveals_used;
        mix = r->mix;
    }
    EXPECT_EQ(used, 8192u);
    // Spent: even a value that would step to the commitment is refused as spent.
    const Hash32 preimage = filled(0x77);
    // A count of 8192 means every reveal is used up. This reveal does step to the commitment, so
    // the Spent reason shows the count is checked before the hash. A count of 0xffffffff is
    // refused the same way.
    auto spent = bc::process_reveal(bc::chain_step(preimage), 8192, mix, preimage);
    ASSERT_FALSE(spent.ok());
    EXPECT_EQ(spent.error(), bc::RevealRefusal::Spent);
    auto far = bc::process_reveal(bc::chain_step(preimage), 0xffffffffu, mix, preimage);
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error(), bc::RevealRefusal::Spent);
}

TEST(ProcessRevealTest, WrongRevealsAreRefused) {
    const auto chain = bc::RandaoChain::generate(counting(21));
    const Hash32 mix = filled(1);
    struct Case {
        const char* what;
        Hash32 reveal;
    };
    Hash32 flipped = *chain.reveal(0);
    flipped[31] ^= 1;
    // None of these steps once to the commitment: the commitment itself, reveal 1 two steps below
    // it, the seed, a one-bit change and all zeros.
    const Case cases[] = {
        {"the commitment itself", chain.commitment()},
        {"a reveal from further down the chain", *chain.reveal(1)},
        {"the seed", *chain.reveal(8191)},
        {"one bit off", flipped},
        {"zeros", filled(0)},
    };
    for (const Case& c : cases) {
        auto r = bc::process_reveal(chain.commitment(), 0, mix, c.reveal);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), bc::RevealRefusal::NotMatching) << c.what;
    }
    // The same reveal twice: after the first, the commitment is the reveal itself.
    auto first = bc::process_reveal(chain.commitment(), 0, mix, *chain.reveal(0));
    ASSERT_TRUE(first.ok());
    // A count of 1 is below the limit, so the refusal is NotMatching: the reveal would have to
    // step to itself.
    auto again = bc::process_reveal(first->commitment, first->reveals_used, first->mix, *chain.reveal(0));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), bc::RevealRefusal::NotMatching);
}

TEST(RecommitSigningRootTest, CoversValidatorEpochAndCommitment) {
    const Hash32 c = counting(0x90);
    // Expected root: SHA3 of the padded RANDAO tag, the validator as u32, the epoch as u64, then
    // the commitment.
    const auto expected = [](std::uint32_t v, std::uint64_t e, const Hash32& commitment) {
        return consensus_oracle::sha3(Pre{}.padded("PLUN4:RANDAO", 16).u32(v).u64(e).raw(commitment).b);
    };
    EXPECT_EQ(bc::recommit_signing_root(1, 2, c), expected(1, 2, c));
    // Values near the top of each width, with eight distinct bytes in the epoch, check that both
    // fields are written at full width in the oracle's byte order.
    EXPECT_EQ(bc::recommit_signing_root(0xfffffffe, 0x0102030405060708, c), expected(0xfffffffe, 0x0102030405060708, c));
    // Each input moves the digest; (1, 2) and (2, 1) differ.
    const Hash32 base = bc::recommit_signing_root(1, 2, c);
    // Swapping validator and epoch must change the digest, so the two fields are not
    // interchangeable.
    EXPECT_NE(base, bc::recommit_signing_root(2, 1, c));
    EXPECT_NE(base, bc::recommit_signing_root(1, 3, c));
    Hash32 c2 = c;
    c2[0] ^= 0x80;
    EXPECT_NE(base, bc::recommit_signing_root(1, 2, c2));
}

TEST(MixInTest, HashesTagMixAndReveal) {
    const Hash32 m = counting(1), r = counting(100);
    EXPECT_EQ(bc::mix_in(m, r), consensus_oracle::sha3(Pre{}.padded("PLUN4:RANDAO", 16).raw(m).raw(r).b));
    // The order of mix and reveal matters: swapping them gives a different digest.
    EXPECT_NE(bc::mix_in(m, r), bc::mix_in(r, m));
}
