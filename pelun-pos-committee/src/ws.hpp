// Weak-subjectivity checkpoints: the 154-byte checkpoint, the digest its signers sign, the signer
// arrangement, the signed envelope, and the pure rules that judge them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"

namespace pelun_pos_committee::ws {

using pelun::Bytes;
using pelun::ByteView;
using pelun::Hash32;

inline constexpr std::size_t CHECKPOINT_BYTES = 154;
inline constexpr std::uint16_t CHECKPOINT_VERSION = 1;

// Windows after an arrangement's adopted epoch (additions saturate).
inline constexpr std::uint64_t REVIEW_DUE_EPOCHS = 32'850;
inline constexpr std::uint64_t HARD_STOP_EPOCHS = 41'040;

inline constexpr std::size_t MAX_SIGNERS = 256;
inline constexpr std::size_t MLDSA65_PUBLIC_KEY_BYTES = 1'952;
inline constexpr std::size_t FALCON1024_PUBLIC_KEY_BYTES = 1'793;
inline constexpr std::size_t MEMBER_KEY_BYTES = MLDSA65_PUBLIC_KEY_BYTES + FALCON1024_PUBLIC_KEY_BYTES;  // 3,745
inline constexpr std::size_t MLDSA65_SIGNATURE_BYTES = 3'309;

using CheckpointBytes = std::array<std::uint8_t, CHECKPOINT_BYTES>;

struct WeakSubjectivityCheckpoint {
    std::uint16_t version = CHECKPOINT_VERSION;
    std::uint32_t network_id = 0;
    Hash32 genesis_root{};
    std::uint64_t epoch = 0;
    Hash32 block_root{};
    Hash32 state_root{};
    Hash32 validator_set_root{};
    std::uint64_t issued_at = 0;  // Unix seconds
    std::uint32_t signer_set_id = 0;

    // The canonical bytes: the fields in declared order, integers little-endian.
    CheckpointBytes canonical_bytes() const;
    // SHA3-256(DS_WSCKPT ‖ canonical bytes): what signers sign and what `accept` compares.
    Hash32 ws_digest() const;

    bool operator==(const WeakSubjectivityCheckpoint&) const = default;
};

struct SignerMember {
    bool external = false;
    Bytes public_key;  // raw hybrid key: ML-DSA-65 key (1,952 bytes) then Falcon-1024 key (1,793 bytes)
    bool operator==(const SignerMember&) const = default;
};

// A signer arrangement: member i signs as signer index i.
struct SignerSet {
    std::vector<SignerMember> members;  // at most 256
    std::uint64_t threshold = 0;
    std::uint64_t min_external = 0;
    std::uint64_t adopted_epoch = 0;
    std::uint32_t id = 0;  // 0 is reserved

    // True when the arrangement has exactly this shape and at least `min_external` external members.
    bool matches_policy(std::uint64_t threshold, std::uint64_t signers, std::uint64_t min_external) const;

    bool operator==(const SignerSet&) const = default;
};

struct SignatureEntry {
    std::uint8_t signer_index = 0;
    Bytes signature;  // raw hybrid signature: ML-DSA-65 (3,309 bytes) then Falcon-1024 (the rest)
    bool operator==(const SignatureEntry&) const = default;
};

struct CheckpointEnvelope {
    WeakSubjectivityCheckpoint checkpoint;
    std::vector<SignatureEntry> signatures;  // in the given order
    bool operator==(const CheckpointEnvelope&) const = default;
};

// Why an envelope is refused; the alternative's index is the refusal's number.
struct EnvelopeReject {
    struct WrongVersion {
        std::uint16_t got;
        bool operator==(const WrongVersion&) const = default;
    };
    struct WrongNetwork {
        std::uint32_t got;
        std::uint32_t expected;
        bool operator==(const WrongNetwork&) const = default;
    };
    struct WrongGenesisRoot {
        bool operator==(const WrongGenesisRoot&) const = default;
    };
    struct WrongSignerSet {
        std::uint32_t got;       // the checkpoint's signer_set_id
        std::uint32_t expected;  // the arrangement's id
        bool operator==(const WrongSignerSet&) const = default;
    };
    struct ReservedSignerSet {
        bool operator==(const ReservedSignerSet&) const = default;
    };
    struct ArrangementExpired {
        std::uint64_t hard_stop_epoch;
        bool operator==(const ArrangementExpired&) const = default;
    };
    struct UnknownSignerIndex {
        std::uint8_t index;
        bool operator==(const UnknownSignerIndex&) const = default;
    };
    struct DuplicateSigner {
        std::uint8_t index;
        bool operator==(const DuplicateSigner&) const = default;
    };
    struct QuorumNotReached {
        std::uint64_t got;
        std::uint64_t need;
        bool operator==(const QuorumNotReached&) const = default;
    };
    struct ExternalQuorumNotReached {
        std::uint64_t got;
        std::uint64_t need;
        bool operator==(const ExternalQuorumNotReached&) const = default;
    };
    struct BadSignature {
        std::uint8_t index;
        bool operator==(const BadSignature&) const = default;
    };
    struct SignerSetShapeMismatch {
        std::uint64_t threshold;
        std::uint64_t signers;
        std::uint64_t min_external;
        bool operator==(const SignerSetShapeMismatch&) const = default;
    };

    std::variant<WrongVersion, WrongNetwork, WrongGenesisRoot, WrongSignerSet, ReservedSignerSet,
                 ArrangementExpired, UnknownSignerIndex, DuplicateSigner, QuorumNotReached,
                 ExternalQuorumNotReached, BadSignature, SignerSetShapeMismatch>
        v;

    std::size_t code() const { return v.index(); }
    bool operator==(const EnvelopeReject&) const = default;
};

// Debug form: the case name, then its fields in braces ("QuorumNotReached { got: 1, need: 2 }"); a
// case without fields is its name alone ("WrongGenesisRoot").
std::string debug_string(const EnvelopeReject& r);

// Judges an envelope under an arrangement. Each signature's ML-DSA-65 half is checked here, its
// Falcon-1024 half by `falcon`. On success the value is `review_due`: the checkpoint lies past the
// arrangement's review point (a warning, not a refusal).
pelun::Result<bool, EnvelopeReject> verify_envelope(const CheckpointEnvelope& envelope, const SignerSet& set,
                                                    std::uint32_t network_id, const Hash32& genesis_root,
                                                    const staking::HybridKeyVerifier& falcon);

// As verify_envelope, after requiring the arrangement to have the shape (threshold, signers,
// min_external) with min_external <= threshold <= signers.
pelun::Result<bool, EnvelopeReject> verify_envelope_with_shape_policy(
    const CheckpointEnvelope& envelope, const SignerSet& set, std::uint32_t network_id, const Hash32& genesis_root,
    std::uint64_t threshold, std::uint64_t signers, std::uint64_t min_external,
    const staking::HybridKeyVerifier& falcon);

enum class AcceptDecision : std::uint8_t { Adopt = 0, Keep = 1, Conflict = 2 };

// Which of the stored checkpoint and a candidate to keep.
AcceptDecision accept(const WeakSubjectivityCheckpoint& stored, const WeakSubjectivityCheckpoint& candidate);

}  // namespace pelun_pos_committee::ws
