/*
 * Packs a weak-subjectivity checkpoint into a fixed 154-byte layout, hashes it behind a domain tag
 * into the digest signers sign, and judges a signed envelope against a signer arrangement.
 * verify_envelope runs its checks in a fixed order (identity fields, expiry, signer indices,
 * quorums, then every hybrid signature) and returns the first refusal it meets.
 * verify_envelope_with_shape_policy puts a shape check in front of it, debug_string renders a
 * refusal, and accept chooses between a stored checkpoint and a candidate by epoch and digest.
 */
#include "pelun-pos-committee/src/ws.hpp"

#include <cstring>
#include <type_traits>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos_committee::ws {

namespace {

// Writes sizeof(T) bytes, lowest first, so the width comes from the argument's type: a uint16_t
// version takes 2 bytes, a uint64_t epoch 8.
template <class T>
void put_le(std::uint8_t* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

pelun::Err<EnvelopeReject> reject(auto alternative) { return pelun::Err(EnvelopeReject{alternative}); }

}  // namespace

// Offsets follow the field widths, 2+4+32+8+32+32+32+8+4 = 154, so signer_set_id ends exactly at
// the array's end; changing a field's type shifts every later offset.
CheckpointBytes WeakSubjectivityCheckpoint::canonical_bytes() const {
    CheckpointBytes b{};
    put_le(b.data() + 0, version);
    put_le(b.data() + 2, network_id);
    std::memcpy(b.data() + 6, genesis_root.data(), 32);
    put_le(b.data() + 38, epoch);
    std::memcpy(b.data() + 46, block_root.data(), 32);
    std::memcpy(b.data() + 78, state_root.data(), 32);
    std::memcpy(b.data() + 110, validator_set_root.data(), 32);
    put_le(b.data() + 142, issued_at);
    put_le(b.data() + 150, signer_set_id);
    return b;
}

Hash32 WeakSubjectivityCheckpoint::ws_digest() const {
    const CheckpointBytes b = canonical_bytes();
    pelun_crypto::Sha3_256 h;
    // The domain tag goes first, so the digest differs from a bare SHA3-256 of the same 154 bytes.
    h.update(DS_WSCKPT.data(), DS_WSCKPT.size());
    h.update(b.data(), b.size());
    return h.finish();
}

bool SignerSet::matches_policy(std::uint64_t t, std::uint64_t n, std::uint64_t k) const {
    std::uint64_t external = 0;
    for (const SignerMember& m : members) external += m.external ? 1 : 0;
    return threshold == t && members.size() == n && min_external == k && external >= k;
}

pelun::Result<bool, EnvelopeReject> verify_envelope(const CheckpointEnvelope& envelope, const SignerSet& set,
                                                    std::uint32_t network_id, const Hash32& genesis_root,
                                                    const staking::HybridKeyVerifier& falcon) {
    using R = EnvelopeReject;
    const WeakSubjectivityCheckpoint& c = envelope.checkpoint;

    // 1-5: the checkpoint's identity.
    if (c.version != CHECKPOINT_VERSION) return reject(R::WrongVersion{c.version});
    if (c.network_id != network_id) return reject(R::WrongNetwork{c.network_id, network_id});
    if (c.genesis_root != genesis_root) return reject(R::WrongGenesisRoot{});
    // Id 0 is refused on either side before the ids are compared, so two zero ids never count as a
    // match.
    if (c.signer_set_id == 0 || set.id == 0) return reject(R::ReservedSignerSet{});
    if (c.signer_set_id != set.id) return reject(R::WrongSignerSet{c.signer_set_id, set.id});

    // 6: the arrangement's hard stop. An epoch before adoption is not refused here.
    const std::uint64_t hard = pelun::sat_add(set.adopted_epoch, HARD_STOP_EPOCHS);
    if (c.epoch > hard) return reject(R::ArrangementExpired{hard});

    // 7: indices known and distinct, in envelope order.
    std::array<bool, MAX_SIGNERS> seen{};
    for (const SignatureEntry& e : envelope.signatures) {
        if (e.signer_index >= set.members.size()) return reject(R::UnknownSignerIndex{e.signer_index});
        if (seen[e.signer_index]) return reject(R::DuplicateSigner{e.signer_index});
        seen[e.signer_index] = true;
    }

    // 8-9: quorum and external quorum, before any signature is looked at.
    const std::uint64_t n = envelope.signatures.size();
    if (n < set.threshold) return reject(R::QuorumNotReached{n, set.threshold});
    std::uint64_t x = 0;
    // Only signing members count toward the external quorum, not every external member of the set.
    for (const SignatureEntry& e : envelope.signatures) x += set.members[e.signer_index].external ? 1 : 0;
    if (x < set.min_external) return reject(R::ExternalQuorumNotReached{x, set.min_external});

    // 10-11: every signature, one by one in envelope order: the ML-DSA-65 half, then the
    // Falcon-1024 half.
    const Hash32 d = c.ws_digest();
    for (const SignatureEntry& e : envelope.signatures) {
        const ByteView key(set.members[e.signer_index].public_key);
        const ByteView sig(e.signature);
        // A key too short to hold its ML-DSA-65 half cannot verify anything.
        if (sig.size() < MLDSA65_SIGNATURE_BYTES + 1 || key.size() < MLDSA65_PUBLIC_KEY_BYTES) {
            return reject(R::BadSignature{e.signer_index});
        }
        // The key's first 1,952 bytes and the signature's first 3,309 form the ML-DSA-65 half; the
        // Falcon-1024 half uses the key's last 1,793 bytes and the rest of the signature, so a
        // 3,745-byte key splits with no overlap.
        if (!pelun_crypto::crypto::verify_mldsa65_only(key.first(MLDSA65_PUBLIC_KEY_BYTES), d,
                                                       sig.first(MLDSA65_SIGNATURE_BYTES))) {
            return reject(R::BadSignature{e.signer_index});
        }
        if (!falcon.verify_falcon1024(key.last(FALCON1024_PUBLIC_KEY_BYTES), d,
                                      sig.subspan(MLDSA65_SIGNATURE_BYTES))) {
            return reject(R::BadSignature{e.signer_index});
        }
    }

    // 12: the review point is a warning only.
    return c.epoch > pelun::sat_add(set.adopted_epoch, REVIEW_DUE_EPOCHS);
}

pelun::Result<bool, EnvelopeReject> verify_envelope_with_shape_policy(
    const CheckpointEnvelope& envelope, const SignerSet& set, std::uint32_t network_id, const Hash32& genesis_root,
    std::uint64_t threshold, std::uint64_t signers, std::uint64_t min_external,
    const staking::HybridKeyVerifier& falcon) {
    std::uint64_t external = 0;
    for (const SignerMember& m : set.members) external += m.external ? 1 : 0;
    // The shape is checked before anything about the envelope, so a mismatch is reported ahead of
    // even a wrong version; asking for (3, 5, 1) accepts five members, two external, threshold 3
    // and min_external 1.
    const bool shape = set.threshold == threshold && set.members.size() == signers &&
                       set.min_external == min_external && min_external <= threshold && threshold <= signers &&
                       external >= min_external;
    if (!shape) return reject(EnvelopeReject::SignerSetShapeMismatch{threshold, signers, min_external});
    return verify_envelope(envelope, set, network_id, genesis_root, falcon);
}

std::string debug_string(const EnvelopeReject& r) {
    using R = EnvelopeReject;
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    // Each alternative is matched by type; any type not named above lands in the final branch and
    // prints as SignerSetShapeMismatch, so a new alternative needs its own branch.
    return std::visit(
        [&](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, R::WrongVersion>) return "WrongVersion { got: " + n(c.got) + " }";
            else if constexpr (std::is_same_v<C, R::WrongNetwork>)
                return "WrongNetwork { got: " + n(c.got) + ", expected: " + n(c.expected) + " }";
            else if constexpr (std::is_same_v<C, R::WrongGenesisRoot>) return "WrongGenesisRoot";
            else if constexpr (std::is_same_v<C, R::WrongSignerSet>)
                return "WrongSignerSet { got: " + n(c.got) + ", expected: " + n(c.expected) + " }";
            else if constexpr (std::is_same_v<C, R::ReservedSignerSet>) return "ReservedSignerSet";
            else if constexpr (std::is_same_v<C, R::ArrangementExpired>)
                return "ArrangementExpired { hard_stop_epoch: " + n(c.hard_stop_epoch) + " }";
            else if constexpr (std::is_same_v<C, R::UnknownSignerIndex>)
                return "UnknownSignerIndex { index: " + n(c.index) + " }";
            else if constexpr (std::is_same_v<C, R::DuplicateSigner>) return "DuplicateSigner { index: " + n(c.index) + " }";
            else if constexpr (std::is_same_v<C, R::QuorumNotReached>)
                return "QuorumNotReached { got: " + n(c.got) + ", need: " + n(c.need) + " }";
            else if constexpr (std::is_same_v<C, R::ExternalQuorumNotReached>)
                return "ExternalQuorumNotReached { got: " + n(c.got) + ", need: " + n(c.need) + " }";
            else if constexpr (std::is_same_v<C, R::BadSignature>) return "BadSignature { index: " + n(c.index) + " }";
            else  // SignerSetShapeMismatch
                return "SignerSetShapeMismatch { threshold: " + n(c.threshold) + ", signers: " + n(c.signers) +
                       ", min_external: " + n(c.min_external) + " }";
        },
        r.v);
}

// A newer epoch adopts and an older one keeps the stored checkpoint. At equal epochs the whole
// digest decides, so two checkpoints differing only in issued_at are a Conflict.
AcceptDecision accept(const WeakSubjectivityCheckpoint& stored, const WeakSubjectivityCheckpoint& candidate) {
    if (candidate.epoch > stored.epoch) return AcceptDecision::Adopt;
    if (candidate.epoch < stored.epoch) return AcceptDecision::Keep;
    return candidate.ws_digest() == stored.ws_digest() ? AcceptDecision::Keep : AcceptDecision::Conflict;
}

}  // namespace pelun_pos_committee::ws
