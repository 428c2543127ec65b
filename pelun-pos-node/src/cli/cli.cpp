/*
 * Drives the pelun-pos command line. main copies each argument and rejects any that is not valid
 * UTF-8 with status 2. It turns on the plaintext-keystore opt-in if the flag appears anywhere,
 * then dispatches on the first argument to a handler that gets the remaining ones. Help and
 * version text come from the fixed usage body plus build information, and selfcheck verifies the
 * table of domain tags. Status 2 marks bad input or a failed validator tool; status 1 marks a
 * failed self-check or a lost write to standard output, which main checks after any handler that
 * returns.
 */
#include "pelun-pos-node/src/cli/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/src/utf8.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-node/src/keys.hpp"
#include "pelun-pos-node/src/rpc/build_info.hpp"

namespace pelun_pos {

namespace {

// Prefix of every error line and of the help and version first lines, so messages name the package
// rather than the binary as invoked; argv[0] is never read.
constexpr std::string_view PACKAGE_NAME = "pelun-pos-node";
// Matched by exact string in main against every argument before dispatch, so it takes effect
// wherever it stands and for any subcommand; a spelling such as --allow-plaintext-keystore=1 does
// not match.
constexpr std::string_view PLAINTEXT_FLAG = "--allow-plaintext-keystore";

// Everything after the first line of the usage text.
constexpr std::string_view USAGE_BODY = R"USAGE(USAGE:
pelun-pos selfcheck
Verify the frozen consensus parameters this binary links.
pelun-pos buildinfo
Print this binary's identity as JSON — the same object
`getbuildinfo` returns over the RPC. The source digest is
computed from the files that were compiled, so an edited tree
cannot report a clean tag id.
pelun-pos keygen --dir <dir> --index <i>
Generate a THROWAWAY devnet validator keystore (hybrid
ML-DSA-65‖Falcon-1024 + RANDAO seed) at <dir>/validator.key.
Devnet only; production keys follow PELUN-GENESIS-KEYS.md.

KEYSTORE AT REST (any subcommand that touches validator.key)
validator.key is SEALED: Argon2id + XChaCha20-Poly1305 over the
hybrid secret key and the RANDAO seed. Supply the passphrase
out of band — there is no prompt:
PELUN_KEYSTORE_PASSPHRASE_FILE=<path>   (preferred)
PELUN_KEYSTORE_PASSPHRASE=<passphrase>
--allow-plaintext-keystore (or PELUN_KEYSTORE_ALLOW_PLAINTEXT=1)
is the ONLY way to read or write a legacy plaintext keystore,
where the secret key sits on disk behind nothing but mode 0600.
Devnet only. Without it, a plaintext validator.key is refused
rather than loaded.
pelun-pos keygen-public --dir <dir>
Print one TSV row of a keystore's PUBLIC halves — the only
               thing that leaves the air-gapped ceremony machine. Secret
               material is unreachable from this command.
pelun-pos keys seal --dir <datadir> [--passphrase-file <0600 file>]
Re-seal a PLAINTEXT (PNSKKEY1) validator.key in place as a
sealed (PNSKKEY2) keystore. The passphrase comes from the
0600 file or, without the flag, from the terminal (no echo);
NEVER from the command line. Refuses while a node holds the
data dir lock. Writes a temp file, verifies it opens, then
renames it over validator.key and zero-fills the old bytes
(best effort on journaling/CoW filesystems). The flag-day
prerequisite: run it on every host BEFORE the sealed-only
binary is rolled out.
pelun-pos keys inspect --dir <datadir>
Print the PUBLIC header of validator.key: format, index,
pubkey sha3, KDF cost, file mode. Opens nothing, prints no
secret. Also reports whether the data dir lock is free.
pelun-pos validator-deposit --help
           pelun-pos validator-lifecycle --help
Prepare, inspect and separately sign a funded PQ deposit offline.
Use keygen --index auto for a joining devnet validator.
pelun-pos submit-tx --to <host:port> --pubkey <hex>
--spend <txid-hex>:<vout> [--spend ...]
--pay <script-hash-hex>:<sat> [--pay ...]
[--signature <hex>] [--tx-bytes n]
[--tip millisat-per-gas]
Send one Transfer to a running node, which gossips it on.
--pay order IS the output order (position = vout).
WITHOUT --signature it prints the signing root and sends
nothing: sign that digest elsewhere, then re-run with the
SAME flags plus --signature. This tool never holds a
spending key. No acknowledgement: confirmation is seeing
it in a block.
pelun-pos ws-checkpoint --genesis <manifest> --rpc <a>[,<b>...]
--epoch <E> --signer-set-id <n>
--out <prefix>
Derive the weak-subjectivity checkpoint for a FINALIZED
epoch from running nodes (all --rpc endpoints must agree),
writing <prefix>.bin (154 canonical bytes) + <prefix>.json
and printing the ws digest the signers sign.
pelun-pos ws-keygen --out <prefix>
pelun-pos ws-signer-set --id <n> --threshold <m>
--min-external <k> --adopted-epoch <e>
--current-epoch <e>
--signer <pk>:<internal|external> ...
--out <set.bin>
--adopted-epoch may not be in the future: it is what the
section 6.3 review and hard-stop epochs are derived from, so
a large value pushes the dead-man switch past every epoch
the chain will reach. --current-epoch is what it is checked
against. The arrangement file is PUBLIC and carries the
quorum rule itself — publish it, and its fingerprint, with
every envelope.
pelun-pos ws-sign --key <sk> --checkpoint <cp.bin>
--signer-index <i> [--pubkey <pk>]
--out <partialfile>
Writes a PARTIAL: the signature plus the ws digest it was
made over and the slot it was made for. The digest is what
lets a coordinator tell a signature over ANOTHER checkpoint
from a corrupt file, and name the signer to call.
pelun-pos ws-envelope --checkpoint <cp.bin>
--signer-set <set.bin>
--sig <index>:<partialfile> ...
[--genesis <manifest>] --out <env.bin>
pelun-pos ws-verify --envelope <env.bin> --signer-set <set.bin>
--genesis <manifest> [--rpc <a>] [--now-epoch <n>]
pelun-pos ws-verify --checkpoint <cp.bin>
pelun-pos ws-verify --partial <partialfile>
The two read-only forms need no arrangement and no manifest:
the first prints the 154 bytes and the digest they hash to
(what a signer runs BEFORE signing), the second prints which
digest a partial was actually made over.
The rest of the signing ceremony (PELUN-WEAK-SUBJECTIVITY.md
section 6): per-signer keypairs, the signer-arrangement file
that --ws-signer-set consumes, offline signing of the ws
digest, envelope assembly, and verification exactly as a
booting node performs it. ws-envelope runs ws::verify_envelope
on its own output and REFUSES to write an envelope a node
would reject, which is why --signer-set is required there.
Runbook: docs/CHECKPOINT-RUNBOOK.md.
pelun-pos genesis --keys <dir1,dir2,...> --out <file>
[--slot-ms <ms>] [--start-in <secs>]
[--bind-genesis]
Build a devnet genesis manifest from the keystores' public
parts. Slot 0 starts <secs> from now (default 5).
--bind-genesis writes the PNSKMAN2 format, whose genesis
header commits to the genesis state root and seeds the
RANDAO mix from the carryover digest, so the block id at
height 0 identifies the ledger. It is a DIFFERENT network
from any manifest written without it.
pelun-pos run --data-dir <dir> --genesis <file>
[--transport devnet|libp2p|dual]
devnet (default) is the TCP full mesh: no authentication, no
admission control, no relay logic. It is what the 64-validator
devnet finalized on and it stays reproducible.
libp2p is the production stack: gossipsub on Viroviv-4-only
protocol ids, gossip admission control, directed paginated
sync. Anything reachable from outside a firewall wants this.
dual runs BOTH in one process, so a fleet can move between
transports as a rolling change instead of a flag day. It needs
the flags of both (--listen AND --p2p-listen) and refuses to
start with only one half bound. It does NOT relay between the
two meshes: it publishes what it authored or validated, on
both, and everything else crosses by sync. See the header of
pelun-pos-node/src/net for why bridging is refused.
The transport in effect is PRINTED at startup (`transport:`,
twice: the plan, then what is bound) and reported by
getchaininfo under `transport`, with a peer count per stack.
Flags belonging to a stack this transport does not run are
REFUSED, not ignored: --p2p-listen/--p2p-peer under devnet,
and --listen/--listen-addr/--peers under libp2p.
ORDER MATTERS: dual must be fleet-wide BEFORE any node runs
libp2p alone. See docs/THIRD-PARTY-QUICKSTART.md.

devnet transport:
--listen <port> [--listen-addr <ip>]
--peers <host:port,...>
--listen-addr binds the mesh listener somewhere other than
127.0.0.1, which is what a devnet spread across hosts needs.
This transport has no authentication and no admission
control, so a routable bind MUST be firewalled to the known
peer addresses.

libp2p transport:
[--p2p-listen <multiaddr>[,...]] (default
/ip4/127.0.0.1/tcp/16400 — loopback; an
all-interfaces swarm is an explicit choice)
[--p2p-peer <multiaddr>[,...]]
[--max-peers <n>] [--behind-proxy]
Peers are dialled as /ip4/<host>/tcp/<port>/p2p/<peer-id>.
The node prints its own peer id at startup. --behind-proxy
zeroes the IP-colocation score penalty, which otherwise
graylists a whole mesh that shares one proxy address.

[--stop-at-slot <n>]
[--ws-checkpoint <file>] [--ws-signer-set <file>]
[--carryover <snapshot.tsv>]
Run a validator node. <dir> must hold validator.key; chain
data persists in <dir> and is replayed on restart.
--carryover is the Genesis-3 balance snapshot
(pelun-snapshot-utxo's TSV). Required exactly when the
manifest carries a carryover commitment, and checked against
all four of its fields — file digest, set root, count and
total — before a single balance is admitted. A devnet
manifest commits to none and the flag is then refused.
[--rpc-bind <ip>] [--rpc-port <n>|off]
[--metrics-bind <ip>] [--metrics-port <n>]
Run a validator node. <dir> must hold validator.key; chain
data persists in <dir> and is replayed on restart.

JSON-RPC 2.0 over HTTP is served on --rpc-bind:--rpc-port,
default 127.0.0.1:16310 (`--rpc-port off` disables it). It
answers for THIS node's own validated state — run your own
node and query it rather than trusting someone else's.

Observability (`--metrics-port <n>`, off by default): serves
GET /health (200 ok|syncing, 503 starting|stalled — probe
this from systemd/monitoring) and GET /metrics (Prometheus
text: restarts, disk space, finality stalls, peers,
behind-by-slots, is-syncing, validator-active) on
--metrics-bind (default 127.0.0.1). Read-only, GET-only,
unauthenticated — firewall it like the RPC.
Methods: getbuildinfo, getchaininfo, getblockcount,
getblockbyslot, getblockbyid, getvalidator,
getvalidatorcount, getbalance, gettxout, getutxos (alias
listunspent), sendrawtransaction, getmempoolinfo.
getbuildinfo reports which binary is answering: package
version, build stamp, git commit, the source of that
commit, and a digest of the tree that was compiled.
gettransaction and getnewaddress answer
with a permanent, explained refusal — a transaction does
have an id, but this node keeps no txid-to-block index to
look it up in, and it holds no wallet.
Finality: block responses carry `finalized: true|false`.
That boolean, not a confirmation count, is the settlement
guarantee — PoS has no depth-as-security.

*** The RPC has NO AUTHENTICATION. *** No API key, no rate
limit, no per-method authorisation, and sendrawtransaction is
a write. The 127.0.0.1 default is what keeps that safe. If you
bind a routable address with --rpc-bind, YOU MUST firewall the
port to the clients that are meant to reach it; anything that
can open a socket to it can read the node's entire state and
submit transactions.
A node started with an EMPTY data dir syncs from genesis: it
downloads every block from peers and validates each one
itself. No datadir is ever donated. While the chain is
younger than the weak-subjectivity period that needs no
checkpoint at all; past it, a fresh node requires
--ws-checkpoint and says so rather than syncing blindly.
--ws-checkpoint supplies a signed weak-subjectivity
checkpoint envelope (PELUN-WEAK-SUBJECTIVITY.md §4.1). A node
with neither a fresh checkpoint nor fresh finality of its own
REFUSES to sync — that is the mechanism, not a fault. This
devnet build bakes no signer arrangement, so --ws-signer-set
must accompany --ws-checkpoint. With neither flag the genesis
anchor is the first checkpoint, which is why a fresh devnet
boots with no ceremony.

The integration plan is docs/specs/PELUN-POS-NODE-INTEGRATION.md.
)USAGE";

// Writes the bytes verbatim with fwrite, so percent signs and embedded NUL bytes are not
// interpreted. The result is not checked here, which leaves a lost write to standard output to the
// ferror test at the end of main.
void print(FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// "0.1.0-mainnet (<commit>)"
std::string version_word() { return rpc::build_info().build_version; }

// The build-stamp line, without its newline.
std::string build_stamp_line() {
    // Joins the stamp fields with fixed labels, giving "source-digest sha3-256:<digest> (<files>
    // files, <bytes> bytes) commit-source:<source> tree:<state>". The fields are strings and are
    // inserted unchanged.
    const auto& b = rpc::build_info();
    return "source-digest sha3-256:" + b.source_digest + " (" + b.source_files + " files, " + b.source_bytes +
           " bytes) commit-source:" + b.commit_source + " tree:" + b.tree_state;
}

// Exits with status 2 at once, so main's final flush check of standard output is never reached for
// an unknown command.
[[noreturn]] void unknown_command(std::string_view command) {
    print(stderr, std::string(PACKAGE_NAME) + ": unknown command `" + std::string(command) + "` (see --help)\n");
    std::exit(2);
}

// Runs a tool that reports failure as a string. On failure the message is printed as "<name>:
// <error>" and the process exits with status 2. On success control returns to main, which still
// checks standard output.
void run_validator_tool(std::string_view name,
                        pelun::Result<pelun::Unit, std::string> (*tool)(std::span<const std::string>),
                        std::span<const std::string> rest) {
    auto r = tool(rest);
    if (!r.ok()) {
        print(stderr, std::string(name) + ": " + r.error() + "\n");
        std::exit(2);
    }
}

}  // namespace

// Returns the element after the first occurrence of flag, taken verbatim even if it is itself a
// flag: for {"--dir", "--index", "3"} and "--dir" the result is "--index". A flag in last position
// yields nullopt, the same as an absent flag, and later repeats of the flag are ignored.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            if (i + 1 == args.size()) return std::nullopt;
            return args[i + 1];
        }
    }
    return std::nullopt;
}

// Writes two lowercase digits per byte, high nibble first, so {0x0A, 0xFF} becomes "0aff". The
// reserve sizes the output to exactly twice the input length, so no reallocation happens.
std::string hex_lower(pelun::ByteView bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0xF]);
    }
    return out;
}

// The first line is the package name, the build version word and the node title joined by an
// escaped multi-byte separator, then a blank line and the fixed usage body.
std::string usage_text() {
    return std::string(PACKAGE_NAME) + " " + version_word() + " \xE2\x80\x94 Pelun Viroviv-4 Proof-of-Stake node\n\n" +
           std::string(USAGE_BODY);
}

// %#010x pads to ten characters including the 0x prefix, so a nonzero version of 4 prints as
// 0x00000004, and the 16-byte buffer holds those ten plus the terminator. The second line is the
// build stamp.
std::string version_text() {
    char header_version[16];
    std::snprintf(header_version, sizeof header_version, "%#010x", static_cast<unsigned>(pelun_pos_committee::header::BLOCK_HEADER_VERSION));
    return std::string(PACKAGE_NAME) + " " + version_word() + " (Viroviv-4, block version " + header_version +
           ")\n" + build_stamp_line() + "\n";
}

// Builds the ten named domain tags once, on first call, into a function-local static, so the
// returned span stays valid for the rest of the program. Any entry added here falls under both
// checks of check_domain_tags.
std::span<const NamedTag> self_check_table() {
    namespace c = pelun_pos_committee;
    static const NamedTag TABLE[] = {
        {"DS_BLOCK", c::DS_BLOCK},         {"DS_BODY", c::DS_BODY},       {"DS_STATE", c::DS_STATE},
        {"DS_ATTEST", c::DS_ATTEST},       {"DS_RANDAO", c::DS_RANDAO},   {"DS_SORTITION", c::DS_SORTITION},
        {"DS_DEPOSIT", c::DS_DEPOSIT},     {"DS_SLASH", c::DS_SLASH},     {"DS_PROPOSE", c::DS_PROPOSE},
        {"DS_EXIT", c::DS_EXIT},
    };
    return TABLE;
}

// Returns the first failure as text, or nullopt when every tag passes. Entries are visited in
// table order, and each is first tested for the prefix, then compared against every later entry.
std::optional<std::string> check_domain_tags(std::span<const NamedTag> table) {
    static constexpr std::string_view PREFIX = "PLUN4:";
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& tag = table[i].tag;
        // Compares the first PREFIX.size() bytes of the tag, six here, with the prefix characters
        // converted to unsigned bytes, since the tag holds std::uint8_t values.
        if (!std::equal(PREFIX.begin(), PREFIX.end(), tag.begin(),
                        [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            return std::string(table[i].name) + ": domain tag outside the PLUN4 namespace";
        }
        // Starting at i + 1 tests each unordered pair once: with ten tags that is 45 comparisons,
        // and a collision names the earlier entry first.
        for (std::size_t j = i + 1; j < table.size(); ++j) {
            if (tag == table[j].tag) {
                // The message follows the left/right layout of an assertion failure and gives both
                // tags in lowercase hex, so the colliding bytes can be compared by eye.
                return "assertion `left != right` failed: domain tags " + std::string(table[i].name) + " and " +
                       std::string(table[j].name) + " collide\n  left: " +
                       hex_lower(pelun::ByteView(tag.data(), tag.size())) +
                       "\n right: " + hex_lower(pelun::ByteView(table[j].tag.data(), table[j].tag.size()));
            }
        }
    }
    return std::nullopt;
}

// On failure prints FATAL with the failing check and exits with status 1. On success it prints
// nothing, leaving the pass line to main.
void self_check() {
    if (auto failure = check_domain_tags(self_check_table())) {
        print(stderr, "FATAL: self-check failed: " + *failure + "\n");
        std::exit(1);
    }
}

// Validation covers all arguments before any is acted on, so a bad byte anywhere stops every
// command, --help included.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
        if (!pelun::is_valid_utf8(args.back())) {
            // The reported number is the argv index, counting from 1 for the first argument after
            // the program name.
            print(stderr, std::string(PACKAGE_NAME) + ": argument " + std::to_string(i) + " is not valid UTF-8\n");
            return 2;
        }
    }
    // This loop only ever sets the opt-in to true, process-wide and before dispatch; the break
    // stops at the first match, since repeats change nothing.
    for (const auto& a : args) {
        if (a == PLAINTEXT_FLAG) {
            keys::PLAINTEXT_OPT_IN.store(true);
            break;
        }
    }
    // No arguments behaves as -h, printing the usage and returning 0. rest is then empty, because
    // subspan(0) of an empty span is empty.
    const std::string command = args.empty() ? std::string("-h") : args[0];
    const auto rest = std::span<const std::string>(args).subspan(args.empty() ? 0 : 1);

    // Commands are matched by exact, case-sensitive string, and each handler receives only the
    // arguments after the command word.
    if (command == "-h" || command == "--help") {
        print(stdout, usage_text());
    } else if (command == "-V" || command == "--version") {
        print(stdout, version_text());
    } else if (command == "selfcheck") {
        self_check();
        print(stdout, "self-check passed\n");
    } else if (command == "buildinfo") {
        // Serialises the build-info JSON object on a single line followed by a newline.
        print(stdout, rpc::build_info_json().to_string() + "\n");
    } else if (command == "run") {
        run_cmd(rest);
    } else if (command == "keygen") {
        keygen(rest);
    } else if (command == "keygen-public") {
        keygen_public(rest);
    } else if (command == "keys") {
        keys_cmd(rest);
    } else if (command == "genesis") {
        genesis_cmd(rest);
    } else if (command == "genesis-mainnet") {
        genesis_mainnet(rest);
    } else if (command == "validator-deposit") {
        run_validator_tool("validator-deposit", validator_deposit::run, rest);
    } else if (command == "validator-lifecycle") {
        run_validator_tool("validator-lifecycle", validator_lifecycle::run, rest);
    } else if (command == "submit-tx") {
        submit_tx(rest);
    } else if (command == "ws-keygen" || command == "ws-checkpoint" || command == "ws-signer-set" ||
               command == "ws-sign" || command == "ws-envelope" || command == "ws-verify") {
        // The six ws- commands share one dispatcher, which receives the command word so it can
        // tell them apart.
        ws_tool::run(command, rest);
    } else {
        unknown_command(command);
    }
    // A lost write (a full disk, a closed pipe) is a failure, not a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print(stderr, std::string(PACKAGE_NAME) + ": cannot write to standard output\n");
        return 1;
    }
    // Reached only when the handler returned and standard output flushed without error; a path
    // that calls exit itself, such as an unknown command, skips this.
    return 0;
}

}  // namespace pelun_pos
