/*
 * Reads, writes and checks the weak-subjectivity ceremony files (partial signatures, signed
 * checkpoint envelopes and signer sets), each opening with a fixed magic string, then combines
 * partials into an envelope and gates node start-up on checkpoint age. boot() first loads the
 * stored anchor from LATEST_FILE, or writes the genesis anchor on a first start. It then lets
 * supplied() verify an envelope given on the command line and possibly adopt it, updating the
 * shared anchor and WsOutcome log by reference. Finally it compares the ages of the node's own
 * finality and of the anchor against the freshness and window thresholds, and either refuses or
 * logs and returns.
 */
#include "pelun-pos-node/src/chain/ws_boot.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <type_traits>

#include "common/src/arith.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/keccak.hpp"

namespace pelun_pos::ws_boot {

namespace ws = pelun_pos_committee::ws;
using pelun::Err;
using pelun::IoKind;

namespace {

Err<DecodeErr> fail(std::string_view text) { return Err(DecodeErr{text}); }

bool has_magic(ByteView head, std::string_view magic) {
    // The four-iterator std::equal also compares lengths, so a head whose size differs from the
    // magic never matches.
    return std::equal(head.begin(), head.end(), magic.begin(), magic.end());
}

// The magic goes in bare, with no length word or terminator; decoders read back exactly
// magic.size() bytes.
void put_magic(Bytes& out, std::string_view magic) { out.insert(out.end(), magic.begin(), magic.end()); }

IoError invalid_data(std::string text) { return IoError{IoKind::InvalidData, std::move(text)}; }

}  // namespace

// ---- Ceremony files -------------------------------------------------------------------------------

Bytes encode_partial_file(const PartialSignature& p) {
    Bytes out;
    // Layout: magic, the 32-byte ws digest, one signer-index byte, then the signature through
    // codec::put_bytes. decode_partial_file reads the fields back in this order.
    out.reserve(PARTIAL_HEADER_BYTES + p.signature.size());
    put_magic(out, PARTIAL_MAGIC);
    pelun::put_raw(out, p.ws_digest);
    pelun::put_u8(out, p.signer_index);
    codec::put_bytes(out, p.signature);
    return out;
}

Bytes encode_envelope_file(const CheckpointEnvelope& e) {
    std::size_t total = ENVELOPE_HEADER_BYTES;
    // The total is only a reserve hint: 5 bytes per signature for its index byte and length word,
    // plus the signature. A wrong estimate costs a reallocation, not a different encoding.
    for (const auto& s : e.signatures) total += 5 + s.signature.size();
    Bytes out;
    out.reserve(total);
    put_magic(out, ENVELOPE_MAGIC);
    // The checkpoint is written as its fixed-size canonical bytes, so the envelope decoder can
    // read ws::CHECKPOINT_BYTES without a length word.
    pelun::put_raw(out, e.checkpoint.canonical_bytes());
    pelun::put_u32(out, static_cast<std::uint32_t>(e.signatures.size()));
    for (const auto& s : e.signatures) {
        pelun::put_u8(out, s.signer_index);
        codec::put_bytes(out, s.signature);
    }
    return out;
}

Bytes encode_signer_set_file(const SignerSet& set) {
    Bytes out;
    // Layout: magic; id, threshold and min_external as u32; adopted_epoch as u64; a u32 member
    // count; then one flag byte and the raw key per member. Keys carry no length, so each must be
    // exactly ws::MEMBER_KEY_BYTES to decode again.
    out.reserve(SIGNER_SET_HEADER_BYTES + SIGNER_SLOT_BYTES * set.members.size());
    put_magic(out, SIGNER_SET_MAGIC);
    pelun::put_u32(out, set.id);
    pelun::put_u32(out, static_cast<std::uint32_t>(set.threshold));
    pelun::put_u32(out, static_cast<std::uint32_t>(set.min_external));
    pelun::put_u64(out, set.adopted_epoch);
    pelun::put_u32(out, static_cast<std::uint32_t>(set.members.size()));
    for (const auto& m : set.members) {
        pelun::put_u8(out, m.external ? 1 : 0);
        pelun::put_raw(out, m.public_key);
    }
    return out;
}

Result<PartialSignature, DecodeErr> decode_partial_file(ByteView bytes) {
    codec::Reader r(bytes);
    // Magic is read before anything else, so a file shorter than the magic fails with the reader's
    // error rather than E_NOT_PARTIAL.
    auto magic = r.raw(PARTIAL_MAGIC.size());
    if (!magic) return Err(magic.error());
    if (!has_magic(*magic, PARTIAL_MAGIC)) return fail(E_NOT_PARTIAL);
    PartialSignature p;
    auto digest = r.array32();
    if (!digest) return Err(digest.error());
    p.ws_digest = *digest;
    auto index = r.u8();
    if (!index) return Err(index.error());
    p.signer_index = *index;
    auto sig = r.bytes();  // length word, then its cap, then the bytes
    if (!sig) return Err(sig.error());
    p.signature = std::move(sig).value();
    // finish() runs only after every field is read, so whatever it rejects about the reader's
    // final position fails the whole file.
    if (auto end = r.finish(); !end) return Err(end.error());
    return p;
}

Result<WeakSubjectivityCheckpoint, DecodeErr> decode_checkpoint(const CheckpointBytes& bytes) {
    codec::Reader r(ByteView(bytes.data(), bytes.size()));
    WeakSubjectivityCheckpoint c;
    // The reads cannot run short: the input is exactly the 154 bytes they cover.
    c.version = *r.u16();
    c.network_id = *r.u32();
    c.genesis_root = *r.array32();
    c.epoch = *r.u64();
    c.block_root = *r.array32();
    c.state_root = *r.array32();
    c.validator_set_root = *r.array32();
    c.issued_at = *r.u64();
    c.signer_set_id = *r.u32();
    // Re-encoding must give back the input byte for byte, so any bytes the decoded fields would
    // not reproduce are refused as E_CHECKPOINT_DISAGREES.
    if (c.canonical_bytes() != bytes) return fail(E_CHECKPOINT_DISAGREES);
    return c;
}

Result<CheckpointEnvelope, DecodeErr> decode_envelope_file(ByteView bytes) {
    codec::Reader r(bytes);
    auto magic = r.raw(ENVELOPE_MAGIC.size());
    if (!magic) return Err(magic.error());
    if (!has_magic(*magic, ENVELOPE_MAGIC)) return fail(E_NOT_ENVELOPE);
    // The checkpoint is copied into a fixed array and decoded by decode_checkpoint, so envelope
    // checkpoints pass the same round-trip check as the stored anchor.
    auto raw = r.raw(ws::CHECKPOINT_BYTES);
    if (!raw) return Err(raw.error());
    CheckpointBytes cb;
    std::copy(raw->begin(), raw->end(), cb.begin());
    auto c = decode_checkpoint(cb);
    if (!c) return Err(c.error());
    CheckpointEnvelope e{*c, {}};
    auto n = r.u32();
    if (!n) return Err(n.error());
    // The cap is checked before reserve, so the count word alone cannot demand a large allocation.
    if (*n > MAX_ENVELOPE_ENTRIES) return fail(E_ENVELOPE_COUNT);
    e.signatures.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto index = r.u8();
        if (!index) return Err(index.error());
        auto sig = r.bytes();
        if (!sig) return Err(sig.error());
        // Entries keep file order; nothing here checks that indices are ascending or distinct.
        e.signatures.push_back({*index, std::move(sig).value()});
    }
    if (auto end = r.finish(); !end) return Err(end.error());
    return e;
}

Result<SignerSet, DecodeErr> decode_signer_set_file(ByteView bytes) {
    codec::Reader r(bytes);
    auto magic = r.raw(SIGNER_SET_MAGIC.size());
    if (!magic) return Err(magic.error());
    if (!has_magic(*magic, SIGNER_SET_MAGIC)) return fail(E_NOT_SIGNER_SET);
    // One length check covers the five fixed fields: id, threshold and min_external (4 bytes
    // each), adopted_epoch (8) and count (4). That is what makes the unchecked dereferences below
    // sound.
    if (r.remaining() < SIGNER_SET_HEADER_BYTES - SIGNER_SET_MAGIC.size()) return fail(codec::E_TRUNCATED);
    SignerSet s;
    s.id = *r.u32();
    s.threshold = *r.u32();
    s.min_external = *r.u32();
    s.adopted_epoch = *r.u64();
    const std::uint32_t n = *r.u32();
    // As with envelopes, the count is capped before it sizes the reserve.
    if (n > MAX_SIGNER_SLOTS) return fail(E_SIGNER_COUNT);
    s.members.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // The flag is judged before the slot's completeness.
        auto flag = r.u8();
        if (!flag) return Err(flag.error());
        // Only 0 and 1 are valid flags, so the flag has a single encoding and re-encoding
        // reproduces the file.
        if (*flag > 1) return fail(E_EXTERNAL_FLAG);
        auto key = r.raw(ws::MEMBER_KEY_BYTES);
        if (!key) return Err(key.error());
        s.members.push_back({*flag == 1, Bytes(key->begin(), key->end())});
    }
    if (auto end = r.finish(); !end) return Err(end.error());
    // Quorum shape: threshold at least 1 and at most the member count, and min_external no larger
    // than threshold. For example, 3 members with threshold 2 and min_external 1 pass, while
    // threshold 4 over 3 members fails.
    if (s.threshold == 0 || n < s.threshold || s.min_external > s.threshold) return fail(E_QUORUM_SHAPE);
    // The optional pair is true only when two slots share a key.
    if (duplicate_key_slots(s.members)) return fail(E_SAME_KEY);
    // Refuses any adopted_epoch above UINT64_MAX - HARD_STOP_EPOCHS. For every accepted set,
    // hard_stop_epoch's saturating add is therefore exact and never clamps.
    if (s.adopted_epoch >= UINT64_MAX - ws::HARD_STOP_EPOCHS + 1) return fail(E_ADOPTED_SATURATES);
    return s;
}

std::optional<std::pair<std::size_t, std::size_t>> duplicate_key_slots(
    const std::vector<pelun_pos_committee::ws::SignerMember>& members) {
    // Compares every pair, i before j, and returns the first equal pair in that order; the member
    // count is bounded by MAX_SIGNER_SLOTS at decode.
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = i + 1; j < members.size(); ++j)
            if (members[i].public_key == members[j].public_key) return std::pair{i, j};
    return std::nullopt;
}

// ---- ws_latest.bin, shapes, combine and the Falcon-1024 verifier ----------------------------------

Result<Unit, IoError> save_latest(const std::filesystem::path& data_dir, const WeakSubjectivityCheckpoint& c,
                                  env::Env& e) {
    const std::string dir = data_dir.string();
    // Writes the canonical bytes to LATEST_TMP_FILE and has env::replace_file put them in place as
    // LATEST_FILE inside data_dir.
    const CheckpointBytes b = c.canonical_bytes();
    return env::replace_file(e, env::join(dir, std::string(LATEST_TMP_FILE)), env::join(dir, std::string(LATEST_FILE)),
                             dir, ByteView(b.data(), b.size()));
}

std::optional<ShapePolicy> shape_policy_of(const SignerSet& set) {
    std::uint64_t external = 0;
    for (const auto& m : set.members) external += m.external ? 1 : 0;
    // A set matches a phase only when threshold, member count and min_external all equal the
    // phase's exactly and its flagged-external members reach min_external. PHASE_A is tried first.
    for (const ShapePolicy& p : {PHASE_A, PHASE_B}) {
        if (set.threshold == p.threshold && set.members.size() == p.signers && set.min_external == p.min_external &&
            external >= p.min_external)
            return p;
    }
    return std::nullopt;
}

std::string shape_policy_refusal(std::string_view label, const SignerSet& set) {
    return fmt::format(
        "signer set {} REFUSED: its shape ({}-of-{}, >= {} external) is neither Phase A ({}-of-{}, >= {} external) nor Phase B ({}-of-{}, >= {} external); a weak-subjectivity root of trust with any other arrangement is not accepted by this node",
        label, set.threshold, set.members.size(), set.min_external, PHASE_A.threshold, PHASE_A.signers,
        PHASE_A.min_external, PHASE_B.threshold, PHASE_B.signers, PHASE_B.min_external);
}

std::string debug_string(const CombineReject& r) {
    using R = CombineReject;
    // Only the two combine-specific alternatives are formatted here. Every other alternative is
    // wrapped in a ws::EnvelopeReject and formatted by ws::debug_string.
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, R::OutsideArrangementWindow>)
                return fmt::format("OutsideArrangementWindow {{ adopted_epoch: {}, hard_stop_epoch: {} }}",
                                   c.adopted_epoch, c.hard_stop_epoch);
            else if constexpr (std::is_same_v<C, R::DigestMismatch>)
                return fmt::format("DigestMismatch {{ index: {} }}", c.index);
            else  // a case envelope verification shares
                return ws::debug_string(ws::EnvelopeReject{c});
        },
        r.v);
}

// Saturating, so the result is at most UINT64_MAX; decode_signer_set_file already refuses sets for
// which the add would saturate.
std::uint64_t hard_stop_epoch(const SignerSet& set) { return pelun::sat_add(set.adopted_epoch, ws::HARD_STOP_EPOCHS); }

Result<CheckpointEnvelope, CombineReject> combine(const WeakSubjectivityCheckpoint& c, const SignerSet& set,
                                                  const std::vector<PartialSignature>& partials) {
    using R = CombineReject;
    auto reject = [](auto alternative) { return Err(R{alternative}); };
    // Checks run in a fixed order, so the first failing one names the rejection: version, reserved
    // id 0, set id, then the epoch window.
    if (c.version != ws::CHECKPOINT_VERSION) return reject(R::WrongVersion{c.version});
    if (c.signer_set_id == 0 || set.id == 0) return reject(R::ReservedSignerSet{});
    if (c.signer_set_id != set.id) return reject(R::WrongSignerSet{c.signer_set_id, set.id});
    const std::uint64_t hard = hard_stop_epoch(set);
    // Both window ends are inclusive. With adopted_epoch 100 and HARD_STOP_EPOCHS 50, epochs 100
    // through 150 are accepted.
    if (c.epoch < set.adopted_epoch || c.epoch > hard) return reject(R::OutsideArrangementWindow{set.adopted_epoch, hard});

    const Hash32 digest = c.ws_digest();
    // 256 flags cover every u8 index. The index is checked against the member count before it is
    // used, so later member lookups stay in range.
    std::array<bool, 256> seen{};
    for (const PartialSignature& p : partials) {
        if (p.signer_index >= set.members.size()) return reject(R::UnknownSignerIndex{p.signer_index});
        if (seen[p.signer_index]) return reject(R::DuplicateSigner{p.signer_index});
        seen[p.signer_index] = true;
        // Partials are judged in list order, so the first bad index, repeat or digest decides the
        // rejection.
        if (p.ws_digest != digest) return reject(R::DigestMismatch{p.signer_index});
    }
    const std::uint64_t got = partials.size();
    // After the loop every partial has a distinct index, so the count is the number of distinct
    // signers. For example, two partials against threshold 3 give QuorumNotReached{2, 3}.
    if (got < set.threshold) return reject(R::QuorumNotReached{got, set.threshold});
    std::uint64_t external = 0;
    // Counts signers whose slot is flagged external, not the set's external members overall.
    for (const PartialSignature& p : partials) external += set.members[p.signer_index].external ? 1 : 0;
    if (external < set.min_external) return reject(R::ExternalQuorumNotReached{external, set.min_external});

    CheckpointEnvelope e{c, {}};
    e.signatures.reserve(partials.size());
    // combine compares digests only and does not check any signature; supplied() verifies the
    // envelope when a node boots with it.
    for (const PartialSignature& p : partials) e.signatures.push_back({p.signer_index, p.signature});
    // Indices are distinct here, so ascending order is fully determined whatever order the
    // partials came in.
    std::stable_sort(e.signatures.begin(), e.signatures.end(),
                     [](const auto& a, const auto& b) { return a.signer_index < b.signer_index; });
    return e;
}

bool WsHybridVerifier::verify_falcon1024(ByteView public_key, const Hash32& message, ByteView signature) const {
    // A key of the wrong length or an oversized signature is refused as false without reaching the
    // Falcon-1024 verifier.
    if (public_key.size() != pelun_crypto::falcon1024::PUBLIC_KEY_BYTES ||
        signature.size() > pelun_crypto::falcon1024::MAX_SIGNATURE_BYTES)
        return false;
    return pelun_crypto::falcon1024::verify(public_key, ByteView(message.data(), message.size()), signature);
}

// ---- The boot-time gate ---------------------------------------------------------------------------

std::string_view where_checkpoints_come_from() {
    static constexpr std::string_view text =
        "To obtain a checkpoint (PELUN-WEAK-SUBJECTIVITY.md §2.3, §4.1):\n"
        "  1. Fetch the latest signed checkpoint envelope from a channel you trust: the project's web site, the release pages of its code-hosting services, the explorer front page, or the announcement channel.\n"
        "  2. Compare its 64-hex ws digest across AT LEAST TWO independent channels — agreement across independent operators is the evidence, not the artifact's say-so.\n"
        "  3. Restart with:  --ws-checkpoint <file>   (on devnet builds also --ws-signer-set <file>, since no signer arrangement is baked in).";
    return text;
}

namespace {

using Boot = Result<WsOutcome, BootError>;

// BootError has two kinds here: io carries an IoError, mostly InvalidData, while refuse carries a
// WsRefusal text.
Err<BootError> io(IoError e) { return Err(BootError{std::move(e)}); }
Err<BootError> refuse(std::string text) { return Err(BootError{WsRefusal{std::move(text)}}); }

std::string hex(const Hash32& h) { return codec::hex32(h); }

// The supplied envelope's checks and its comparison with the stored anchor (which it may replace).
std::optional<Err<BootError>> supplied(const WsConfig& cfg, const std::filesystem::path& data_dir,
                                       std::uint32_t network_id, const Hash32& genesis_root, bool has_own_finality,
                                       const CheckpointList& checkpoints, env::Env& e, WsOutcome& out,
                                       WeakSubjectivityCheckpoint& anchor) {
    // Returns nullopt when boot may continue, including when the checkpoint is ignored, and an Err
    // to stop. It is only called when cfg.checkpoint is set.
    const std::string env_path = cfg.checkpoint->string();
    auto env_bytes = env::read_file(e, env_path);
    if (!env_bytes) return io(env_bytes.error());
    auto envelope = decode_envelope_file(*env_bytes);
    if (!envelope) return io(invalid_data(fmt::format("{}: {}", env_path, envelope.error().to_string())));
    const WeakSubjectivityCheckpoint& c = envelope->checkpoint;

    if (!cfg.signer_set) {
        return io(invalid_data(
            "--ws-checkpoint given but no signer arrangement is known: this devnet build bakes no Phase A keys, so pass --ws-signer-set <file> (release builds will carry the arrangement of PELUN-WEAK-SUBJECTIVITY.md §6)"));
    }
    const std::string set_path = cfg.signer_set->string();
    auto set_bytes = env::read_file(e, set_path);
    if (!set_bytes) return io(set_bytes.error());
    auto set = decode_signer_set_file(*set_bytes);
    if (!set) return io(invalid_data(fmt::format("{}: {}", set_path, set.error().to_string())));
    // The fingerprint is the SHA3-256 of the raw file bytes, which operators can compare across
    // channels.
    out.log.push_back(fmt::format("ws signer arrangement {} fingerprint (SHA3-256 of {}): {}", set->id, set_path,
                                  hex(pelun_crypto::sha3_256(*set_bytes))));

    const auto policy = shape_policy_of(*set);
    // The shape policy is settled first, and verification is then held to that phase's threshold,
    // signer count and external minimum.
    if (!policy) return io(invalid_data(shape_policy_refusal(set_path, *set)));
    const Hash32 digest = c.ws_digest();
    auto verdict = ws::verify_envelope_with_shape_policy(*envelope, *set, network_id, genesis_root, policy->threshold,
                                                         policy->signers, policy->min_external, WsHybridVerifier{});
    if (!verdict) {
        return io(invalid_data(fmt::format("checkpoint envelope {} REFUSED: {} (ws digest {})", env_path,
                                           ws::debug_string(verdict.error()), hex(digest))));
    }
    const std::uint64_t hard = hard_stop_epoch(*set);
    // The same inclusive window as combine, checked again with a message aimed at an adopted_epoch
    // set in the future.
    if (c.epoch < set->adopted_epoch || c.epoch > hard) {
        return io(invalid_data(fmt::format(
            "checkpoint envelope {} REFUSED: epoch {} is outside arrangement {}'s §6.3 validity window [{}, {}].\n"
            "  An arrangement may not attest an epoch from before it was adopted. If the checkpoint epoch looks right, the arrangement's adopted_epoch is wrong — and an adopted_epoch in the future is exactly how the dead-man's switch gets pushed past every epoch this chain will reach, silently and permanently.\n"
            "  ws digest {}",
            env_path, c.epoch, set->id, set->adopted_epoch, hard, hex(digest))));
    }
    // A true verdict is logged as an overdue review inside the grace period; boot still continues.
    if (*verdict) {
        out.log.push_back(fmt::format(
            "WARNING: signer arrangement {} is past its 12-month review deadline (inside grace). The review ADR is overdue — §6.3.", set->id));
    }

    // Compared only when the node's own checkpoint list has an entry at the envelope's epoch. A
    // mismatch logs WS_CONFLICT and returns before ws::accept, so the stored anchor is neither
    // replaced nor saved.
    if (has_own_finality) {
        auto it = std::find_if(checkpoints.begin(), checkpoints.end(),
                               [&](const auto& entry) { return entry.first == c.epoch; });
        if (it != checkpoints.end()) {
            if (it->second != c.block_root) {
                // A checkpoint never overrides the node's own finality: logged, and the anchor stays.
                out.log.push_back(fmt::format(
                    "########################################################\n"
                    "WS_CONFLICT: the published checkpoint contradicts this node's OWN finality at epoch {}.\n"
                    "  local finalized root: {}\n"
                    "  published root:       {}\n"
                    "A checkpoint can never override a running node's finality — NOT reorganizing, KEEPING this database. Alert the operator and the publication channels: either the signers published a false checkpoint or this node is on a forged branch.\n"
                    "########################################################",
                    c.epoch, hex(it->second), hex(c.block_root)));
                return std::nullopt;
            }
            out.log.push_back(fmt::format("ws checkpoint at epoch {} is consistent with own finality", c.epoch));
        }
    }

    switch (ws::accept(anchor, c)) {
        case ws::AcceptDecision::Adopt:
            // The file is saved before the in-memory anchor changes, so a failed save stops boot
            // with the old anchor untouched.
            if (auto s = save_latest(data_dir, c, e); !s) return io(s.error());
            anchor = c;
            break;
        case ws::AcceptDecision::Keep:
            out.log.push_back(fmt::format(
                "ws checkpoint at epoch {} is not newer than stored ws_latest (epoch {}); logged and ignored (anti-rollback, §4.1)",
                c.epoch, anchor.epoch));
            break;
        case ws::AcceptDecision::Conflict:
            return refuse(fmt::format(
                "WS_CONFLICT (equivocal checkpoint): the supplied checkpoint carries the same epoch {} as the stored ws_latest but a different digest.\n"
                "  stored digest:   {}\n"
                "  incoming digest: {}\n"
                "Two validly-signed checkpoints for one epoch mean a quietly-replaced publication or an equivocal quorum — never a silent overwrite. Refusing to start; verify the digest across independent publication channels before trusting either artifact.",
                c.epoch, hex(anchor.ws_digest()), hex(digest)));
    }
    return std::nullopt;
}

}  // namespace

Result<WsOutcome, BootError> boot(const WsConfig& cfg, const std::filesystem::path& data_dir, std::uint32_t network_id,
                                  const Hash32& genesis_root, const WeakSubjectivityCheckpoint& genesis_anchor,
                                  std::uint64_t current_epoch, bool has_own_finality, const OwnFinalized& own,
                                  const CheckpointList& checkpoints, const CanonicalQuery& is_canonical, env::Env& e) {
    WsOutcome out;

    // 1. The stored anchor; the first start stores the genesis anchor.
    WeakSubjectivityCheckpoint anchor;
    const std::string latest = env::join(data_dir.string(), std::string(LATEST_FILE));
    // Any stored size other than exactly ws::CHECKPOINT_BYTES, short or long, is refused just
    // below.
    auto stored = env::read_file(e, latest, ws::CHECKPOINT_BYTES + 1);
    if (!stored) {
        // Only a missing file counts as a first start; every other read error stops boot.
        if (stored.error().kind != IoKind::NotFound) return io(stored.error());
        if (auto s = save_latest(data_dir, genesis_anchor, e); !s) return io(s.error());
        anchor = genesis_anchor;
    } else {
        if (stored->size() != ws::CHECKPOINT_BYTES) {
            return io(invalid_data(fmt::format("{}: {}", latest, DecodeErr{E_CHECKPOINT_LENGTH}.to_string())));
        }
        CheckpointBytes cb;
        std::copy(stored->begin(), stored->end(), cb.begin());
        auto c = decode_checkpoint(cb);
        if (!c) return io(invalid_data(fmt::format("{}: {}", latest, c.error().to_string())));
        // A stored anchor from another network id or genesis root is refused rather than
        // overwritten.
        if (c->network_id != network_id || c->genesis_root != genesis_root) {
            return io(invalid_data(fmt::format(
                "{} belongs to a different network; refusing (delete it yourself if that is really what you want)",
                latest)));
        }
        anchor = *c;
    }

    // 2. A supplied checkpoint.
    if (cfg.checkpoint) {
        // supplied() may replace anchor, so the ages below use the newest accepted checkpoint.
        if (auto failed = supplied(cfg, data_dir, network_id, genesis_root, has_own_finality, checkpoints, e, out,
                                   anchor))
            return std::move(*failed);
    }

    // 3. Ages, never below zero.
    const std::uint64_t own_age = pelun::sat_sub(current_epoch, own.epoch);
    const std::uint64_t anchor_age = pelun::sat_sub(current_epoch, anchor.epoch);

    if (has_own_finality) {
        // 4. A node with finality of its own.
        if (own_age >= WS_FRESHNESS_EPOCHS && own_age < WS_WINDOW_EPOCHS) {
            out.log.push_back(fmt::format(
                "WARNING: this node's finalized knowledge is {} epochs old — inside the weak-subjectivity window ({} epochs) but past the freshness threshold ({}). Resuming from own finality, but fetch a fresh checkpoint (--ws-checkpoint) before following any peer that offers a competing finalized branch.",
                own_age, WS_WINDOW_EPOCHS, WS_FRESHNESS_EPOCHS));
        } else if (own_age >= WS_WINDOW_EPOCHS && anchor_age >= WS_WINDOW_EPOCHS) {
            return refuse(fmt::format(
                "ERR_WS_STALE: this node's own finalized knowledge is {} epochs old — at or beyond the weak-subjectivity window of {} epochs (≈ {} days at the mainnet slot cadence). Every validator that signed this database's finality markers may already have withdrawn, and could sign a conflicting continuation for free; the local markers are no longer a defense, so no peer can be safely followed. This refusal is the mechanism working, not a fault. Recover by obtaining a recent signed checkpoint OUT OF BAND (see below) and restarting with --ws-checkpoint <file>.\n"
                "\n"
                "{}",
                own_age, WS_WINDOW_EPOCHS, WS_WINDOW_DAYS, where_checkpoints_come_from()));
        } else if (own_age >= WS_WINDOW_EPOCHS) {
            // Descent means the anchor's block is canonical locally or is the node's own finalized
            // root.
            const bool descends = is_canonical(anchor.block_root) || anchor.block_root == own.root;
            if (!descends) {
                return refuse(fmt::format(
                    "ERR_WS_STALE recovery halted: the fresh checkpoint does not verifiably descend from this node's finalized head, and the node will NOT silently discard its database — whichever side is wrong, that is how evidence disappears.\n"
                    "  local finalized root: {}\n"
                    "  checkpoint root:      {}\n"
                    "Either local history was forged while the node was away, or the published checkpoint is wrong (or, at this devnet stage, the checkpoint is simply beyond the local head and header-sync-forward is not implemented). Resuming requires an explicit operator decision: compare both roots against operators you trust, then move the data dir aside by hand. (--ws-accept-reorg is not implemented yet.)",
                    hex(own.root), hex(anchor.block_root)));
            }
            out.log.push_back(fmt::format(
                "own finality is {} epochs old (beyond the {}-epoch window) but a fresh checkpoint at epoch {} descends from local history: continuing forward under it.",
                own_age, WS_WINDOW_EPOCHS, anchor.epoch));
        }
    } else {
        // 4'. A fresh node.
        const std::string label = anchor.signer_set_id != 0 ? fmt::format("a checkpoint at epoch {}", anchor.epoch)
                                                            : std::string("the genesis anchor");
        // A node without finality of its own depends on the anchor alone, so an anchor at or past
        // the window stops boot.
        if (anchor_age >= WS_WINDOW_EPOCHS) {
            return refuse(fmt::format(
                "ERR_WS_REQUIRE_CHECKPOINT: refusing to sync — and this is the mechanism working, not a fault.\n"
                "\n"
                "This node has no finalized history of its own, and its only trust anchor ({}) is {} epochs old — at or beyond the weak-subjectivity window of {} epochs (≈ {} days at the mainnet slot cadence). Under proof of stake, validators who exited and withdrew long ago can sign a complete forged history at zero cost; beyond the window, nothing inside the protocol lets a syncing node tell that forgery from the chain the network actually lived. A recent checkpoint obtained OUT OF BAND is the only sound way in.\n"
                "\n"
                "{}",
                label, anchor_age, WS_WINDOW_EPOCHS, WS_WINDOW_DAYS, where_checkpoints_come_from()));
        }
        const std::string short_label = anchor.signer_set_id != 0 ? fmt::format("checkpoint epoch {}", anchor.epoch)
                                                                  : std::string("the genesis anchor");
        out.log.push_back(
            fmt::format("fresh node: syncing under {} (age {} of {} epochs)", short_label, anchor_age, WS_WINDOW_EPOCHS));
    }

    // 5.
    out.anchor_epoch = anchor.epoch;
    out.anchor_root = anchor.block_root;
    out.without_own_finality = !has_own_finality;
    return out;
}

}  // namespace pelun_pos::ws_boot
