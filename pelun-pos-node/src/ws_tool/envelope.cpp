// ws-envelope (partials assembled into an envelope that a node would accept) and ws-verify (a
// checkpoint or partial shown for comparison, or an envelope judged as a booting node judges it),
// with the per-signature probe, the counters and the explanations of every refusal.
#include <fmt/format.h>
#include <type_traits>

#include "common/src/arith.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/ws_tool/ws_tool.hpp"

namespace pelun_pos::ws_tool {

namespace ws = pelun_pos_committee::ws;
using pelun::Err;

namespace {

// Saturating subtraction: the result is clamped at zero instead of wrapping, so sat_sub(3, 5) is
// 0, not 2^64 - 2. The freshness age and the "collect N more" and "valid indices 0..N" texts use
// it, so a checkpoint epoch ahead of now, a surplus of signatures or an empty arrangement all
// print 0.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// "who" of a combine explanation: the slot named by an index, by its subset.
std::string who(std::uint8_t index, const SignerSet& set) {
    // The index in a combine rejection may lie outside the arrangement. With three members, index
    // 7 takes this branch and gets its own wording instead of reading past the end of members.
    if (index >= set.members.size()) return fmt::format("index {} (not in this arrangement)", index);
    return set.members[index].external ? fmt::format("index {} (the EXTERNAL signer)", index)
                                       : fmt::format("index {} (an internal signer)", index);
}

// True only when each of the 32 bytes is zero. A single non-zero byte anywhere returns false at
// once.
bool all_zero(const Hash32& h) {
    for (auto b : h) {
        if (b != 0) return false;
    }
    return true;
}

// The field lines of a checkpoint, labels padded to 18 characters.
std::string checkpoint_fields(const WeakSubjectivityCheckpoint& c, std::string_view zero_marker) {
    // Builds the indented field block that ws-verify prints for both a bare checkpoint and an
    // envelope. The network id uses {:#010x}: a 0x prefix plus eight zero-padded hex digits, so id
    // 1 prints as 0x00000001.
    std::string s;
    s += fmt::format("  format version    {}\n", c.version);
    s += fmt::format("  network id        {:#010x}\n", c.network_id);
    s += fmt::format("  genesis root      {}\n", codec::hex32(c.genesis_root));
    s += fmt::format("  epoch             {}\n", c.epoch);
    s += fmt::format("  block root        {}\n", codec::hex32(c.block_root));
    s += fmt::format("  state root        {}\n", codec::hex32(c.state_root));
    // zero_marker is appended only for an all-zero validator-set root. Otherwise an empty view
    // adds nothing, so each caller can choose its own note for that case.
    s += fmt::format("  validator set     {}{}\n", codec::hex32(c.validator_set_root),
                     all_zero(c.validator_set_root) ? zero_marker : std::string_view());
    s += fmt::format("  issued at         {}\n", c.issued_at);
    s += fmt::format("  signer set id     {}\n", c.signer_set_id);
    // The digest is recomputed from the fields above through ws_digest, not read from the file.
    // Since it covers issued_at as well, it is the value an operator compares against the
    // announced one.
    s += fmt::format("  WS DIGEST         {}\n", codec::hex32(c.ws_digest()));
    return s;
}

// A --sig value: the index before its first colon, the file after it.
struct SigSource {
    std::uint8_t index = 0;
    std::string file;
};

// Splits at the first colon only, so "1:/tmp/a:b" gives index 1 and file "/tmp/a:b". An empty file
// part is not rejected here; the later read_bytes call reports it.
Res<SigSource> parse_sig(const std::string& value) {
    const auto colon = value.find(':');
    if (colon == std::string::npos) return Err(fmt::format("--sig `{}`: expected <index>:<sigfile>", value));
    // The index must parse as a uint8_t, so anything parse_plus_decimal refuses, including values
    // too large for that type, produces the error below.
    const auto index = parse_plus_decimal<std::uint8_t>(std::string_view(value).substr(0, colon));
    if (!index) return Err(fmt::format("--sig `{}`: index must be the signer's 0-based position", value));
    return SigSource{*index, value.substr(colon + 1)};
}

std::string indices_debug(const std::vector<std::uint8_t>& v) {
    std::string s = "[";
    // to_string receives the uint8_t promoted to int, so the output is a number and not a
    // character. {1, 3} becomes "[1, 3]" and an empty vector becomes "[]".
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

Res<Unit> inspect_checkpoint(const std::string& path) {
    auto c = load_checkpoint(path);
    if (!c) return Err(c.error());
    // The size printed is the constant CHECKPOINT_BYTES, not a measured size. load_checkpoint has
    // already succeeded by this point.
    out(fmt::format("CHECKPOINT  {}  ({} bytes)\n", path, ws::CHECKPOINT_BYTES));
    out(checkpoint_fields(*c, "   (all-zero placeholder)"));
    out("\n");
    out("Compare that digest against the one the coordinator announced, through a channel that is not the one this "
        "file arrived on. If they differ, STOP \u2014 do not sign.\n");
    out("Note that `issued at` is inside the digest, so two mints of the SAME epoch at different times are two "
        "different artifacts. A node that stored one and is later given the other refuses to boot (WS_CONFLICT). "
        "Sign the mint you were given; do not re-mint.\n");
    return Unit{};
}

Res<Unit> inspect_partial(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return Err(bytes.error());
    // Only the partial-file format is accepted here. ws-envelope, by contrast, falls back to
    // reading a bare hex signature, which this inspector refuses with the explanation below.
    auto p = ws_boot::decode_partial_file(*bytes);
    if (!p) {
        return Err(fmt::format("{}: {}. A bare hex signature is not a partial \u2014 it carries no record of what was "
                               "signed. Re-run ws-sign on a build that writes PNSKWSP1 files.",
                               path, p.error().to_string()));
    }
    out(fmt::format("PARTIAL SIGNATURE  {}\n", path));
    // Nothing here checks the signature against a key. The index and digest are printed as the
    // file states them, so an operator can compare the digest with the checkpoint's before
    // assembly.
    out(fmt::format("  signer index      {}\n", p->signer_index));
    out(fmt::format("  signed ws digest  {}\n", codec::hex32(p->ws_digest)));
    out(fmt::format("  signature bytes   {}\n", p->signature.size()));
    out("\n");
    out(fmt::format("This file proves nothing on its own: the signature is checked only when the arrangement says "
                    "which key sits at index {}. What it does tell you, before any assembly, is which checkpoint this "
                    "signer actually signed.\n",
                    p->signer_index));
    return Unit{};
}

// Full envelope check in a fixed order: load the three required inputs, print the checkpoint and
// the arrangement, warn about duplicate keys, refuse a shape with no policy, probe each signature,
// judge freshness, then run the verifier and the epoch window check. Only the last two decide the
// verdict.
Res<Unit> verify_envelope_cmd(Args args) {
    auto envelope_path = req(args, "--envelope");
    if (!envelope_path) return Err(envelope_path.error());
    auto set_path = req(args, "--signer-set");
    if (!set_path) return Err(set_path.error());
    auto genesis_path = req(args, "--genesis");
    if (!genesis_path) return Err(genesis_path.error());
    auto envelope = load_envelope(*envelope_path);
    if (!envelope) return Err(envelope.error());
    auto set = load_signer_set(*set_path);
    if (!set) return Err(set.error());
    auto identity = manifest_identity(*genesis_path);
    if (!identity) return Err(identity.error());
    const WeakSubjectivityCheckpoint& c = envelope->checkpoint;
    const Hash32 digest = c.ws_digest();
    // The review epoch is adopted_epoch plus REVIEW_DUE_EPOCHS with a saturating add, so an
    // adoption epoch near 2^64 caps at the maximum instead of wrapping below the adoption epoch.
    const std::uint64_t review = pelun::sat_add(set->adopted_epoch, ws::REVIEW_DUE_EPOCHS);
    const std::uint64_t hard = ws_boot::hard_stop_epoch(*set);

    out(fmt::format("ENVELOPE  {}\n", *envelope_path));
    out(checkpoint_fields(c, "   (all-zero placeholder \u2014 see the note below)"));
    out("\n");
    out(fmt::format("ARRANGEMENT  {}\n", *set_path));
    out(fmt::format("  quorum            {}-of-{}, at least {} external\n", set->threshold, set->members.size(),
                    set->min_external));
    out(fmt::format("  adopted at epoch  {}\n", set->adopted_epoch));
    out(fmt::format("  review due        epoch {} (envelopes warn after this)\n", review));
    out(fmt::format("  hard stop         epoch {} (envelopes REFUSED after this \u2014 \u00a76.3)\n", hard));
    out("\n");

    // distinct_signer_keys yields a description when the arrangement is unsound. Here it only
    // prints a warning and verification continues; ws-envelope refuses outright in the same case.
    if (auto dup = distinct_signer_keys(*set)) {
        out("!!!! UNSOUND ARRANGEMENT \u2014 DO NOT TRUST THIS ENVELOPE\n");
        out(fmt::format("     {}\n", *dup));
        out("     ws::verify_envelope will still ACCEPT it; the flaw is in the\n");
        out("     arrangement, not the signatures. Refuse the arrangement.\n");
        out("\n");
    }
    // Without a shape policy the verifier below cannot be called, so the command stops before
    // probing any signature.
    const auto policy = ws_boot::shape_policy_of(*set);
    if (!policy) {
        return Err(fmt::format("VERDICT: REFUSED \u2014 {}\n  A node given this arrangement refuses at boot before "
                               "checking any signature. Do not publish it.",
                               ws_boot::shape_policy_refusal(*set_path, *set)));
    }

    out(fmt::format("SIGNATURES  ({} listed)\n", envelope->signatures.size()));
    // Probes use the identity from the genesis manifest, not the checkpoint's own claims. A
    // checkpoint for another chain therefore shows every listed signature as INVALID.
    const auto probes = probe_signatures(*envelope, *set, identity->network_id, identity->genesis_root);
    for (const Probe& p : probes) {
        out(fmt::format("  index {:<3} {:<9} {}\n", p.index, p.valid ? "VALID" : "INVALID",
                        p.external ? "EXTERNAL" : "internal"));
    }
    out(fmt::format("  {} valid of {} listed; {} external of \u2265{} required\n", probe_valid_count(probes),
                    envelope->signatures.size(), probe_valid_external_count(probes), set->min_external));
    out("\n");

    std::optional<std::uint64_t> now;
    // An explicit --now-epoch takes precedence, and --rpc is consulted only when it is absent.
    // With neither flag, now stays empty and the freshness verdict is skipped rather than guessed.
    if (auto t = arg_value(args, "--now-epoch")) {
        now = parse_plus_decimal<std::uint64_t>(*t);
        if (!now) return Err(std::string("--now-epoch must be an epoch number"));
    } else if (auto endpoint = arg_value(args, "--rpc")) {
        auto info = rpc_call(*endpoint, "getchaininfo", {});
        if (!info) return Err(info.error());
        auto epoch = field_u64(*info, "epoch", "getchaininfo");
        if (!epoch) return Err(epoch.error());
        now = *epoch;
    }
    if (!now) {
        out(fmt::format("FRESHNESS  not evaluated (pass --rpc <host:port> or --now-epoch <n>). The window is {} epochs, "
                        "~{} days.\n",
                        ws_boot::WS_WINDOW_EPOCHS, ws_boot::WS_WINDOW_DAYS));
    } else {
        // Age is now minus the checkpoint epoch, clamped at zero. With now 100 and epoch 40 the
        // age is 60. An epoch ahead of now gives age 0, which counts as FRESH.
        const std::uint64_t age = sat_sub(*now, c.epoch);
        // Three bands, each with a strict upper bound: an age below WS_FRESHNESS_EPOCHS is FRESH,
        // an age below WS_WINDOW_EPOCHS is STALE, and anything from WS_WINDOW_EPOCHS upward is
        // EXPIRED. An age exactly equal to a threshold falls into the next band.
        const char* verdict =
            age < ws_boot::WS_FRESHNESS_EPOCHS ? "FRESH"
            : age < ws_boot::WS_WINDOW_EPOCHS
                ? "STALE \u2014 inside the window but past the freshness threshold; publish a newer one"
                : "EXPIRED \u2014 a fresh node given this checkpoint would STILL refuse to sync";
        out(fmt::format("FRESHNESS  epoch {} vs now {}: age {} of {} epochs (~{} days) \u2014 {}\n", c.epoch, *now, age,
                        ws_boot::WS_WINDOW_EPOCHS, ws_boot::WS_WINDOW_DAYS, verdict));
    }
    out("\n");

    // This is the same policy-bound verification ws-envelope runs before writing. Its success
    // value is tested again below: when it is true, the arrangement is past review but still
    // inside grace.
    auto verdict = ws::verify_envelope_with_shape_policy(*envelope, *set, identity->network_id, identity->genesis_root,
                                                         policy->threshold, policy->signers, policy->min_external,
                                                         ws_boot::WsHybridVerifier{});
    if (!verdict) {
        return Err(fmt::format("VERDICT: REFUSED \u2014 {}\n  {}\n  ws digest {}\n  A node given this envelope would "
                               "refuse to start. Do not publish it.",
                               ws::debug_string(verdict.error()), explain_reject(verdict.error(), *set),
                               codec::hex32(digest)));
    }
    // The signatures do not bound the epoch from below; the start-up gate does, and so does this.
    if (c.epoch < set->adopted_epoch || c.epoch > hard) {
        // Both bounds are inclusive. With adoption at 10 and hard stop at 500, epochs 10 and 500
        // pass, while 9 and 501 are refused even though every signature verified.
        return Err(fmt::format("VERDICT: REFUSED \u2014 epoch {} is outside arrangement {}'s \u00a76.3 validity window "
                               "[{}, {}]\n  ws digest {}\n  A node given this envelope would refuse to start. Do not "
                               "publish it.",
                               c.epoch, set->id, set->adopted_epoch, hard, codec::hex32(digest)));
    }
    // Only a warning: an envelope past its review epoch but not past the hard stop is still
    // accepted.
    if (*verdict) {
        out(fmt::format("WARNING: the arrangement is past its 12-month review deadline (epoch {}, inside grace) \u2014 "
                        "the \u00a76.3 review ADR is overdue.\n",
                        review));
    }
    out("VERDICT: ACCEPTED by ws::verify_envelope.\n");
    out("\n");
    // The printed digest is the one computed from the envelope's own checkpoint before any check
    // ran.
    out(fmt::format("Before trusting it, compare this digest against a SECOND independent publication channel:\n  {}\n",
                    codec::hex32(digest)));
    out("Agreement across independent channels is the evidence. The artifact's own say-so is not.\n");
    return Unit{};
}

}  // namespace

// ---- Probes and counters ----------------------------------------------------------------------------

std::vector<Probe> probe_signatures(const CheckpointEnvelope& envelope, const SignerSet& set,
                                    std::uint32_t network_id, const Hash32& genesis_root) {
    // Each signature is tested alone against a copy of the arrangement that needs one signature
    // and no external ones. The quorum rules then cannot mask which entries verify. Any other
    // check verify_envelope makes still applies to each single-entry envelope, so a fault not tied
    // to the signature marks every entry INVALID.
    SignerSet one_of = set;
    one_of.threshold = 1;
    one_of.min_external = 0;
    std::vector<Probe> probes;
    probes.reserve(envelope.signatures.size());
    for (const auto& entry : envelope.signatures) {
        const CheckpointEnvelope single{envelope.checkpoint, {entry}};
        const bool valid = ws::verify_envelope(single, one_of, network_id, genesis_root, ws_boot::WsHybridVerifier{}).ok();
        // An out-of-range signer index is treated as internal rather than indexing past members.
        const bool external = entry.signer_index < set.members.size() && set.members[entry.signer_index].external;
        // Positional initializer: the values go in the order external flag, signer index, valid
        // flag, and must stay aligned with Probe's field order.
        probes.push_back({static_cast<std::uint8_t>(external ? 1 : 0), entry.signer_index,
                          static_cast<std::uint8_t>(valid ? 1 : 0)});
    }
    return probes;
}

std::uint64_t combine_external_count(const std::vector<PartialSignature>& partials, const SignerSet& set) {
    std::uint64_t n = 0;
    // Counts each partial whose index is in range and flagged external. A duplicated external
    // index counts twice here; rejecting duplicates is left to combine.
    for (const auto& p : partials) n += p.signer_index < set.members.size() && set.members[p.signer_index].external ? 1 : 0;
    return n;
}

std::uint64_t envelope_external_count(const CheckpointEnvelope& envelope, const SignerSet& set) {
    std::uint64_t n = 0;
    // Same rule as combine_external_count, applied to an assembled envelope's entries; ws-envelope
    // prints it after a successful verification.
    for (const auto& e : envelope.signatures)
        n += e.signer_index < set.members.size() && set.members[e.signer_index].external ? 1 : 0;
    return n;
}

std::uint64_t probe_valid_count(const std::vector<Probe>& probes) {
    std::uint64_t n = 0;
    // Counts entries whose own probe verified. It does not check for duplicate indices, so this is
    // not a quorum count.
    for (const auto& p : probes) n += p.valid ? 1 : 0;
    return n;
}

std::uint64_t probe_valid_external_count(const std::vector<Probe>& probes) {
    std::uint64_t n = 0;
    // Valid and external must both hold; an external signer whose signature failed adds nothing.
    for (const auto& p : probes) n += p.valid && p.external ? 1 : 0;
    return n;
}

// ---- Explanations -----------------------------------------------------------------------------------

std::string explain_reject(const EnvelopeReject& reject, const SignerSet& set) {
    using E = EnvelopeReject;
    // Used for the "valid indices 0..N" text. The saturating subtraction makes an empty
    // arrangement read 0..0 instead of wrapping.
    const std::uint64_t slots = set.members.size();
    // The lambda is instantiated once per alternative of the rejection variant, and each
    // if-constexpr branch matches exactly one type. The final static_assert turns an unhandled new
    // alternative into a compile error instead of a silent wrong message.
    return std::visit(
        [&](const auto& r) -> std::string {
            using C = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<C, E::WrongVersion>) {
                return fmt::format("the checkpoint declares format version {}; this build speaks {}.", r.got,
                                   ws::CHECKPOINT_VERSION);
            } else if constexpr (std::is_same_v<C, E::WrongNetwork>) {
                return fmt::format("network id mismatch: the checkpoint carries {:#010x}, you expected {:#010x}. A "
                                   "checkpoint for one network must never verify on another. Check --genesis.",
                                   r.got, r.expected);
            } else if constexpr (std::is_same_v<C, E::WrongGenesisRoot>) {
                return "genesis root mismatch: this checkpoint belongs to a different chain than the manifest you "
                       "named. Cross-chain replay refused.";
            } else if constexpr (std::is_same_v<C, E::WrongSignerSet>) {
                return fmt::format("the checkpoint names arrangement {}; the signer-set file is arrangement {}. "
                                   "Re-mint the checkpoint with --signer-set-id {}, or verify against arrangement "
                                   "{}'s file. Nothing here can be fixed by signing more.",
                                   r.got, r.expected, r.expected, r.got);
            } else if constexpr (std::is_same_v<C, E::ReservedSignerSet>) {
                return fmt::format("signer-set id {} is reserved for the genesis anchor and no envelope may claim it.",
                                   0);
            } else if constexpr (std::is_same_v<C, E::ArrangementExpired>) {
                return fmt::format("arrangement {} is past review + grace (adopted at epoch {}, hard stop at {}). This "
                                   "is the \u00a76.3 dead-man's switch: envelopes from an arrangement nobody reviewed "
                                   "stop being accepted. Governance must adopt a new arrangement \u2014 more signatures "
                                   "will not help.",
                                   set.id, set.adopted_epoch, r.hard_stop_epoch);
            } else if constexpr (std::is_same_v<C, E::UnknownSignerIndex>) {
                return fmt::format("a signature claims signer index {}, but arrangement {} has {} signers (valid "
                                   "indices 0..{}). Check the --sig <index>:<file> pairing.",
                                   r.index, set.id, slots, sat_sub(slots, 1));
            } else if constexpr (std::is_same_v<C, E::DuplicateSigner>) {
                return fmt::format("signer index {} appears twice. One key must not count twice toward the quorum "
                                   "\u2014 most likely the same signer's file was collected from two machines.",
                                   r.index);
            } else if constexpr (std::is_same_v<C, E::QuorumNotReached>) {
                // Example: 1 signature where 2 are needed prints "Collect 1 more"; a got larger
                // than need prints 0.
                return fmt::format("{} signature(s), but arrangement {} needs {}. Collect {} more.", r.got, set.id,
                                   r.need, sat_sub(r.need, r.got));
            } else if constexpr (std::is_same_v<C, E::ExternalQuorumNotReached>) {
                return fmt::format("{} of the listed signatures come from externally-flagged signers; arrangement {} "
                                   "requires {}. A quorum of only founder-adjacent keys must not verify \u2014 that is "
                                   "the entire point of the external minimum (\u00a72.2 rule 4). The external signer "
                                   "has to sign.",
                                   r.got, set.id, r.need);
            } else if constexpr (std::is_same_v<C, E::BadSignature>) {
                return fmt::format("the signature at index {} does not verify over this checkpoint's ws digest under "
                                   "that signer's key. Either it was made over DIFFERENT bytes (the signer was shown "
                                   "another checkpoint), or it came from a key that is not the one at index {} of the "
                                   "arrangement, or the file is corrupt.",
                                   r.index, r.index);
            } else {
                static_assert(std::is_same_v<C, E::SignerSetShapeMismatch>);
                return fmt::format("the arrangement's shape does not match the release policy it was checked against "
                                   "({}-of-{}, at least {} external). The quorum rule travels in the arrangement file "
                                   "over an unauthenticated channel, so a node only accepts the \u00a76 shapes \u2014 "
                                   "Phase A 2-of-3 with one external signer, Phase B 3-of-5 with two. Rebuild the "
                                   "arrangement with \u00a72's flags; more signatures cannot fix its shape.",
                                   r.threshold, r.signers, r.min_external);
            }
        },
        reject.v);
}

std::string explain_combine_reject(const CombineReject& reject, const SignerSet& set) {
    using R = CombineReject;
    // The same visit pattern as explain_reject, over the reasons combine can refuse partials; some
    // of them, such as DigestMismatch, have no envelope counterpart.
    const std::uint64_t slots = set.members.size();
    return std::visit(
        [&](const auto& r) -> std::string {
            using C = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<C, R::WrongVersion>) {
                return fmt::format("the checkpoint declares format version {}; this build speaks {}.", r.got,
                                   ws::CHECKPOINT_VERSION);
            } else if constexpr (std::is_same_v<C, R::WrongSignerSet>) {
                return fmt::format("the checkpoint names arrangement {}; the signer-set file is arrangement          "
                                   "    {}. Nothing here is fixed by collecting more signatures.",
                                   r.got, r.expected);
            } else if constexpr (std::is_same_v<C, R::ReservedSignerSet>) {
                return fmt::format("signer-set id {} is reserved for the genesis anchor.", 0);
            } else if constexpr (std::is_same_v<C, R::OutsideArrangementWindow>) {
                return fmt::format(
                    "the checkpoint's epoch is outside arrangement {}'s \u00a76.3 window              [{}, {}]. Above "
                    "the hard stop this is the              dead-man's switch: envelopes from an arrangement nobody "
                    "reviewed stop being              accepted, and governance must adopt a new one. BELOW the "
                    "adoption epoch it              means the arrangement is dated after the checkpoint it is "
                    "attesting \u2014 check              --adopted-epoch, because a value in the future is exactly how "
                    "the hard stop              gets pushed past every epoch the chain will ever reach.",
                    set.id, r.adopted_epoch, r.hard_stop_epoch);
            } else if constexpr (std::is_same_v<C, R::UnknownSignerIndex>) {
                return fmt::format("a partial claims signer index {}, but arrangement {} has {} signers              "
                                   "(valid indices 0..{}).",
                                   r.index, set.id, slots, sat_sub(slots, 1));
            } else if constexpr (std::is_same_v<C, R::DuplicateSigner>) {
                // The quorum text uses the arrangement's threshold: with threshold 2 and three
                // members it reads "a 2-of-3 out of 1 holder(s)", which is threshold minus one,
                // clamped at zero.
                return fmt::format("{} contributed twice. One key is one signature: counting it twice would make a    "
                                   "          {}-of-{} out of {} holder(s). Most likely the same signer's file was "
                                   "collected              from two machines \u2014 collect a DIFFERENT signer's "
                                   "instead.",
                                   who(r.index, set), set.threshold, slots, sat_sub(set.threshold, 1));
            } else if constexpr (std::is_same_v<C, R::DigestMismatch>) {
                return fmt::format("the partial from {} was made over a DIFFERENT ws digest than this checkpoint's.    "
                                   "          The signature may be perfectly valid; it attests another epoch, another "
                                   "root,              or another chain. Do not assemble it. Call that signer, send "
                                   "them the exact 154              bytes, and have them confirm the digest out loud "
                                   "before signing again.",
                                   who(r.index, set));
            } else if constexpr (std::is_same_v<C, R::QuorumNotReached>) {
                return fmt::format("{} partial(s), but arrangement {} needs {}. Collect {} more.", r.got, set.id, r.need,
                                   sat_sub(r.need, r.got));
            } else {
                // The last alternative is pinned by static_assert, so adding a CombineReject
                // variant without a branch fails to compile.
                static_assert(std::is_same_v<C, R::ExternalQuorumNotReached>);
                return fmt::format("{} of the partials come from externally-flagged signers; arrangement {}          "
                                   "    requires {}. A quorum of only founder-adjacent keys must not verify \u2014 that "
                                   "             is the entire point of the external minimum (\u00a72.2 rule 4). The "
                                   "external signer              has to sign; no combination of internal signatures "
                                   "substitutes.",
                                   r.got, set.id, r.need);
            }
        },
        reject.v);
}

// ---- The commands -----------------------------------------------------------------------------------

Res<Unit> ws_envelope(Args args) {
    // Assembly runs in a fixed order: read the inputs, turn each --sig into a partial, refuse an
    // unsound arrangement, combine, check the shape policy, verify, round-trip through the file
    // encoding and verify again. Only then is the file written.
    auto checkpoint_path = req(args, "--checkpoint");
    if (!checkpoint_path) return Err(checkpoint_path.error());
    auto set_path = req(args, "--signer-set");
    if (!set_path) return Err(set_path.error());
    auto out_path = req(args, "--out");
    if (!out_path) return Err(out_path.error());
    auto c = load_checkpoint(*checkpoint_path);
    if (!c) return Err(c.error());
    auto set = load_signer_set(*set_path);
    if (!set) return Err(set.error());
    const Hash32 digest = c->ws_digest();

    // Without --genesis the identity is copied from the checkpoint itself. The network and genesis
    // checks then compare the checkpoint with its own claims, which the closing note points out.
    const auto genesis_path = arg_value(args, "--genesis");
    Identity identity{c->network_id, c->genesis_root};
    if (genesis_path) {
        auto id = manifest_identity(*genesis_path);
        if (!id) return Err(id.error());
        identity = *id;
    }

    const auto sigs = all_values(args, "--sig");
    // The check is against an empty flag list; a list that yields too few partials is left to
    // combine's quorum check.
    if (sigs.empty()) return Err(std::string("at least one --sig <index>:<sigfile> is required"));
    std::vector<PartialSignature> partials;
    std::vector<std::uint8_t> unbound;
    for (const auto& value : sigs) {
        auto source = parse_sig(value);
        if (!source) return Err(source.error());
        auto bytes = read_bytes(source->file);
        if (!bytes) return Err(bytes.error());
        // A partial file carries its own signer index and signed digest. A mismatch with the
        // flag's index stops the command rather than trusting either side.
        if (auto p = ws_boot::decode_partial_file(*bytes)) {
            if (p->signer_index != source->index) {
                return Err(fmt::format("--sig `{}`: the file was signed as signer index {} but the flag says {}. One "
                                       "of the two is wrong, and guessing which is not this command's job.",
                                       value, p->signer_index, source->index));
            }
            partials.push_back(std::move(p).value());
        } else {
            // Fallback for a bare hex signature: it is bound to this checkpoint's digest by
            // assumption, and its index is recorded so the summary can name it. Its cryptographic
            // check still happens during verification.
            unbound.push_back(source->index);
            auto raw = read_hex_file(source->file);
            if (!raw) return Err(raw.error());
            // Positional initializer: signature bytes, then the digest it is assumed to cover,
            // then the signer index.
            partials.push_back({std::move(raw).value(), digest, source->index});
        }
    }

    // Here an unsound arrangement is fatal before combining, unlike ws-verify, which only prints a
    // warning.
    if (auto dup = distinct_signer_keys(*set))
        return Err(fmt::format("REFUSING to assemble: the arrangement in {} is unsound \u2014 {}", *set_path, *dup));
    // combine checks the partials against the checkpoint and the arrangement: version, signer-set
    // id, the epoch window, index range, duplicates, digest agreement and both quorums. Each
    // refusal is explained through explain_combine_reject.
    auto envelope = ws_boot::combine(*c, *set, partials);
    if (!envelope) {
        return Err(fmt::format("REFUSING to assemble: ws_boot::combine returned {}\n  {}\n  ws digest {}",
                               ws_boot::debug_string(envelope.error()), explain_combine_reject(envelope.error(), *set),
                               codec::hex32(digest)));
    }
    const auto policy = ws_boot::shape_policy_of(*set);
    if (!policy) {
        return Err(fmt::format("REFUSING to write an envelope the network would reject.\n  {}",
                               ws_boot::shape_policy_refusal(*set_path, *set)));
    }
    // One lambda serves both checks below, so the in-memory envelope and the decoded copy are
    // judged with the same identity, policy and verifier.
    auto verify = [&](const CheckpointEnvelope& e) {
        return ws::verify_envelope_with_shape_policy(e, *set, identity.network_id, identity.genesis_root,
                                                     policy->threshold, policy->signers, policy->min_external,
                                                     ws_boot::WsHybridVerifier{});
    };
    if (auto v = verify(*envelope); !v) {
        return Err(fmt::format("REFUSING to write an envelope the network would reject.\n  ws::verify_envelope (the "
                               "same function a booting node runs) returned {}\n  {}\n  ws digest {}",
                               ws::debug_string(v.error()), explain_reject(v.error(), *set), codec::hex32(digest)));
    }
    // The bytes that will be written are decoded and verified again. An encoding that drops or
    // alters a signature is caught before the file exists.
    const Bytes bytes = ws_boot::encode_envelope_file(*envelope);
    auto back = ws_boot::decode_envelope_file(bytes);
    if (!back) return Err(fmt::format("assembled envelope is malformed: {}", back.error().to_string()));
    if (auto v = verify(*back); !v) {
        return Err(fmt::format("self-check FAILED: the envelope verifies in memory but NOT after the file round trip "
                               "({}). Do not publish this file.",
                               ws::debug_string(v.error())));
    }
    // The file is written only after both verifications pass, so a refusal at any earlier step
    // leaves the output path untouched.
    if (auto w = write_file(*out_path, bytes, false); !w) return Err(w.error());

    out(fmt::format("ACCEPTED by ws::verify_envelope \u2014 wrote {}: epoch {}, {} signature(s), {} bytes\n", *out_path,
                    c->epoch, envelope->signatures.size(), bytes.size()));
    out(fmt::format("ws digest {}\n", codec::hex32(digest)));
    out(fmt::format("quorum {}-of-{} met, {} of \u2265{} external\n", set->threshold, set->members.size(),
                    envelope_external_count(*envelope, *set), set->min_external));
    if (!genesis_path) {
        out("note: no --genesis given, so network_id/genesis_root were checked against the checkpoint's own claims "
            "\u2014 circular, and it proves nothing about cross-chain replay. Pass --genesis <manifest> to make that "
            "check real.\n");
    }
    if (!unbound.empty()) {
        // The indices print in --sig order, for example "[0, 2]".
        out(fmt::format("note: signature(s) at index {} arrived UNBOUND (a bare hex blob, not a PNSKWSP1 partial). "
                        "Nothing in those files says which checkpoint they were made over, so this command assumed it "
                        "was this one; the cryptography still had to agree, and it did, so the artifact is sound. Have "
                        "those signers re-run ws-sign on a current build so the next ceremony gets the binding.\n",
                        indices_debug(unbound)));
    }
    // The suggested command leaves the manifest as a placeholder, because ws-verify always
    // requires --genesis.
    out(fmt::format("verify it as a node would:  pelun-pos ws-verify --envelope {} --signer-set {} --genesis "
                    "<manifest>\n",
                    *out_path, *set_path));
    return Unit{};
}

// Dispatch: --checkpoint without --envelope inspects the checkpoint, even when --partial is also
// present. Otherwise --partial inspects a partial. Anything else is a full envelope verification,
// which fails unless --envelope, --signer-set and --genesis are all given.
Res<Unit> ws_verify(Args args) {
    const auto checkpoint = arg_value(args, "--checkpoint");
    const auto envelope = arg_value(args, "--envelope");
    if (checkpoint && !envelope) return inspect_checkpoint(*checkpoint);
    if (auto partial = arg_value(args, "--partial")) return inspect_partial(*partial);
    return verify_envelope_cmd(args);
}

}  // namespace pelun_pos::ws_tool
