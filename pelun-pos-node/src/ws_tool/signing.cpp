// ws-keygen (one signer's key pair), ws-signer-set (the arrangement of the signers' public keys) and
// ws-sign (one signer's partial signature over a minted checkpoint).
//
// Secret keys and their hex text live only in wiping buffers; the functions that hold them return
// before anything ends the process.
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/stat.h>

#include "common/src/arith.hpp"
#include "common/src/secret.hpp"
#include "common/src/utf8.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/ws_tool/ws_tool.hpp"

namespace pelun_pos::ws_tool {

namespace ws = pelun_pos_committee::ws;
using pelun::Err;
using pelun::SecretBytes;

namespace {

// Reinterprets the string's characters as bytes without copying; the view is valid only while s
// lives.
ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Lower-case hex of secret bytes, written straight into a wiping buffer.
SecretBytes secret_hex(const SecretBytes& b) {
    // Writes each byte as two characters, high nibble first (0x3c becomes "3c"). The text never
    // passes through a std::string.
    static constexpr char HEX[] = "0123456789abcdef";
    SecretBytes out(b.size() * 2);
    for (std::size_t i = 0; i < b.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(HEX[b[i] >> 4]);
        out[2 * i + 1] = static_cast<std::uint8_t>(HEX[b[i] & 0xF]);
    }
    return out;
}

// Both tests are byte-level and ASCII-only, so UTF-8 multibyte sequences never count as digits or
// spaces.
bool is_hex_digit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The hex secret key file: opened once, refused when group or others may access it, read whole
// into a wiping buffer and decoded there. Failures carry the path.
Res<SecretBytes> read_secret_hex_file(const std::string& path) {
    // The callback builds the refusal text when the file's mode lets group or others in, for
    // example "mode 0644".
    auto raw = keys::read_private_file(path, [&](unsigned mode) {
        return fmt::format("{}: secret key file is accessible to group or others (mode {:04o}); chmod 600 it", path,
                           mode);
    });
    if (!raw) {
        // A permission refusal that already begins with the path is passed through as it is; every
        // other error gets the path prepended once.
        if (raw.error().kind == pelun::IoKind::PermissionDenied && raw.error().message.rfind(path + ": ", 0) == 0)
            return Err(raw.error().message);
        return Err(fmt::format("{}: {}", path, raw.error().message));
    }
    std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!pelun::is_valid_utf8(text)) return Err(fmt::format("{}: stream did not contain valid UTF-8", path));
    while (!text.empty() && is_space(static_cast<std::uint8_t>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<std::uint8_t>(text.back()))) text.remove_suffix(1);
    std::string_view digits = text;
    // Only a lower-case "0x" prefix is dropped; "0X" stays and then fails on the 'X'.
    if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
    // An odd length or any non-hex character makes the text unclean. Empty text counts as clean
    // and decodes to a zero-length key.
    bool clean = digits.size() % 2 == 0;
    for (char c : digits) clean = clean && is_hex_digit(static_cast<std::uint8_t>(c));
    if (!clean) {
        // The hex reader's complaint depends only on the length and the offending character, so it is
        // asked about a copy in which every valid digit is '0': no key digit is ever copied out.
        std::string masked(text);
        for (char& c : masked) {
            if (is_hex_digit(static_cast<std::uint8_t>(c))) c = '0';
        }
        if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') masked[1] = 'x';
        auto e = codec::unhex(masked);
        // If the decoder accepts the masked copy anyway, a generic "bad hex" is reported.
        return Err(fmt::format("{}: {}", path, e ? std::string("bad hex") : e.error()));
    }
    // The digits were validated above, so the last nibble branch only ever sees 'A'–'F'. For
    // example, "A7" decodes to 10 << 4 | 7 = 0xa7, and every decoded byte lands directly in a
    // wiping buffer.
    SecretBytes key(digits.size() / 2);
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
    return key;
}

// A public key file reduced to its raw 3,745 bytes.
Res<Bytes> read_raw_public_key(const std::string& path) {
    // The pipeline is hex file, then suite header checked and removed, then exact raw length; each
    // failure names the path.
    auto hex = read_hex_file(path);
    if (!hex) return Err(hex.error());
    auto raw = strip_suite(*hex, path);
    if (!raw) return Err(raw.error());
    if (raw->size() != RAW_KEY_BYTES)
        return Err(fmt::format("{}: {} raw bytes, expected {}", path, raw->size(), RAW_KEY_BYTES));
    return std::move(raw).value();
}

}  // namespace

Res<Unit> ws_keygen(Args args) {
    auto prefix = req(args, "--out");
    if (!prefix) return Err(prefix.error());
    // The public key's suite and raw size are checked before any file is touched, so a malformed
    // key pair writes nothing.
    auto [pk, sk] = pelun_crypto::crypto::generate_keypair();
    auto raw = strip_suite(pk, "generated pubkey");
    if (!raw) return Err(raw.error());
    if (raw->size() != RAW_KEY_BYTES)
        return Err(fmt::format("generated pubkey is {} raw bytes, expected {}", raw->size(), RAW_KEY_BYTES));
    const std::string pk_path = *prefix + ".pk";
    const std::string sk_path = *prefix + ".sk";
    struct stat st {};
    // lstat also detects a dangling symlink at the .sk path. If it exists, neither file is
    // written, and write_file's O_EXCL refuses it again if it appears in between.
    if (::lstat(sk_path.c_str(), &st) == 0)
        return Err(fmt::format("{} already exists; refusing to overwrite a signer key", sk_path));
    const std::string pk_hex = hex_lower(pk);
    // The public key is written first; if writing the secret key then fails, the .pk file stays on
    // disk.
    if (auto w = write_file(pk_path, text_bytes(pk_hex), false); !w) return Err(w.error());
    const SecretBytes sk_hex = secret_hex(sk);
    if (auto w = write_file(sk_path, sk_hex.view(), true); !w) return Err(w.error());
    out(fmt::format("wrote {} (public \u2014 hand this to the signer-set assembler)\n", pk_path));
    out(fmt::format("wrote {} (SECRET, 0600 \u2014 never leaves this machine)\n", sk_path));
    out("reminder: a weak-subjectivity signer key belongs on an air-gapped machine (PELUN-GENESIS-KEYS.md rule zero). "
        "If this session was observable, delete both files and generate again where it is not.\n");
    return Unit{};
}

Res<Unit> ws_signer_set(Args args) {
    auto id_text = req(args, "--id");
    if (!id_text) return Err(id_text.error());
    // id, threshold and min_external are parsed as u32, and the two epochs as u64.
    const auto id = parse_plus_decimal<std::uint32_t>(*id_text);
    if (!id) return Err(std::string("--id must be a u32"));
    if (*id == 0) return Err(std::string("signer-set id 0 is reserved for the genesis anchor"));
    // The file stores both counts in 32 bits: a larger value would be written as another quorum.
    auto threshold_text = req(args, "--threshold");
    if (!threshold_text) return Err(threshold_text.error());
    const auto threshold = parse_plus_decimal<std::uint32_t>(*threshold_text);
    if (!threshold) return Err(std::string("--threshold must be a count"));
    auto min_external_text = req(args, "--min-external");
    if (!min_external_text) return Err(min_external_text.error());
    const auto min_external = parse_plus_decimal<std::uint32_t>(*min_external_text);
    if (!min_external) return Err(std::string("--min-external must be a count"));
    auto adopted_text = req(args, "--adopted-epoch");
    if (!adopted_text) return Err(adopted_text.error());
    const auto adopted = parse_plus_decimal<std::uint64_t>(*adopted_text);
    if (!adopted) return Err(std::string("--adopted-epoch must be an epoch number"));
    auto out_path = req(args, "--out");
    if (!out_path) return Err(out_path.error());
    auto current_text = req(args, "--current-epoch");
    if (!current_text) return Err(current_text.error());
    const auto current = parse_plus_decimal<std::uint64_t>(*current_text);
    if (!current) return Err(std::string("--current-epoch must be an epoch number"));
    // sat_add stops at the u64 maximum, so a huge adopted epoch cannot wrap around to a small
    // review or hard-stop epoch.
    const std::uint64_t review = pelun::sat_add(*adopted, ws::REVIEW_DUE_EPOCHS);
    const std::uint64_t hard = pelun::sat_add(*adopted, ws::HARD_STOP_EPOCHS);
    // Example: adopted 100 with current 50 is refused, and the message shows the hard-stop epoch
    // that would have resulted.
    if (*current < *adopted) {
        return Err(fmt::format(
            "--adopted-epoch {} is in the future: --current-epoch is {}.\n"
            "  An arrangement cannot have been adopted at an epoch the chain has not reached, and a future value "
            "silently postpones the \u00a76.3 dead-man's switch by exactly the size of the mistake: hard_stop() would "
            "be {}, which no checkpoint will ever exceed, so the refusal and the 12-month review warning both become "
            "unreachable comparisons for the life of the arrangement. Pass the epoch of the ceremony.",
            *adopted, *current, hard));
    }

    // The order of the --signer flags is the slot order, which is the index each signer later
    // passes to ws-sign.
    const auto signers = all_values(args, "--signer");
    if (signers.empty()) return Err(std::string("at least one --signer <pkfile>:<internal|external> is required"));
    SignerSet set;
    set.id = *id;
    set.threshold = *threshold;
    set.min_external = *min_external;
    set.adopted_epoch = *adopted;
    for (const auto& value : signers) {
        // Splitting at the last colon lets paths contain colons: "d:k.pk:external" gives file
        // "d:k.pk" and subset "external".
        const auto colon = value.rfind(':');
        if (colon == std::string::npos)
            return Err(fmt::format("--signer `{}`: expected <pkfile>:<internal|external>", value));
        const std::string file = value.substr(0, colon);
        const std::string subset = value.substr(colon + 1);
        if (subset != "internal" && subset != "external") {
            return Err(fmt::format("--signer `{}`: subset `{}` must be `internal` or `external` (\u00a76.1's subset "
                                   "column \u2014 this flag is verification data, not a label)",
                                   value, subset));
        }
        auto key = read_raw_public_key(file);
        if (!key) return Err(key.error());
        // Each member records only whether it is external, plus its raw key.
        set.members.push_back({subset == "external", std::move(key).value()});
    }
    // Duplicate keys are checked before encoding, so no file is written for such a set.
    if (auto dup = distinct_signer_keys(set)) return Err("REFUSING to write this arrangement: " + *dup);
    const Bytes bytes = ws_boot::encode_signer_set_file(set);
    // The encoded bytes are decoded again before writing, so an arrangement the decoder rejects
    // never reaches disk.
    if (auto back = ws_boot::decode_signer_set_file(bytes); !back)
        return Err(fmt::format("assembled set is incoherent: {}", back.error().to_string()));
    if (auto w = write_file(*out_path, bytes, false); !w) return Err(w.error());

    out(fmt::format("wrote {}: signer set id {}, {}-of-{}, \u2265{} external, adopted at epoch {}\n", *out_path, set.id,
                    set.threshold, set.members.size(), set.min_external, set.adopted_epoch));
    // The policy line is only reported; a set that matches neither phase is still written.
    const char* policy = set.matches_policy(2, 3, 1)   ? "matches the \u00a76.1 Phase A policy (2-of-3, \u22651 external)"
                         : set.matches_policy(3, 5, 2) ? "matches the \u00a76.1 Phase B policy (3-of-5, \u22652 external)"
                                                       : "MATCHES NEITHER \u00a76.1 PHASE \u2014 fine for a drill, wrong "
                                                         "for publication";
    out(fmt::format("policy: {}\n", policy));
    out(fmt::format("review due at epoch {} (+{} days), refused from epoch {} (+{} days) \u2014 \u00a76.3\n", review, 365,
                    hard, 456));
    if (set.min_external == 0) {
        out("WARNING: min_external is 0. Every rule this file states will be enforced by every node that loads it "
            "\u2014 including this one. A quorum of founder-adjacent keys alone would satisfy it, which is the single "
            "thing \u00a76.1's external minimum exists to prevent. Fine for a drill; wrong for publication.\n");
    }
    // The fingerprint covers exactly the bytes written to the output file.
    out(fmt::format("fingerprint (SHA3-256 of {}): {}\n", *out_path, codec::hex32(pelun_crypto::sha3_256(bytes))));
    out("PUBLISH THIS FILE ALONGSIDE EVERY ENVELOPE, and publish the fingerprint the way you publish the ws digest. "
        "The arrangement carries the quorum rule itself and reaches a node over the same unauthenticated channel the "
        "envelope does.\n");
    return Unit{};
}

Res<Unit> ws_sign(Args args) {
    auto key_path = req(args, "--key");
    if (!key_path) return Err(key_path.error());
    auto checkpoint_path = req(args, "--checkpoint");
    if (!checkpoint_path) return Err(checkpoint_path.error());
    auto out_path = req(args, "--out");
    if (!out_path) return Err(out_path.error());

    auto c = load_checkpoint(*checkpoint_path);
    if (!c) return Err(c.error());
    // The checkpoint is loaded and its digest computed before the secret key is read, so a bad
    // checkpoint file never causes the key to be opened.
    const Hash32 digest = c->ws_digest();
    Bytes signature;
    {
        auto sk = read_secret_hex_file(*key_path);
        if (!sk) return Err(sk.error());
        auto sig = pelun_crypto::crypto::sign(sk->view(), digest);
        if (!sig) return Err(fmt::format("signing failed: {}", pelun_crypto::crypto::debug_string(sig.error())));
        signature = std::move(sig).value();
    }
    auto raw = strip_suite(signature, "produced signature");
    if (!raw) return Err(raw.error());

    // With --pubkey, the signature is verified as a one-member envelope at index 0, with threshold
    // 1 and the id and epoch copied from the checkpoint. A failure stops before the partial is
    // written.
    if (auto pubkey_path = arg_value(args, "--pubkey")) {
        auto key = read_raw_public_key(*pubkey_path);
        if (!key) return Err(key.error());
        SignerSet one;
        one.members.push_back({false, std::move(key).value()});
        one.threshold = 1;
        one.min_external = 0;
        one.adopted_epoch = c->epoch;
        one.id = c->signer_set_id;
        const CheckpointEnvelope envelope{*c, {{0, *raw}}};
        auto verdict =
            ws::verify_envelope(envelope, one, c->network_id, c->genesis_root, ws_boot::WsHybridVerifier{});
        if (!verdict) {
            return Err(fmt::format("produced signature does not verify under --pubkey ({}); not writing it",
                                   ws::debug_string(verdict.error())));
        }
    }

    auto index_text = req(args, "--signer-index");
    if (!index_text) return Err(index_text.error());
    // The index is parsed as u8, so only positions 0–255 are accepted; it is read only after
    // signing.
    const auto index = parse_plus_decimal<std::uint8_t>(*index_text);
    if (!index) return Err(std::string("--signer-index must be this signer's 0-based position in the arrangement"));

    const PartialSignature partial{*raw, digest, *index};
    const Bytes bytes = ws_boot::encode_partial_file(partial);
    // The partial is decoded again and compared field by field with the original, and only an
    // identical result is written.
    auto back = ws_boot::decode_partial_file(bytes);
    if (!back) return Err(fmt::format("assembled partial is malformed: {}", back.error().to_string()));
    if (!(*back == partial)) return Err(std::string("partial does not survive its own round trip; not writing it"));
    if (auto w = write_file(*out_path, bytes, false); !w) return Err(w.error());

    out(fmt::format("signed checkpoint epoch {} \u2014 ws digest {}\n", c->epoch, codec::hex32(digest)));
    out(fmt::format("wrote {}: partial signature for signer index {}, {} raw hybrid signature bytes\n", *out_path,
                    *index, raw->size()));
    // The printed command reads back the file just written.
    out(fmt::format("carry out ONLY this file. Read it back with:  pelun-pos ws-verify --partial {}\n", *out_path));
    return Unit{};
}

}  // namespace pelun_pos::ws_tool
