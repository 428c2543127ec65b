// validator-deposit sign's role signature: a deposit takes signatures of at most 4,593 bytes, while a
// hybrid signature may reach 4,775 (its Falcon-1024 half is randomized and of variable length). Under
// a seeded random source whose first signature runs past the limit, the role signature is a later,
// shorter one that verifies.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "korvane-internals/testing/seeded_rng_testing.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/cli/validator_deposit.hpp"

namespace {

namespace vd = pelun_pos::validator_deposit;
using korvane_internals::testing::ScopedSeededRng;
using pelun::Bytes;
using pelun::ByteView;

constexpr std::size_t kDepositLimit = 4593;  // the deposit's shape rule

std::array<std::uint8_t, 32> seed_of(std::uint32_t n) {
    std::array<std::uint8_t, 32> s{};
    for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return s;
}

TEST(DepositRoleSignature, ASignaturePastTheDepositLimitIsMadeAgain) {
    pelun::Hash32 root{};
    root.fill(0x5A);
    // The first seed under which a fresh key's first signature of the root is too long.
    std::optional<std::uint32_t> found;
    Bytes too_long;
    for (std::uint32_t n = 0; n < 2000 && !found; ++n) {
        const auto seed = seed_of(n);
        ScopedSeededRng rng(seed.data());
        auto [pub, sec] = pelun_crypto::crypto::generate_keypair();
        Bytes first = pelun_crypto::crypto::sign(ByteView(sec.data(), sec.size()), root).value();
        if (first.size() > kDepositLimit) {
            found = n;
            too_long = std::move(first);
        }
    }
    ASSERT_TRUE(found) << "no signature past the limit under 2,000 seeds";

    // The same key and the same random stream, through the tool's signing step.
    const auto seed = seed_of(*found);
    ScopedSeededRng rng(seed.data());
    auto [pub, sec] = pelun_crypto::crypto::generate_keypair();
    pelun_pos::keys::Keystore k;
    k.pubkey = pub;
    k.secret_key = std::move(sec);
    auto sig = vd::role_signature(k, root);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_LE(sig->size(), kDepositLimit);
    EXPECT_NE(*sig, too_long);
    EXPECT_TRUE(pelun_crypto::crypto::verify(pub, root, *sig));
}

}  // namespace
