// What the ceremony commands share: the entry point, option lookup, hex and suite readers, output
// files, JSON fields, the duplicate-key explanation, the genesis identity and the file loaders.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "common/src/io.hpp"
#include "common/src/utf8.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/keccak.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/cli/cli_util.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/chain/genesis.hpp"
#include "pelun-pos-node/src/ws_tool/ws_tool.hpp"

namespace pelun_pos::ws_tool {

using pelun::Err;

namespace {

// Accepts the same six ASCII whitespace characters that std::isspace accepts in the C locale,
// without depending on the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Strips whitespace from both ends only, so a space inside the hex text survives and still reaches
// the decoder. The result is a view into the caller's buffer, and all-whitespace input gives an
// empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// "<path>: <operating-system error>" of a failed read; the reader's own message already starts with
// the path.
std::string read_failure(const std::string& path, const pelun::IoError& e) {
    const auto& m = e.message;
    // The rfind(…, 0) == 0 test is a prefix check. For path "a.pk" and message "a.pk: No such
    // file", the reader's own prefix is cut, so the result is "a.pk: No such file" rather than
    // "a.pk: a.pk: No such file". A message without that prefix gets the path added.
    return fmt::format("{}: {}", path, m.rfind(path + ": ", 0) == 0 ? m.substr(path.size() + 2) : m);
}

}  // namespace

// Reads the whole file into memory; on failure the message always begins with the path.
Res<Bytes> read_bytes(const std::string& path) {
    auto r = pelun::read_file(path);
    if (!r) return Err(read_failure(path, r.error()));
    return std::move(r).value();
}

// ---- Entry point ------------------------------------------------------------------------------------

Res<Unit> run_command(std::string_view command, Args rest) {
    // Dispatches on the exact command name; any other name becomes an error, which run prefixes
    // with that name.
    if (command == "ws-keygen") return ws_keygen(rest);
    if (command == "ws-checkpoint") return ws_checkpoint(rest);
    if (command == "ws-signer-set") return ws_signer_set(rest);
    if (command == "ws-sign") return ws_sign(rest);
    if (command == "ws-envelope") return ws_envelope(rest);
    if (command == "ws-verify") return ws_verify(rest);
    return Err(std::string("not a checkpoint command"));
}

void run(std::string_view command, Args rest) {
    auto r = run_command(command, rest);
    if (!r) {
        // Flushes stdout first, so output already written by out() comes before the failure
        // message.
        std::fflush(stdout);
        exit_with(1, fmt::format("{}: {}", command, r.error()));
    }
}

// Writes the bytes unchanged: no newline is added and no format interpretation is done.
void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// ---- Options ----------------------------------------------------------------------------------------

Res<std::string> req(Args args, std::string_view flag) {
    // A flag with no value is reported as "<flag> is required".
    auto v = arg_value(args, flag);
    if (!v) return Err(fmt::format("{} is required", flag));
    return *v;
}

// Collects the value after every occurrence of the flag, in command-line order; a flag given as
// the last argument has no value and is skipped. Example:
// ["--signer","a:internal","--x","y","--signer","b:external"] gives ["a:internal","b:external"].
std::vector<std::string> all_values(Args args, std::string_view flag) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            values.push_back(args[i + 1]);
            ++i;
        }
    }
    return values;
}

// ---- Files and values -------------------------------------------------------------------------------

Res<Bytes> read_hex_file(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return Err(bytes.error());
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The whole file must be valid UTF-8 before it is trimmed and decoded as hex.
    if (!pelun::is_valid_utf8(text)) return Err(fmt::format("{}: stream did not contain valid UTF-8", path));
    auto decoded = codec::unhex(trim(text));
    if (!decoded) return Err(fmt::format("{}: {}", path, decoded.error()));
    return std::move(decoded).value();
}

// Checks the envelope header: two magic bytes, then the suite id read little-endian from bytes 2
// and 3 (bytes 0x01, 0x02 give 0x0201). Input shorter than the header is refused, and the result
// is a copy of everything after the ENVELOPE_BYTES-byte header.
Res<Bytes> strip_suite(ByteView bytes, std::string_view label) {
    namespace c = pelun_crypto::crypto;
    if (bytes.size() < c::ENVELOPE_BYTES || bytes[0] != c::ENVELOPE_MAGIC[0] || bytes[1] != c::ENVELOPE_MAGIC[1])
        return Err(fmt::format("{}: not a suite-enveloped value", label));
    const std::uint16_t suite = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    if (suite != c::SUITE_HYBRID)
        return Err(fmt::format("{}: suite {:#06x} is not the hybrid ML-DSA-65 \u2016 Falcon-1024 suite", label, suite));
    return Bytes(bytes.begin() + c::ENVELOPE_BYTES, bytes.end());
}

Res<Unit> write_file(const std::string& path, ByteView bytes, bool secret) {
    // Secret files use O_EXCL, so open fails if anything already exists at the path, including a
    // symlink. Public files are truncated and overwritten. Both modes are then reduced by the
    // process umask.
    const int flags = secret ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags, secret ? 0600 : 0666);
    if (fd < 0) {
        // errno is saved at once, because formatting the message could change it.
        const int e = errno;
        return Err(fmt::format("cannot {} {}: {}", secret ? "create" : "write", path, std::strerror(e)));
    }
    auto w = pelun::write_all(fd, bytes);
    // The descriptor is closed even when the write failed, and errno is captured right after
    // close. A close failure is reported only when the write succeeded, since close can be where a
    // write error first shows.
    const int close_rc = ::close(fd);
    const int close_errno = errno;
    if (!w) {
        // write_all's message is "write: <error>".
        const auto& m = w.error().message;
        // Cuts the 7-character "write: " prefix, so the message reads "cannot write <path>:
        // <error>".
        return Err(fmt::format("cannot write {}: {}", path, m.rfind("write: ", 0) == 0 ? m.substr(7) : m));
    }
    if (close_rc != 0) return Err(fmt::format("cannot write {}: {}", path, std::strerror(close_errno)));
    return Unit{};
}

Res<Hash32> parse_hex32(std::string_view text, std::string_view label) {
    auto b = codec::unhex(text);
    if (!b) return Err(fmt::format("{}: {}", label, b.error()));
    // The decoded value must be exactly 32 bytes; shorter and longer values are both refused with
    // their size.
    if (b->size() != 32) return Err(fmt::format("{}: {} bytes, expected 32", label, b->size()));
    Hash32 h{};
    std::copy(b->begin(), b->end(), h.begin());
    return h;
}

Res<Hash32> field_hex32(const rpc::Json& value, std::string_view key, std::string_view label) {
    // A key that is absent or not a string counts as missing. Errors are labelled "<label>.<key>",
    // for example "checkpoint.genesis_root: 31 bytes, expected 32".
    const rpc::Json* member = value.get(key);
    const std::string* text = member ? member->as_string() : nullptr;
    if (!text) return Err(fmt::format("{}: missing `{}`", label, key));
    return parse_hex32(*text, fmt::format("{}.{}", label, key));
}

Res<std::uint64_t> field_u64(const rpc::Json& value, std::string_view key, std::string_view label) {
    const rpc::Json* member = value.get(key);
    // An absent key and a value that as_u64 does not accept both give the same error.
    const auto n = member ? member->as_u64() : std::nullopt;
    if (!n) return Err(fmt::format("{}: missing or non-integer `{}`", label, key));
    return *n;
}

std::optional<std::string> distinct_signer_keys(const SignerSet& set) {
    // Returns the explanation text when two slots share a key and nullopt otherwise; an empty set
    // has nothing to compare.
    if (set.members.empty()) return std::nullopt;
    const auto pair = ws_boot::duplicate_key_slots(set.members);
    if (!pair) return std::nullopt;
    return fmt::format(
        "slots {} and {} hold the SAME public key.\n"
        "  One key in two slots is a forgeable quorum: its holder signs once, the signature is listed at both "
        "indices, and because the INDICES differ, ws::verify_envelope's DuplicateSigner rule never fires \u2014 a "
        "{}-of-{} arrangement that one person alone can satisfy. If the two slots also differ in subset, the >={} "
        "external minimum falls with it.\n"
        "  Every slot must hold a key generated on a DIFFERENT holder's machine. Compare the SHA3-256 of each .pk "
        "file before assembling.",
        pair->first, pair->second, set.threshold, set.members.size(), set.min_external);
}

Res<Identity> manifest_identity(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return Err(bytes.error());
    const Hash32 digest = pelun_crypto::sha3_256(*bytes);
    Identity id;
    // network_id is the first four bytes of the SHA3-256 of the raw file, read little-endian. It
    // depends only on the exact bytes, so any re-encoding of the same manifest gives another id.
    id.network_id = static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
                    static_cast<std::uint32_t>(digest[2]) << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
    auto manifest = genesis::Manifest::decode(*bytes);
    if (!manifest) return Err(fmt::format("{}: not a genesis manifest: {}", path, manifest.error().to_string()));
    // The genesis root of a bound manifest covers the genesis state, which holds the carried-over
    // outputs; the manifest holds only their commitment, so that root cannot be derived from it.
    if (manifest->bound && manifest->carryover && manifest->carryover->entry_count >= 1) {
        return Err(fmt::format(
            "{}: this version-2 manifest commits to a carryover of {} outputs; its genesis root covers those "
            "outputs, which the manifest does not hold, so the genesis root of a carryover network cannot be "
            "derived from the manifest alone",
            path, manifest->carryover->entry_count));
    }
    auto root = manifest->try_genesis_id();
    if (!root) return Err(fmt::format("{}: {}", path, root.error().text));
    id.genesis_root = *root;
    return id;
}

Res<WeakSubjectivityCheckpoint> load_checkpoint(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return Err(bytes.error());
    // The length is checked before the fixed-size copy, so std::copy cannot overrun raw. The error
    // text comes from the same decode error kind the decoder itself uses.
    if (bytes->size() != pelun_pos_committee::ws::CHECKPOINT_BYTES)
        return Err(fmt::format("{}: {}", path, codec::DecodeErr{ws_boot::E_CHECKPOINT_LENGTH}.to_string()));
    ws_boot::CheckpointBytes raw{};
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    auto c = ws_boot::decode_checkpoint(raw);
    if (!c) return Err(fmt::format("{}: {}", path, c.error().to_string()));
    return *c;
}

Res<SignerSet> load_signer_set(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return Err(bytes.error());
    // Every loader prefixes decode errors with the path, matching the read errors.
    auto set = ws_boot::decode_signer_set_file(*bytes);
    if (!set) return Err(fmt::format("{}: {}", path, set.error().to_string()));
    return std::move(set).value();
}

Res<CheckpointEnvelope> load_envelope(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return Err(bytes.error());
    auto e = ws_boot::decode_envelope_file(*bytes);
    if (!e) return Err(fmt::format("{}: {}", path, e.error().to_string()));
    return std::move(e).value();
}

}  // namespace pelun_pos::ws_tool
