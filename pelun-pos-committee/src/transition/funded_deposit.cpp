/*
 * Encodes, hashes, checks and decodes the funded deposit transaction. intent_bytes writes the tag
 * and then the intent fields in the order decode reads them, so canonical_bytes, which appends
 * both length-prefixed signatures, is the tag followed by exactly what decode consumes. The intent
 * is hashed under a domain text and then once per role, which gives the two roots that the funding
 * and possession signatures are verified against. validate_shape holds the static limits and runs
 * at the end of decode and at the start of verify_authorizations. charge and required_funding_sat
 * turn declared_bytes and the fee rates into the amount the funding inputs must cover.
 */
#include "pelun-pos-committee/src/transition/funded_deposit.hpp"

#include <algorithm>
#include <limits>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"

namespace pelun_pos_committee::transition::funded {

namespace {

// The first byte of the intent bytes; decode starts reading after it.
constexpr std::uint8_t TAG = 0x0B;

bool has_suite1_envelope(const Bytes& b) {
    // Compares only the first four bytes; the size check keeps that comparison inside b.
    return b.size() >= 4 && std::equal(std::begin(SUITE1_ENVELOPE), std::end(SUITE1_ENVELOPE), b.begin());
}

bool all_zero(const Hash32& h) {
    return std::all_of(h.begin(), h.end(), [](std::uint8_t x) { return x == 0; });
}

// Strict order of outpoints: txid bytes, then vout.
bool outpoint_less(const OutPoint& a, const OutPoint& b) {
    if (a.txid != b.txid) return a.txid < b.txid;
    return a.vout < b.vout;
}

// ⌈rate × gas ÷ 1000⌉ with the product saturating at u128::MAX.
u128 fee_at(u128 rate, std::uint64_t gas) {
    // Example at rate 10 with declared_bytes 12,000: gas is 192,000 + 150,496 = 342,496, and
    // 3,424,960 ÷ 1000 = 3,424.96 rounds up to 3,425.
    return pelun::ceil_div(pelun::sat_mul(rate, u128(gas)), u128(1000));
}

// A u32-length-prefixed byte string whose length may not exceed `max`: an over-long prefix is
// NonCanonical(11) even when the input is also too short for it.
pelun::Result<Bytes, TxDecodeError> bounded(TxReader& r, std::size_t max) {
    std::uint32_t len = 0;
    if (!r.u32(len)) return pelun::Err{TxDecodeError::truncated()};
    // The bound only caps the length. The exact key size is left to validate_shape.
    if (len > max) return pelun::Err{TxDecodeError::non_canonical(NON_CANONICAL_DETAIL)};
    Bytes out;
    if (!r.raw(len, out)) return pelun::Err{TxDecodeError::truncated()};
    return out;
}

}  // namespace

Bytes FundedDeposit::intent_bytes() const {
    Bytes b;
    b.reserve(4 * 32 + 8 + 4 + funding_pubkey.size() + 4 + funding_inputs.size() * 36 + 4 +
              validator_pubkey.size() + 16 * 4 + 8 + 8 + 32 + 1);
    pelun::put_u8(b, TAG);
    pelun::put_raw(b, network_domain);
    pelun::put_u64(b, expiry_epoch);
    pelun::put_bytes_u32(b, funding_pubkey);
    pelun::put_u32(b, static_cast<std::uint32_t>(funding_inputs.size()));
    for (const OutPoint& o : funding_inputs) {
        pelun::put_raw(b, o.txid);
        pelun::put_u32(b, o.vout);
    }
    pelun::put_bytes_u32(b, validator_pubkey);
    pelun::put_u128(b, stake);
    pelun::put_raw(b, randao_commitment);
    pelun::put_raw(b, withdrawal_credentials);
    pelun::put_u128(b, commission_bps);
    pelun::put_u64(b, change_value_sat);
    pelun::put_raw(b, change_script_hash);
    pelun::put_u128(b, max_base_fee_rate);
    pelun::put_u128(b, tip_rate);
    pelun::put_u64(b, declared_bytes);
    return b;
}

Hash32 FundedDeposit::intent_root() const {
    const Bytes intent = intent_bytes();
    pelun_crypto::Sha3_256 h;
    // The domain text and the intent are hashed back to back, with no separator or length between
    // them.
    h.update(pelun::view(INTENT_DOMAIN));
    h.update(intent);
    return h.finish();
}

Hash32 FundedDeposit::role_root(std::string_view role) const {
    // Each role hashes a different text over the same intent root, so the two signatures cover
    // different roots.
    const Hash32 intent = intent_root();
    pelun_crypto::Sha3_256 h;
    h.update(pelun::view(role));
    h.update(intent);
    return h.finish();
}

Bytes FundedDeposit::canonical_bytes() const {
    Bytes b = intent_bytes();
    // Appended after the intent, so the canonical length is the intent length plus 8 plus both
    // signature lengths, which stays within the reserved size.
    pelun::put_bytes_u32(b, funding_signature);
    pelun::put_bytes_u32(b, possession_signature);
    return b;
}

std::uint64_t FundedDeposit::reserved_tx_bytes() const {
    // Example for a valid shape with one input: the intent is 7,763 bytes (the tag, fixed fields,
    // two 3,749-byte keys with prefixes and one 36-byte input), and the reserve 2 × (4 + 4,593) =
    // 9,194 brings it to 16,957. Each further input adds 36. validate_shape requires
    // declared_bytes to equal this value, whatever the actual signature lengths.
    return static_cast<std::uint64_t>(intent_bytes().size()) + SIGNATURE_RESERVE_BYTES;
}

pelun::Result<pelun::Unit, FundedDepositReject> FundedDeposit::validate_shape() const {
    const auto shape = pelun::Err{FundedDepositReject::Shape};
    // 1. Both keys are suite-1 hybrid keys in their envelope.
    for (const Bytes* key : {&funding_pubkey, &validator_pubkey}) {
        if (key->size() != HYBRID_PUBKEY_BYTES || !has_suite1_envelope(*key)) return shape;
    }
    // 2. 1 to 128 funding inputs, strictly ascending.
    if (funding_inputs.empty() || funding_inputs.size() > MAX_FUNDING_INPUTS) return shape;
    for (std::size_t i = 1; i < funding_inputs.size(); ++i) {
        // Strict ascent rejects repeated outpoints as well as unsorted ones.
        if (!outpoint_less(funding_inputs[i - 1], funding_inputs[i])) return shape;
    }
    // 3. Commission.
    if (commission_bps > MAX_COMMISSION_BPS) return shape;
    // 4. Stake bounds.
    if (stake < MIN_STAKE_SAT || stake > MAX_STAKE_SAT) return shape;
    // 5. Commitment and credentials are not all zero.
    if (all_zero(randao_commitment) || all_zero(withdrawal_credentials)) return shape;
    // 6. Change.
    if (change_value_sat < MIN_CHANGE_SAT) return shape;
    // 7. Fee rates.
    if (max_base_fee_rate < MIN_MAX_BASE_FEE_RATE || max_base_fee_rate > MAX_FEE_RATE) return shape;
    if (tip_rate > MAX_FEE_RATE) return shape;
    // 8. Declared size.
    if (declared_bytes != reserved_tx_bytes() || declared_bytes >= DECLARED_BYTES_LIMIT) return shape;
    // 9. Signature sizes.
    if (funding_signature.size() > MAX_SIGNATURE_BYTES || possession_signature.size() > MAX_SIGNATURE_BYTES) {
        return shape;
    }
    return pelun::Unit{};
}

TxEffect FundedDeposit::charge(u128 base_fee_rate, u128 tip_rate, std::uint64_t declared_bytes) {
    // Both the multiply and the add saturate at the u64 maximum.
    const std::uint64_t gas = pelun::sat_add(pelun::sat_mul(GAS_PER_BYTE, declared_bytes), GAS_BASE);
    TxEffect e;
    e.base = fee_at(base_fee_rate, gas);
    e.tip = fee_at(tip_rate, gas);
    e.gas = gas;
    e.bytes = declared_bytes;
    return e;
}

std::optional<u128> FundedDeposit::required_funding_sat() const {
    const TxEffect c = charge(max_base_fee_rate, tip_rate, declared_bytes);
    // Each checked_add returns none on overflow, and once the sum is none the later additions are
    // skipped.
    std::optional<u128> sum = pelun::checked_add(stake, u128(change_value_sat));
    if (sum) sum = pelun::checked_add(*sum, c.base);
    if (sum) sum = pelun::checked_add(*sum, c.tip);
    return sum;
}

pelun::Result<pelun::Unit, FundedDepositReject> FundedDeposit::verify_authorizations(
    const attestation::SignatureVerifier& verifier) const {
    // Runs shape first, so both signatures are already known to be at most MAX_SIGNATURE_BYTES.
    if (auto s = validate_shape(); !s) return s;
    for (const Bytes* sig : {&funding_signature, &possession_signature}) {
        // A signature must be longer than MIN_SIGNATURE_BYTES_EXCLUSIVE and carry the suite-1
        // envelope before any verification is tried.
        if (sig->size() <= MIN_SIGNATURE_BYTES_EXCLUSIVE || !has_suite1_envelope(*sig)) {
            return pelun::Err{FundedDepositReject::Signature};
        }
    }
    // The funding key signs the funding role root, and the validator key signs the possession role
    // root.
    if (!verifier.verify_with_key(funding_pubkey, role_root(ROLE_FUNDING), funding_signature)) {
        return pelun::Err{FundedDepositReject::Signature};
    }
    if (!verifier.verify_with_key(validator_pubkey, role_root(ROLE_POSSESSION), possession_signature)) {
        return pelun::Err{FundedDepositReject::Signature};
    }
    return pelun::Unit{};
}

pelun::Result<FundedDeposit, TxDecodeError> FundedDeposit::decode(TxReader& r) {
    const auto truncated = pelun::Err{TxDecodeError::truncated()};
    const auto non_canonical = pelun::Err{TxDecodeError::non_canonical(NON_CANONICAL_DETAIL)};
    FundedDeposit d;
    if (!r.hash32(d.network_domain)) return truncated;
    if (!r.u64(d.expiry_epoch)) return truncated;
    {
        auto key = bounded(r, HYBRID_PUBKEY_BYTES);
        if (!key) return pelun::Err{key.error()};
        d.funding_pubkey = std::move(key).value();
    }
    std::uint32_t count = 0;
    if (!r.u32(count)) return truncated;
    // The count is checked before any input is read, so an out-of-range count fails as
    // NonCanonical however many bytes follow.
    if (count < 1 || count > MAX_FUNDING_INPUTS) return non_canonical;
    for (std::uint32_t i = 0; i < count; ++i) {
        OutPoint o;
        if (!r.hash32(o.txid) || !r.u32(o.vout)) return truncated;
        d.funding_inputs.push_back(o);
    }
    {
        auto key = bounded(r, HYBRID_PUBKEY_BYTES);
        if (!key) return pelun::Err{key.error()};
        d.validator_pubkey = std::move(key).value();
    }
    if (!r.u128(d.stake)) return truncated;
    if (!r.hash32(d.randao_commitment)) return truncated;
    if (!r.hash32(d.withdrawal_credentials)) return truncated;
    if (!r.u128(d.commission_bps)) return truncated;
    if (!r.u64(d.change_value_sat)) return truncated;
    if (!r.hash32(d.change_script_hash)) return truncated;
    if (!r.u128(d.max_base_fee_rate)) return truncated;
    if (!r.u128(d.tip_rate)) return truncated;
    if (!r.u64(d.declared_bytes)) return truncated;
    {
        auto sig = bounded(r, MAX_SIGNATURE_BYTES);
        if (!sig) return pelun::Err{sig.error()};
        d.funding_signature = std::move(sig).value();
    }
    {
        auto sig = bounded(r, MAX_SIGNATURE_BYTES);
        if (!sig) return pelun::Err{sig.error()};
        d.possession_signature = std::move(sig).value();
    }
    // Any shape failure becomes NonCanonical(11), so the specific reject is not returned by
    // decode.
    if (!d.validate_shape()) return non_canonical;
    // Trailing bytes after the second signature are not checked here.
    return d;
}

}  // namespace pelun_pos_committee::transition::funded
