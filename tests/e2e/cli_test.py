#!/usr/bin/env python3
"""Black-box tests of the pelun-pos command line: dispatch, usage, version lines, selfcheck and
buildinfo. Runs the built binary from PELUN_BIN_DIR; PELUN_SOURCE_DIR is the tree it was built from."""
import hashlib
import json
import os
import platform
import re
import struct
import subprocess
import sys
import unittest

BIN = os.path.join(os.environ.get("PELUN_BIN_DIR", "build/bin"), "pelun-pos")
SOURCE_DIR = os.environ.get("PELUN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# The usage text after its first line (which carries the build's version text).
USAGE_BODY = """USAGE:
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
"""

DIGEST_NOTE = ("different digests prove different source trees; equal digests are evidence of the same "
               "source, not proof \u2014 whoever can edit the source can edit the build script that hashes it")

BUILDINFO_MEMBERS = [
    "build_version", "package_version", "commit", "commit_source", "tree_state", "source_digest",
    "source_digest_alg", "source_digest_scope", "source_files", "source_bytes", "compiler", "profile",
    "target", "digest_note",
]


def run(*args):
    """Runs the binary with byte or text arguments; returns (status, stdout bytes, stderr bytes)."""
    argv = [BIN] + [a if isinstance(a, bytes) else a.encode() for a in args]
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout, p.stderr


def buildinfo():
    status, out, err = run("buildinfo")
    assert status == 0, err
    return json.loads(out.decode("utf-8"), object_pairs_hook=list)


class Usage(unittest.TestCase):
    def test_usage_text_byte_for_byte(self):
        info = dict(buildinfo())
        expected = ("pelun-pos-node 0.1.0-mainnet (" + info["commit"] + ") \u2014 Pelun Viroviv-4 Proof-of-Stake node\n\n"
                    + USAGE_BODY).encode("utf-8")
        for args in [(), ("-h",), ("--help",), ("-h", "extra"), ("--help", "--allow-plaintext-keystore")]:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 0)
                self.assertEqual(out, expected)
                self.assertEqual(err, b"")

    def test_usage_shape(self):
        body = USAGE_BODY.encode("utf-8")
        self.assertTrue(body.startswith(b"USAGE:\n"))
        self.assertTrue(body.endswith(b"docs/specs/PELUN-POS-NODE-INTEGRATION.md.\n"))
        self.assertFalse(body.endswith(b"\n\n"))


class Version(unittest.TestCase):
    def test_version_lines(self):
        info = dict(buildinfo())
        expected = ("pelun-pos-node 0.1.0-mainnet (" + info["commit"] + ") (Viroviv-4, block version 0x7e3a0005)\n"
                    + "source-digest sha3-256:" + info["source_digest"] + " (" + info["source_files"] + " files, "
                    + info["source_bytes"] + " bytes) commit-source:asserted tree:unverified\n").encode()
        for flag in ["-V", "--version"]:
            with self.subTest(flag=flag):
                status, out, err = run(flag)
                self.assertEqual(status, 0)
                self.assertEqual(out, expected)
                self.assertEqual(err, b"")
        self.assertRegex(expected.decode(), r"\A[^\n]+\nsource-digest sha3-256:[0-9a-f]{64} \(\d+ files, \d+ bytes\) "
                                            r"commit-source:asserted tree:unverified\n\Z")


class Dispatch(unittest.TestCase):
    def test_unknown_commands(self):
        for cmd in ["Run", "RUN", "Selfcheck", "SELFCHECK", "key", "buildinf", "selfcheck2", "help", "-help",
                    "--Help", "-v", "--VERSION", "", " run", "--allow-plaintext-keystore", "ws-keys",
                    "unknown\u00e9"]:
            with self.subTest(cmd=cmd):
                status, out, err = run(cmd, "--dir", "x")
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err, ("pelun-pos-node: unknown command `" + cmd + "` (see --help)\n").encode())

    def test_non_utf8_argument_stops_before_dispatch(self):
        for args in [(b"\xff",), (b"selfcheck", b"\xc0\xaf"), (b"buildinfo", b"ok", b"\xed\xa0\x80"),
                     (b"-h", b"\x80"), (b"Run", b"\xf5\x80\x80\x80")]:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertIn(b"not valid UTF-8", err)
                self.assertNotIn(b"unknown command", err)

    def test_help_and_version_only_as_the_command(self):
        # After another command they are that command's arguments.
        for args in [("run", "-h"), ("run", "--help"), ("keygen", "-V")]:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertNotEqual(status, 0)
                self.assertNotIn(b"USAGE:", out)
                self.assertNotIn(b"source-digest", out)

    def test_lost_output_is_a_failure(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for args in [("buildinfo",), ("--help",), ("selfcheck",)]:
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                p = subprocess.run([BIN, *args], stdout=full, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertIn(b"cannot write to standard output", p.stderr)


class SelfCheck(unittest.TestCase):
    def test_selfcheck_passes(self):
        for args in [("selfcheck",), ("selfcheck", "--allow-plaintext-keystore", "x")]:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 0)
                self.assertEqual(out, b"self-check passed\n")
                self.assertEqual(err, b"")


def source_scope():
    """The files the build stamp covers, as its scope text describes them, sorted bytewise."""
    layers = ["common", "korvane-internals", "pelun-crypto", "libp2p", "pelun-pos-committee", "pelun-pos-node"]
    exts = {".cpp", ".hpp", ".cc", ".h", ".c", ".S", ".s", ".proto"}
    root = os.path.realpath(SOURCE_DIR)
    files = []
    if os.path.isfile(os.path.join(root, "CMakeLists.txt")):
        files.append("CMakeLists.txt")
    cmake_dir = os.path.join(root, "cmake")
    if os.path.isdir(cmake_dir):
        files += ["cmake/" + n for n in os.listdir(cmake_dir) if os.path.isfile(os.path.join(cmake_dir, n))]
    for layer in layers:
        if os.path.isfile(os.path.join(root, layer, "CMakeLists.txt")):
            files.append(layer + "/CMakeLists.txt")
        for tree in ["src", "proto"]:
            top = os.path.join(root, layer, tree)
            for dirpath, _dirs, names in os.walk(top):
                for n in names:
                    full = os.path.join(dirpath, n)
                    if os.path.splitext(n)[1] in exts and os.path.isfile(full):
                        files.append(os.path.relpath(full, root).replace(os.sep, "/"))
    files.sort(key=lambda p: p.encode())
    return root, files


def git_head():
    """HEAD of the source tree when it is the top of a git checkout, else None."""
    try:
        p = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--show-toplevel", "HEAD"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    except OSError:
        return None
    lines = p.stdout.decode().split("\n")
    if p.returncode != 0 or len(lines) < 2 or os.path.realpath(lines[0]) != os.path.realpath(SOURCE_DIR):
        return None
    return lines[1]


class BuildInfo(unittest.TestCase):
    def test_members_and_compact_form(self):
        status, out, err = run("buildinfo")
        self.assertEqual(status, 0)
        self.assertEqual(err, b"")
        self.assertTrue(out.endswith(b"\n"))
        self.assertEqual(out.count(b"\n"), 1)
        members = json.loads(out.decode("utf-8"), object_pairs_hook=list)
        self.assertEqual([k for k, _ in members], BUILDINFO_MEMBERS)
        info = dict(members)
        for k, v in members:
            self.assertIsInstance(v, str, k)
        # Compact: exactly what an independent writer gives with no blanks and raw UTF-8.
        self.assertEqual(out, (json.dumps(info, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8"))
        self.assertIn("\u2014".encode("utf-8"), out)

        self.assertEqual(info["package_version"], "0.1.0-mainnet")
        self.assertRegex(info["commit"], r"\A[0-9a-f]{40}\Z")
        self.assertEqual(info["build_version"], "0.1.0-mainnet (" + info["commit"] + ")")
        self.assertEqual(info["commit_source"], "asserted")
        self.assertEqual(info["tree_state"], "unverified")
        self.assertRegex(info["source_digest"], r"\A[0-9a-f]{64}\Z")
        self.assertEqual(info["source_digest_alg"], "sha3-256")
        self.assertRegex(info["source_files"], r"\A[0-9]+\Z")
        self.assertRegex(info["source_bytes"], r"\A[0-9]+\Z")
        self.assertNotIn("\n", info["source_digest_scope"])
        self.assertTrue(info["compiler"])
        self.assertNotIn("\n", info["compiler"])
        self.assertIn(info["profile"], ["release", "debug"])
        if platform.machine() == "x86_64":
            self.assertEqual(info["target"], "x86_64-unknown-linux-gnu")
        self.assertEqual(info["digest_note"], DIGEST_NOTE)
        self.assertEqual(len(info["digest_note"].encode("utf-8")), 177)

    def test_source_digest_matches_the_tree(self):
        # Recomputed with python's SHA3-256 from the scope the binary states; the tree must be the
        # one the binary was built from.
        info = dict(buildinfo())
        root, files = source_scope()
        h = hashlib.sha3_256()
        total = 0
        for rel in files:
            with open(os.path.join(root, rel), "rb") as f:
                data = f.read()
            path = rel.encode()
            h.update(struct.pack("<I", len(path)) + path + struct.pack("<Q", len(data)) + data)
            total += len(data)
        self.assertEqual(info["source_files"], str(len(files)))
        self.assertEqual(info["source_bytes"], str(total))
        self.assertEqual(info["source_digest"], h.hexdigest(), "is the binary built from this tree?")

    def test_commit_is_the_checkout(self):
        head = git_head()
        self.assertEqual(dict(buildinfo())["commit"], head if head else "0" * 40)


if __name__ == "__main__":
    unittest.main(verbosity=2)
