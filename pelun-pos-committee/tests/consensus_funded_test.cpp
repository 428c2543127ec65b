// The funded deposit on its own: intent bytes and digests from hand preimages, the shape rules
// and their decoder refusals, the charge, the required funding and the two authorizations.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "consensus_funded_sample.hpp"
#include "consensus_oracle.hpp"
#include "pelun-pos-committee/src/transition/tx.hpp"

namespace pc = pelun_pos_committee;
namespace tr = pc::transition;
namespace fd = tr::funded;
using namespace consensus_oracle;
using fd::FundedDeposit;
using fd::FundedDepositReject;
using tr::PosTransaction;
using tr::TxDecodeError;
using u128 = pelun::u128;

namespace {

constexpr u128 U128_MAX = std::numeric_limits<u128>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Rebuilds the intent from the field table, independently of intent_bytes(), so it can serve as
// the oracle. The field order is part of consensus: moving any field changes intent_root, both
// role roots and the txid. var() writes a 4-byte length and then the bytes; the decoder test
// relies on this when it finds the funding key length at offset 41.
Buf intent_by_hand(const FundedDeposit& d) {
    Pre p;
    p.u8(0x0B).raw(d.network_domain).u64(d.expiry_epoch).var(d.funding_pubkey);
    // The input count is written as a u32 ahead of the inputs. Each input then takes 36 bytes: a
    // 32-byte txid and a 4-byte vout.
    p.u32(static_cast<std::uint32_t>(d.funding_inputs.size()));
    for (const auto& o : d.funding_inputs) p.raw(o.txid).u32(o.vout);
    p.var(d.validator_pubkey).u128(d.stake).raw(d.randao_commitment).raw(d.withdrawal_credentials);
    p.u128(d.commission_bps).u64(d.change_value_sat).raw(d.change_script_hash);
    p.u128(d.max_base_fee_rate).u128(d.tip_rate).u64(d.declared_bytes);
    return p.b;
}

// Puts the deposit into the transaction variant so the generic paths (canonical_bytes, txid,
// spend_signing_root, decoding) can be compared with the deposit's own results.
PosTransaction wrap(const FundedDeposit& d) {
    PosTransaction t;
    t.v = d;
    return t;
}

// Signs by hashing the key and message into a suite-1 enveloped blob; verifies by recomputing.
struct FakeVerifier : pc::attestation::SignatureVerifier {
    // Writes the 4-byte header and then repeats the 32-byte hash until the size reaches 3400.
    // After 106 copies the size is 4 + 3392 = 3396, which is below 3400, so one more copy is added
    // and every signature is 3428 bytes. By the cases below, byte 2 carries the suite and bytes 0
    // and 1 form the envelope.
    static Buf sign(const pelun::Bytes& key, const pelun::Hash32& msg) {
        Buf sig = {0x7E, 0x3A, 0x01, 0x00};
        // The key bytes and the message are hashed together. A signature therefore matches only
        // one key and one role root, which is what the swapped and wrong-role cases depend on.
        const H32 h = Pre{}.raw(Buf(key.begin(), key.end())).raw(msg).hash();
        while (sig.size() < 3400) sig.insert(sig.end(), h.begin(), h.end());
        return sig;
    }
    // Recomputes the expected blob and compares whole buffers. Any changed byte, wrong length or
    // wrong header makes verification fail.
    bool verify_with_key(pelun::ByteView key, const pelun::Hash32& msg, pelun::ByteView sig) const override {
        ++calls;
        const Buf expect = sign(pelun::Bytes(key.begin(), key.end()), msg);
        return Buf(sig.begin(), sig.end()) == expect;
    }
    // This is mutable so the const verify_with_key can count its calls. A good deposit takes
    // exactly two calls, one for each role.
    mutable int calls = 0;
};

// Each signature covers its own role root, made with its own key. The signatures sit outside the
// intent, so adding them leaves every root unchanged.
FundedDeposit signed_deposit(FundedDeposit d) {
    d.funding_signature = FakeVerifier::sign(d.funding_pubkey, d.role_root(fd::ROLE_FUNDING));
    d.possession_signature = FakeVerifier::sign(d.validator_pubkey, d.role_root(fd::ROLE_POSSESSION));
    return d;
}

// Keeps declared_bytes equal to the reserved size after a change to the intent's length.
FundedDeposit redeclared(FundedDeposit d) {
    // reserved_tx_bytes() grows with the intent's length. Any case that resizes a key or changes
    // the input count must recompute declared_bytes, or the declared-size rule would reject it for
    // the wrong reason.
    d.declared_bytes = d.reserved_tx_bytes();
    return d;
}

}  // namespace

TEST(FundedDeposit, IntentAndCanonicalBytesFollowTheFieldTable) {
    const FundedDeposit d = valid_funded_deposit();
    const Buf intent = intent_by_hand(d);
    EXPECT_EQ(d.intent_bytes(), intent);
    // 9194 is 2 × (4 + 4593): room for two length-prefixed signatures at the 4593-byte largest
    // size the shape rules accept.
    EXPECT_EQ(d.reserved_tx_bytes(), intent.size() + 9194);
    // The canonical form is the intent followed by the two length-prefixed signatures, funding
    // first and possession second.
    const Buf canonical = Pre{}.raw(intent).var(d.funding_signature).var(d.possession_signature).b;
    EXPECT_EQ(d.canonical_bytes(), canonical);
    EXPECT_EQ(wrap(d).canonical_bytes(), canonical);
}

TEST(FundedDeposit, DigestsFromHandPreimages) {
    const FundedDeposit d = valid_funded_deposit();
    // The intent root hashes the versioned deposit string, written with text(), followed by the
    // intent bytes. The txid below uses the padded tag() form instead.
    const H32 intent_root = Pre{}.text("PELUN:VALIDATOR:DEPOSIT:V1").raw(intent_by_hand(d)).hash();
    EXPECT_EQ(d.intent_root(), intent_root);
    // Each role root hashes its role string over the intent root. A signature is therefore tied
    // both to one role and to the whole intent.
    EXPECT_EQ(d.role_root("PELUN:VALIDATOR:FUNDING:V1"),
              Pre{}.text("PELUN:VALIDATOR:FUNDING:V1").raw(intent_root).hash());
    EXPECT_EQ(d.role_root("PELUN:VALIDATOR:POSSESSION:V1"),
              Pre{}.text("PELUN:VALIDATOR:POSSESSION:V1").raw(intent_root).hash());
    // The transaction's spend signing root is the intent root itself, not either role root.
    EXPECT_EQ(wrap(d).spend_signing_root(), intent_root);
    EXPECT_EQ(wrap(d).txid(), Pre{}.tag("PLUN4:TXID").raw(intent_root).hash());
    // The signatures are outside the intent.
    FundedDeposit other = d;
    // Changing one signature byte leaves the txid unchanged, because the txid covers only the
    // intent root.
    other.funding_signature.back() ^= 1;
    EXPECT_EQ(wrap(other).txid(), wrap(d).txid());
}

TEST(FundedDeposit, ShapeRules) {
    struct Case {
        std::string name;
        std::function<void(FundedDeposit&)> change;
        bool passes;
    };
    // suite1 takes the body length, so key(n) yields n bytes once the 4-byte header is counted.
    // Both 3748 and 3750 fail, which leaves 3749 as the only accepted key length.
    auto key = [](std::size_t total) { return suite1(total - 4, 9); };
    const Case cases[] = {
        {"valid", [](FundedDeposit&) {}, true},
        {"funding key 3748 bytes", [&](FundedDeposit& d) { d.funding_pubkey = key(3748); }, false},
        {"funding key 3750 bytes", [&](FundedDeposit& d) { d.funding_pubkey = key(3750); }, false},
        {"validator key 3748 bytes", [&](FundedDeposit& d) { d.validator_pubkey = key(3748); }, false},
        {"validator key 3750 bytes", [&](FundedDeposit& d) { d.validator_pubkey = key(3750); }, false},
        {"funding key of suite 2", [](FundedDeposit& d) { d.funding_pubkey[2] = 0x02; }, false},
        {"validator key without envelope", [](FundedDeposit& d) { d.validator_pubkey[0] = 0x00; }, false},
        {"no funding inputs", [](FundedDeposit& d) { d.funding_inputs.clear(); }, false},
        {"128 funding inputs",
         [](FundedDeposit& d) {
             d.funding_inputs.clear();
             // Uses the same txid with vouts 0 to 127 in ascending order, which is the largest
             // accepted list. The 129-input case below adds one more and is rejected.
             for (std::uint32_t i = 0; i < 128; ++i) d.funding_inputs.push_back({h32(1), i});
         },
         true},
        {"129 funding inputs",
         [](FundedDeposit& d) {
             d.funding_inputs.clear();
             for (std::uint32_t i = 0; i < 129; ++i) d.funding_inputs.push_back({h32(1), i});
         },
         false},
        {"same txid, vout 1 then 0", [](FundedDeposit& d) { d.funding_inputs = {{h32(1), 1}, {h32(1), 0}}; }, false},
        {"same txid, vout 0 then 1", [](FundedDeposit& d) { d.funding_inputs = {{h32(1), 0}, {h32(1), 1}}; }, true},
        {"vout 2 before vout 10", [](FundedDeposit& d) { d.funding_inputs = {{h32(1), 2}, {h32(1), 10}}; }, true},
        {"duplicate input", [](FundedDeposit& d) { d.funding_inputs = {{h32(1), 0}, {h32(1), 0}}; }, false},
        {"txids descending", [](FundedDeposit& d) { d.funding_inputs = {{h32(2), 0}, {h32(1), 5}}; }, false},
        {"txid byte 0x80 after 0x7f",
         [](FundedDeposit& d) {
             // Txids are compared as unsigned bytes. 0x7F sorting before 0x80 passes here, and a
             // signed comparison would reverse that order.
             H32 lo = h32(0), hi = h32(0);
             lo[0] = 0x7F;
             hi[0] = 0x80;
             d.funding_inputs = {{lo, 0}, {hi, 0}};
         },
         true},
        {"commission 10000", [](FundedDeposit& d) { d.commission_bps = 10000; }, true},
        {"commission 10001", [](FundedDeposit& d) { d.commission_bps = 10001; }, false},
        {"stake at the minimum", [](FundedDeposit& d) { d.stake = 2500000000000ULL; }, true},
        {"stake below the minimum", [](FundedDeposit& d) { d.stake = 2499999999999ULL; }, false},
        {"stake 10^19", [](FundedDeposit& d) { d.stake = 10000000000000000000ULL; }, true},
        {"stake above 10^19", [](FundedDeposit& d) { d.stake = u128(10000000000000000000ULL) + 1; }, false},
        {"zero commitment", [](FundedDeposit& d) { d.randao_commitment = {}; }, false},
        {"zero credentials", [](FundedDeposit& d) { d.withdrawal_credentials = {}; }, false},
        {"change 1000", [](FundedDeposit& d) { d.change_value_sat = 1000; }, true},
        {"change 999", [](FundedDeposit& d) { d.change_value_sat = 999; }, false},
        {"fee cap 10", [](FundedDeposit& d) { d.max_base_fee_rate = 10; }, true},
        {"fee cap 9", [](FundedDeposit& d) { d.max_base_fee_rate = 9; }, false},
        {"fee cap 10^22", [](FundedDeposit& d) { d.max_base_fee_rate = fd::MAX_FEE_RATE; }, true},
        {"fee cap above 10^22", [](FundedDeposit& d) { d.max_base_fee_rate = fd::MAX_FEE_RATE + 1; }, false},
        {"tip 10^22", [](FundedDeposit& d) { d.tip_rate = fd::MAX_FEE_RATE; }, true},
        {"tip above 10^22", [](FundedDeposit& d) { d.tip_rate = fd::MAX_FEE_RATE + 1; }, false},
        {"declared one more", [](FundedDeposit& d) { d.declared_bytes += 1; }, false},
        {"declared one less", [](FundedDeposit& d) { d.declared_bytes -= 1; }, false},
        {"signature of 4593 bytes", [](FundedDeposit& d) { d.funding_signature = suite1(4589, 1); }, true},
        {"funding signature of 4594 bytes", [](FundedDeposit& d) { d.funding_signature = suite1(4590, 1); }, false},
        {"possession signature of 4594 bytes", [](FundedDeposit& d) { d.possession_signature = suite1(4590, 1); },
         false},
    };
    for (const Case& c : cases) {
        // Labels every failing expectation with the case name, because all cases share one loop.
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh valid deposit, so no change leaks into the next case.
        FundedDeposit d = valid_funded_deposit();
        c.change(d);
        // Keep the declared size matched unless the case is about it.
        if (c.name.rfind("declared", 0) != 0) d = redeclared(d);
        const auto shape = d.validate_shape();
        EXPECT_EQ(shape.ok(), c.passes);
        if (!shape.ok()) {
            // Every shape failure reports the single Shape reject, whichever rule it broke.
            EXPECT_EQ(shape.error(), FundedDepositReject::Shape);
        }
        // The decoder enforces the same rules.
        const auto decoded = PosTransaction::from_canonical_bytes(d.canonical_bytes());
        if (c.passes) {
            ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
            EXPECT_EQ(*decoded, wrap(d));
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), TxDecodeError::non_canonical(11));
        }
    }
}

TEST(FundedDeposit, DeclaredSizeMustStayBelowTheLimit) {
    // Only a huge funding key could reach the limit, and the key size rule stops that first;
    // the bound itself is checked on the value.
    FundedDeposit d = valid_funded_deposit();
    // The sample deposit's declared size must sit below the constant, and the constant is pinned
    // to its exact value.
    EXPECT_LT(d.declared_bytes, fd::DECLARED_BYTES_LIMIT);
    EXPECT_EQ(fd::DECLARED_BYTES_LIMIT, 3740595u);
}

// A length or count prefix that breaks a bound is reported as non-canonical even when the buffer
// ends before the data it announces. Truncated is reported only when the announced value is
// allowed.
TEST(FundedDeposit, DecoderBoundsAreNonCanonicalBeforeTruncation) {
    const FundedDeposit d = valid_funded_deposit();
    // Offsets into the intent: tag 1, domain 32, expiry 8, then the funding key's length.
    const std::size_t funding_len_at = 41;
    struct Case {
        std::string name;
        Buf bytes;
        TxDecodeError expect;
    };
    // The first 41 bytes: the tag byte, the 32-byte domain and the 8-byte expiry.
    const Buf head = Pre{}.u8(0x0B).raw(d.network_domain).u64(d.expiry_epoch).b;
    const Buf after_funding_key = Pre{}.raw(head).var(d.funding_pubkey).b;
    // Ends just before the validator key's length prefix, so appending a u32 there tests that
    // bound.
    Buf with_inputs = after_funding_key;
    Pre inputs;
    inputs.u32(3);
    for (const auto& o : d.funding_inputs) inputs.raw(o.txid).u32(o.vout);
    with_inputs.insert(with_inputs.end(), inputs.b.begin(), inputs.b.end());
    const Buf canonical = d.canonical_bytes();
    // The funding signature's length prefix starts right after the intent. The possession prefix
    // follows that prefix's 4 bytes and the funding signature's body.
    const std::size_t sig1_len_at = d.intent_bytes().size();
    const std::size_t sig2_len_at = sig1_len_at + 4 + d.funding_signature.size();
    // Keeps the first `keep` bytes of the canonical form and overwrites 4 bytes at `at` with v.
    // `keep` must be at least `at + 4`.
    auto patched_u32 = [&](std::size_t at, std::uint32_t v, std::size_t keep) {
        Buf b(canonical.begin(), canonical.begin() + keep);
        const Buf le = Pre{}.u32(v).b;
        std::copy(le.begin(), le.end(), b.begin() + at);
        return b;
    };
    // Checks that the offset is right before any case depends on it: the valid funding key's
    // 3749-byte length sits at offset 41.
    ASSERT_EQ(Buf(canonical.begin() + funding_len_at, canonical.begin() + funding_len_at + 4), Pre{}.u32(3749).b);
    const Case cases[] = {
        {"funding key length 3750, input cut short", patched_u32(funding_len_at, 3750, funding_len_at + 10),
         TxDecodeError::non_canonical(11)},
        {"funding key length 2^32-1", patched_u32(funding_len_at, 0xFFFFFFFF, funding_len_at + 4),
         TxDecodeError::non_canonical(11)},
        {"funding key length prefix cut", Buf(canonical.begin(), canonical.begin() + funding_len_at + 3),
         TxDecodeError::truncated()},
        {"input count 0", Pre{}.raw(after_funding_key).u32(0).b, TxDecodeError::non_canonical(11)},
        {"input count 129", Pre{}.raw(after_funding_key).u32(129).b, TxDecodeError::non_canonical(11)},
        {"input count 2^32-1", Pre{}.raw(after_funding_key).u32(0xFFFFFFFF).b, TxDecodeError::non_canonical(11)},
        {"input count 128, inputs missing", Pre{}.raw(after_funding_key).u32(128).b, TxDecodeError::truncated()},
        {"validator key length 3750", Pre{}.raw(with_inputs).u32(3750).b, TxDecodeError::non_canonical(11)},
        {"funding signature length 4594", patched_u32(sig1_len_at, 4594, sig1_len_at + 4),
         TxDecodeError::non_canonical(11)},
        {"possession signature length 4594", patched_u32(sig2_len_at, 4594, sig2_len_at + 4),
         TxDecodeError::non_canonical(11)},
        {"possession signature length 4593, cut", patched_u32(sig2_len_at, 4593, sig2_len_at + 4),
         TxDecodeError::truncated()},
    };
    // A bound failure must win over truncation. For example, a key length of 3750 with only 6 key
    // bytes present is still non-canonical.
    for (const Case& c : cases) {
        const auto r = PosTransaction::from_canonical_bytes(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expect) << c.name;
    }
    // A shape failure that also has a trailing byte reports the shape.
    FundedDeposit bad = valid_funded_deposit();
    // A commission of 10001 breaks a shape rule. The trailing zero byte then checks that the shape
    // error takes precedence over the extra byte.
    bad.commission_bps = 10001;
    Buf b = bad.canonical_bytes();
    b.push_back(0);
    const auto r = PosTransaction::from_canonical_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TxDecodeError::non_canonical(11));
}

// gas = 16 × declared + 150,496, saturating at the u64 maximum. Each charge is ⌈rate × gas ÷
// 1000⌉, with the product saturating at the u128 maximum. In the last case, gas is 16 + 150,496 =
// 150,512. Both products overflow, so each becomes u128::MAX, and ⌈u128::MAX ÷ 1000⌉ =
// 340,282,366,920,938,463,463,374,607,431,768,212.
TEST(FundedDeposit, ChargeByHand) {
    struct Case {
        u128 rate, tip;
        std::uint64_t declared;
        u128 base, tip_charge;
        std::uint64_t gas;
    };
    const Case cases[] = {
        // gas = 16 × 10,000 + 150,496 = 310,496; ⌈3,104,960 ÷ 1000⌉ = 3,105; ⌈2,173,472 ÷ 1000⌉ = 2,174.
        {10, 7, 10000, 3105, 2174, 310496},
        // gas = 150,496: 1 × 150,496 ÷ 1000 rounds up to 151; a zero tip is zero.
        {1, 0, 0, 151, 0, 150496},
        // An exact multiple does not round up: 1000 × 150,496 ÷ 1000.
        {1000, 0, 0, 150496, 0, 150496},
        // 16 × declared overflows: gas saturates; ⌈(2^64 − 1) ÷ 1000⌉.
        {1, 1, U64_MAX / 8, 18446744073709552ULL, 18446744073709552ULL, U64_MAX},
        // The product fits but the sum saturates.
        {1, 0, U64_MAX / 16, 18446744073709552ULL, 0, U64_MAX},
        // A product above u128::MAX is taken as u128::MAX.
        {U128_MAX, U128_MAX / 2, 1, (u128(340282366920938463ULL) * u128(1000000000000000000ULL)) +
                                        u128(463374607431768212ULL),
         (u128(340282366920938463ULL) * u128(1000000000000000000ULL)) + u128(463374607431768212ULL), 150512},
    };
    for (const Case& c : cases) {
        // charge is static and depends only on the two rates and the declared size. The byte count
        // it reports equals the declared size.
        const tr::TxEffect e = FundedDeposit::charge(c.rate, c.tip, c.declared);
        EXPECT_TRUE(e.base == c.base) << "declared " << c.declared;
        EXPECT_TRUE(e.tip == c.tip_charge) << "declared " << c.declared;
        EXPECT_EQ(e.gas, c.gas);
        EXPECT_EQ(e.bytes, c.declared);
    }
}

TEST(FundedDeposit, RequiredFunding) {
    FundedDeposit d = valid_funded_deposit();
    // The sample uses a base rate of 100 and a tip rate of 3, so both charges are rounded up from
    // the same gas.
    const std::uint64_t gas = 16 * d.declared_bytes + 150496;
    const u128 base = (u128(100) * gas + 999) / 1000;
    const u128 tip = (u128(3) * gas + 999) / 1000;
    ASSERT_TRUE(d.required_funding_sat().has_value());
    EXPECT_TRUE(*d.required_funding_sat() == d.stake + 5000 + base + tip);
    // Sums that pass u128::MAX give none.
    d.stake = U128_MAX - 4000;
    EXPECT_FALSE(d.required_funding_sat().has_value());
    // With both rates at 0, both charges are 0. The sum then lands exactly on u128::MAX and is
    // still accepted, so only sums past the maximum give none.
    d.stake = U128_MAX - 5000;
    d.max_base_fee_rate = 0;
    d.tip_rate = 0;
    ASSERT_TRUE(d.required_funding_sat().has_value());
    EXPECT_TRUE(*d.required_funding_sat() == U128_MAX);
}

TEST(FundedDeposit, Authorizations) {
    const FundedDeposit good = signed_deposit(valid_funded_deposit());
    FakeVerifier v;
    // Both authorizations are checked: the verifier is called once for the funding signature and
    // once for the possession signature.
    EXPECT_TRUE(good.verify_authorizations(v).ok());
    EXPECT_EQ(v.calls, 2);

    struct Case {
        std::string name;
        std::function<void(FundedDeposit&)> change;
        FundedDepositReject expect;
    };
    // The "broken shape" case changes the intent after signing, so both signatures also fail.
    // Getting Shape back shows that the shape is reported before the signatures. Truncating a
    // 3428-byte signature to 3313 bytes gives Signature, not Shape.
    const Case cases[] = {
        {"broken shape", [](FundedDeposit& d) { d.commission_bps = 10001; }, FundedDepositReject::Shape},
        {"funding signature of 3313 bytes", [](FundedDeposit& d) { d.funding_signature.resize(3313); },
         FundedDepositReject::Signature},
        {"possession signature without envelope", [](FundedDeposit& d) { d.possession_signature[1] = 0; },
         FundedDepositReject::Signature},
        {"funding signature of suite 2", [](FundedDeposit& d) { d.funding_signature[2] = 2; },
         FundedDepositReject::Signature},
        {"funding signature does not verify", [](FundedDeposit& d) { d.funding_signature.back() ^= 1; },
         FundedDepositReject::Signature},
        {"possession signed over the funding role",
         [](FundedDeposit& d) {
             // The right key signs the wrong role root. This must be rejected, because a role root
             // fixes which authorization it belongs to.
             d.possession_signature = FakeVerifier::sign(d.validator_pubkey, d.role_root(fd::ROLE_FUNDING));
         },
         FundedDepositReject::Signature},
        {"signatures swapped", [](FundedDeposit& d) { std::swap(d.funding_signature, d.possession_signature); },
         FundedDepositReject::Signature},
    };
    for (const Case& c : cases) {
        // Each case starts from the good signed deposit. The verifier is shared, so its call count
        // keeps growing but is not checked again.
        FundedDeposit d = good;
        c.change(d);
        const auto r = d.verify_authorizations(v);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expect) << c.name;
    }
}
