// Weak-subjectivity checkpoints on the node's side: the ceremony files (partial signature, envelope,
// signer arrangement) and the bare checkpoint, the node's `ws_latest.bin`, combining partials into an
// envelope, the two accepted arrangement shapes, the Falcon-1024 half of envelope verification, and
// `boot`, the gate a starting node passes to choose the checkpoint it trusts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/io.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/interfaces.hpp"
#include "pelun-pos-committee/src/ws.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/store/env.hpp"

namespace pelun_pos::ws_boot {

using codec::DecodeErr;
using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;
using pelun::IoError;
using pelun::Result;
using pelun::Unit;
using pelun_pos_committee::ws::CheckpointBytes;
using pelun_pos_committee::ws::CheckpointEnvelope;
using pelun_pos_committee::ws::SignerSet;
using pelun_pos_committee::ws::WeakSubjectivityCheckpoint;

// ---- Ceremony files -------------------------------------------------------------------------------

inline constexpr std::string_view PARTIAL_MAGIC = "PNSKWSP1";
inline constexpr std::string_view ENVELOPE_MAGIC = "PNSKWSE1";
inline constexpr std::string_view SIGNER_SET_MAGIC = "PNSKWSS1";
inline constexpr std::size_t PARTIAL_HEADER_BYTES = 45;   // magic, digest, index, length
inline constexpr std::size_t ENVELOPE_HEADER_BYTES = 166; // magic, checkpoint, count
inline constexpr std::size_t SIGNER_SET_HEADER_BYTES = 32;
inline constexpr std::size_t SIGNER_SLOT_BYTES = 1 + pelun_pos_committee::ws::MEMBER_KEY_BYTES;  // 3,746
inline constexpr std::uint32_t MAX_ENVELOPE_ENTRIES = 256;
inline constexpr std::uint32_t MAX_SIGNER_SLOTS = 256;

inline constexpr std::string_view E_NOT_PARTIAL = "not a checkpoint partial-signature file";
inline constexpr std::string_view E_NOT_ENVELOPE = "not a checkpoint envelope file";
inline constexpr std::string_view E_CHECKPOINT_DISAGREES = "checkpoint: decoder disagrees with canonical_serialize";
inline constexpr std::string_view E_CHECKPOINT_LENGTH = "checkpoint: wrong length";
inline constexpr std::string_view E_ENVELOPE_COUNT = "envelope: signature count over cap";
inline constexpr std::string_view E_NOT_SIGNER_SET = "not a signer-set file";
inline constexpr std::string_view E_SIGNER_COUNT = "signer set: count over cap";
inline constexpr std::string_view E_EXTERNAL_FLAG = "signer set: external flag not 0/1";
inline constexpr std::string_view E_QUORUM_SHAPE = "signer set: incoherent quorum shape";
inline constexpr std::string_view E_SAME_KEY =
    "signer set: two slots hold the SAME public key, which makes the quorum a 1-of-n that its single holder can "
    "satisfy alone";
inline constexpr std::string_view E_ADOPTED_SATURATES =
    "signer set: adopted_epoch saturates the §6.3 review clock, so the dead-man's switch could never fire";

// One signer's signature over a checkpoint's ws digest.
struct PartialSignature {
    Bytes signature;  // bare hybrid signature (no suite envelope)
    Hash32 ws_digest{};
    std::uint8_t signer_index = 0;
    bool operator==(const PartialSignature&) const = default;
};

// The writers apply no caps: lengths and counts are written as u32 as they are.
Bytes encode_partial_file(const PartialSignature& partial);
Bytes encode_envelope_file(const CheckpointEnvelope& envelope);
Bytes encode_signer_set_file(const SignerSet& set);

// Strict readers: every check in its fixed order, the first failure ends the decode.
Result<PartialSignature, DecodeErr> decode_partial_file(ByteView bytes);
Result<CheckpointEnvelope, DecodeErr> decode_envelope_file(ByteView bytes);
// Also refuses an incoherent quorum shape, two slots with one key, and a saturating adopted_epoch.
Result<SignerSet, DecodeErr> decode_signer_set_file(ByteView bytes);
// The fields at their canonical offsets; refused when re-encoding does not give the input back.
Result<WeakSubjectivityCheckpoint, DecodeErr> decode_checkpoint(const CheckpointBytes& bytes);

// The first pair (i, j), i < j, of slots with byte-identical public keys.
std::optional<std::pair<std::size_t, std::size_t>> duplicate_key_slots(
    const std::vector<pelun_pos_committee::ws::SignerMember>& members);

// ---- ws_latest.bin, shapes, combine and the Falcon-1024 verifier ----------------------------------

inline constexpr std::string_view LATEST_FILE = "ws_latest.bin";
inline constexpr std::string_view LATEST_TMP_FILE = "ws_latest.bin.tmp";

// Replaces ws_latest.bin in data_dir with the checkpoint's 154 canonical bytes: the temporary file
// written and fsynced, renamed over it, the directory fsynced. A failed step returns its error and
// leaves the temporary file behind.
Result<Unit, IoError> save_latest(const std::filesystem::path& data_dir, const WeakSubjectivityCheckpoint& c,
                                  env::Env& e = env::posix_env());

// An arrangement shape: what an arrangement must match exactly.
struct ShapePolicy {
    std::uint64_t threshold = 0;
    std::uint64_t signers = 0;
    std::uint64_t min_external = 0;
    bool operator==(const ShapePolicy&) const = default;
};
inline constexpr ShapePolicy PHASE_A{2, 3, 1};
inline constexpr ShapePolicy PHASE_B{3, 5, 2};

// Phase A or Phase B when the arrangement has that shape and enough external flags; otherwise none.
std::optional<ShapePolicy> shape_policy_of(const SignerSet& set);
// The refusal of an arrangement of neither shape; label is its file's path as given.
std::string shape_policy_refusal(std::string_view label, const SignerSet& set);

// Why partials cannot be combined; the alternatives in their declared order. The cases that envelope
// verification also has are its own types, with the same fields and debug forms.
struct CombineReject {
    using E = pelun_pos_committee::ws::EnvelopeReject;
    using WrongVersion = E::WrongVersion;
    using WrongSignerSet = E::WrongSignerSet;
    using ReservedSignerSet = E::ReservedSignerSet;
    struct OutsideArrangementWindow {
        std::uint64_t adopted_epoch;
        std::uint64_t hard_stop_epoch;
        bool operator==(const OutsideArrangementWindow&) const = default;
    };
    using UnknownSignerIndex = E::UnknownSignerIndex;
    using DuplicateSigner = E::DuplicateSigner;
    struct DigestMismatch {
        std::uint8_t index;
        bool operator==(const DigestMismatch&) const = default;
    };
    using QuorumNotReached = E::QuorumNotReached;
    using ExternalQuorumNotReached = E::ExternalQuorumNotReached;

    std::variant<WrongVersion, WrongSignerSet, ReservedSignerSet, OutsideArrangementWindow, UnknownSignerIndex,
                 DuplicateSigner, DigestMismatch, QuorumNotReached, ExternalQuorumNotReached>
        v;
    bool operator==(const CombineReject&) const = default;
};

// Debug form: the case name, then its fields in braces ("DuplicateSigner { index: 2 }").
std::string debug_string(const CombineReject& r);

// The hard stop of an arrangement: adopted_epoch + 41,040, saturating.
std::uint64_t hard_stop_epoch(const SignerSet& set);

// Builds the envelope from partials (sorted by signer index) after the structural checks; no
// signature is verified here.
Result<CheckpointEnvelope, CombineReject> combine(const WeakSubjectivityCheckpoint& c, const SignerSet& set,
                                                  const std::vector<PartialSignature>& partials);

// The Falcon-1024 half of envelope verification: false unless the key is 1,793 bytes and the
// signature at most 1,462, then Falcon-1024 verification.
class WsHybridVerifier final : public pelun_pos_committee::staking::HybridKeyVerifier {
public:
    bool verify_falcon1024(ByteView public_key, const Hash32& message, ByteView signature) const override;
};

// ---- The boot-time gate ---------------------------------------------------------------------------

inline constexpr std::uint64_t WS_WINDOW_EPOCHS = 2'016;
inline constexpr std::uint64_t WS_FRESHNESS_EPOCHS = 1'008;
inline constexpr std::uint64_t WS_WINDOW_DAYS = 22;

// The checkpoint inputs of a start: --ws-checkpoint (an envelope file) and --ws-signer-set (an
// arrangement file).
struct WsConfig {
    std::optional<std::filesystem::path> checkpoint;
    std::optional<std::filesystem::path> signer_set;
};

struct WsOutcome {
    std::vector<std::string> log;  // lines for standard output, in order
    std::uint64_t anchor_epoch = 0;
    Hash32 anchor_root{};
    bool without_own_finality = false;
};

// A refusal to start; the caller turns it into a permission-denied failure.
struct WsRefusal {
    std::string text;
};

// Either a refusal or an I/O-style error (invalid data for the file problems the gate finds).
using BootError = std::variant<WsRefusal, IoError>;

// The node's own finalized checkpoint.
struct OwnFinalized {
    std::uint64_t epoch = 0;
    Hash32 root{};
};

// (epoch, canonical block id at that epoch's boundary), for epochs 0 to the finalized one, ascending.
using CheckpointList = std::vector<std::pair<std::uint64_t, Hash32>>;
// Is this id a block of the local canonical chain?
using CanonicalQuery = std::function<bool(const Hash32&)>;

// The publication text that the refusals end with.
std::string_view where_checkpoints_come_from();

// Chooses the anchor (the stored ws_latest.bin, a supplied envelope, or the genesis anchor, which the
// first start stores), persists a strictly newer supplied checkpoint, compares it with the node's own
// finality and refuses to start on knowledge older than the weak-subjectivity window.
Result<WsOutcome, BootError> boot(const WsConfig& cfg, const std::filesystem::path& data_dir, std::uint32_t network_id,
                                  const Hash32& genesis_root, const WeakSubjectivityCheckpoint& genesis_anchor,
                                  std::uint64_t current_epoch, bool has_own_finality, const OwnFinalized& own,
                                  const CheckpointList& checkpoints, const CanonicalQuery& is_canonical,
                                  env::Env& e = env::posix_env());

}  // namespace pelun_pos::ws_boot
