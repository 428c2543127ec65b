#!/usr/bin/env python3
"""Black-box tests of the six checkpoint ceremony commands: the built binary mints checkpoints from
stand-in nodes (node_stub.py), generates signer keys, assembles arrangements, signs, assembles and
verifies envelopes in temporary directories. Every expected byte, digest, network id and fingerprint is
computed here with hashlib from the file layouts; nothing is taken from the binary's own output."""
import hashlib
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_support import TempDir, read, run, sha3, version1_genesis_block_id, write  # noqa: E402
from node_stub import NodeStub, http_response  # noqa: E402
import ports  # noqa: E402

WS_TAG = b"PLUN4:WSCKPT".ljust(16, b"\0")
DASH = "\u2014"

COHORT_HEADER = "index\tpubkey\trandao_commitment\tstake_sat\twithdrawal_credentials\tcommission_bps"


def cohort_text(n=3):
    rows = ["\t".join([str(i), "7e3a0100" + bytes([i]).hex() * 3745, bytes([i, 1] * 16).hex(), "2500000000000",
                       bytes([i, 2] * 16).hex(), "250"]) for i in range(n)]
    return "\n".join([COHORT_HEADER, *rows]) + "\n"


def checkpoint_bytes(c):
    return struct.pack("<HI32sQ32s32s32sQI", c["version"], c["network_id"], c["genesis_root"], c["epoch"],
                       c["block_root"], c["state_root"], c["validator_set_root"], c["issued_at"], c["signer_set_id"])


def ws_digest(cp_bytes):
    assert len(cp_bytes) == 154
    return sha3(WS_TAG + cp_bytes)


def network_id_of(manifest_bytes):
    return struct.unpack("<I", sha3(manifest_bytes)[:4])[0]


def h(i):
    """A recognisable 32-byte value."""
    return hashlib.sha256(b"value %d" % i).digest()


def parse_partial(data):
    assert data[:8] == b"PNSKWSP1"
    (length,) = struct.unpack_from("<I", data, 41)
    assert len(data) == 45 + length
    return {"digest": data[8:40], "index": data[40], "signature": data[45:]}


def parse_envelope(data):
    assert data[:8] == b"PNSKWSE1"
    cp = data[8:162]
    (n,) = struct.unpack_from("<I", data, 162)
    at, entries = 166, []
    for _ in range(n):
        index = data[at]
        (length,) = struct.unpack_from("<I", data, at + 1)
        entries.append((index, data[at + 5:at + 5 + length]))
        at += 5 + length
    assert at == len(data)
    return cp, entries


def signer_set_bytes(set_id, threshold, min_external, adopted, slots):
    out = b"PNSKWSS1" + struct.pack("<IIIQI", set_id, threshold, min_external, adopted, len(slots))
    for flag, key in slots:
        out += bytes([flag]) + key
    return out


def raw_key(pk_path):
    data = bytes.fromhex(read(pk_path).decode())
    assert data[:4] == bytes([0x7E, 0x3A, 1, 0])
    return data[4:]


class Fixture:
    """Manifests, three signer keys and stand-in chains shared by the tests."""

    root = None

    @classmethod
    def setup(cls):
        if cls.root:
            return
        cls.root = tempfile.mkdtemp(prefix="pelun-ws-")
        cohort = os.path.join(cls.root, "cohort.tsv")
        with open(cohort, "w") as f:
            f.write(cohort_text())
        cls.v1 = os.path.join(cls.root, "v1.bin")
        status, _, err = run("genesis-mainnet", "--cohort", cohort, "--out", cls.v1, "--start-in", "0")
        assert status == 0, err
        cls.bound = os.path.join(cls.root, "bound.bin")
        status, _, err = run("genesis-mainnet", "--cohort", cohort, "--out", cls.bound, "--bind-genesis")
        assert status == 0, err
        cls.v1_bytes = read(cls.v1)
        cls.network_id = network_id_of(cls.v1_bytes)
        cls.genesis_root = version1_genesis_block_id()
        cls.keys = []
        for name in ["s0", "s1", "s2"]:
            prefix = os.path.join(cls.root, name)
            status, _, err = run("ws-keygen", "--out", prefix)
            assert status == 0, err
            cls.keys.append(prefix)

    @classmethod
    def teardown(cls):
        if cls.root:
            shutil.rmtree(cls.root, ignore_errors=True)
            cls.root = None


def chain(finalized_epoch, boundary_epoch, genesis=None, gaps=0, finalized_root=None, block_id=None,
          state_root=None, final=True):
    """A chain finalized at finalized_epoch whose block just below boundary_epoch's first slot sits gaps
    slots lower."""
    boundary = boundary_epoch * 32
    slot = boundary - 1 - gaps
    block = {"block_id": block_id or h(1), "state_root": state_root or h(2), "finalized": final}
    blocks = {0: {"block_id": genesis or version1_genesis_block_id(), "state_root": h(3), "finalized": True},
              slot: block}
    return {"finalized": (finalized_epoch, finalized_root or h(9)), "blocks": blocks}


class WsCheckpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Fixture.setup()

    def mint(self, t, endpoints, epoch, *extra, name="cp"):
        prefix = os.path.join(t, name)
        status, out, err = run("ws-checkpoint", "--genesis", Fixture.v1, "--rpc", endpoints, "--epoch", str(epoch),
                               "--signer-set-id", "7", "--out", prefix, "--issued-at", "1700000000", *extra)
        return status, out, err, prefix

    def expected_checkpoint(self, epoch, block=None, state=None, vsr=bytes(32)):
        return {"version": 1, "network_id": Fixture.network_id, "genesis_root": Fixture.genesis_root,
                "epoch": epoch, "block_root": block or h(1), "state_root": state or h(2),
                "validator_set_root": vsr, "issued_at": 1_700_000_000, "signer_set_id": 7}

    def test_mint_from_two_agreeing_nodes(self):
        c = chain(300, 256)
        vsr = h(77)
        for extra in [{}, {"error": None}]:  # "error": null beside "result" is an answer
            with self.subTest(extra=extra), TempDir() as t, NodeStub(c, envelope_extra=extra) as a, \
                    NodeStub(c, envelope_extra=extra) as b:
                status, out, err, prefix = self.mint(t, a.endpoint + "," + b.endpoint, 256,
                                                     "--validator-set-root", "0x" + vsr.hex().upper())
                self.assertEqual((status, err), (0, ""))
                cp = checkpoint_bytes(self.expected_checkpoint(256, vsr=vsr))
                digest = ws_digest(cp).hex()
                self.assertEqual(read(prefix + ".bin"), cp)
                line = "boundary slot 8191 block %s state %s\n" % (h(1).hex(), h(2).hex())
                self.assertEqual(out, "".join([
                    a.endpoint + ": " + line, b.endpoint + ": " + line,
                    "wrote %s.bin (154 canonical bytes) and %s.json\n" % (prefix, prefix),
                    "ws digest (what each signer signs, and what announcements quote):\n",
                    "  %s\n" % digest,
                    "next: each signer independently re-derives this digest against their own node, then runs  "
                    "pelun-pos ws-verify --checkpoint %s.bin  to recompute the digest from the bytes, then  "
                    "pelun-pos ws-sign --key <their.sk> --checkpoint %s.bin --signer-index <their slot> --out "
                    "<name>.partial  on their signing machine.\n" % (prefix, prefix)]))
                members = [("format", "pelun-ws-checkpoint"), ("version", 1), ("network_id", Fixture.network_id),
                           ("genesis_root", Fixture.genesis_root.hex()), ("epoch", 256), ("boundary_slot", 8191),
                           ("block_root", h(1).hex()), ("state_root", h(2).hex()), ("validator_set_root", vsr.hex()),
                           ("issued_at", 1_700_000_000), ("signer_set_id", 7), ("ws_digest", digest)]
                self.assertEqual(read(prefix + ".json").decode(),
                                 json.dumps(dict(members), separators=(",", ":")) + "\n")
                # What went over the wire: one compact request per connection.
                head, body = a.requests[0]
                self.assertEqual(head, ("POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                                        "Content-Length: %d\r\nConnection: close\r\n\r\n"
                                        % (a.endpoint, len(body))).encode())
                self.assertEqual(body, b'{"jsonrpc":"2.0","id":1,"method":"getchaininfo","params":[]}')
                self.assertEqual(a.requests[1][1], b'{"jsonrpc":"2.0","id":1,"method":"getblockbyslot","params":[0]}')
                self.assertEqual(a.slots_asked(), [0, 8191])

    def test_endpoint_list_and_single_endpoint_warning(self):
        c = chain(320, 300)
        with TempDir() as t, NodeStub(c) as a, NodeStub(c) as b, NodeStub(c) as ignored:
            status, out, err, prefix = self.mint(t, "%s,,%s," % (a.endpoint, b.endpoint), 300,
                                                 "--rpc", ignored.endpoint)
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.startswith("note: epoch 300 is not a publication epoch (multiples of 256); "
                                           "verification does not care, but the \u00a73 cadence does\n"))
            self.assertEqual([l.split(":")[0] + ":" + l.split(":")[1] for l in out.split("\n")[1:3]],
                             [a.endpoint, b.endpoint])
            self.assertNotIn("WARNING", out)
            self.assertEqual(ignored.calls, [])
            self.assertEqual(read(prefix + ".bin"), checkpoint_bytes(self.expected_checkpoint(300)))
        with TempDir() as t, NodeStub(chain(300, 256)) as a:
            status, out, err, prefix = self.mint(t, a.endpoint, 256)
            self.assertEqual((status, err), (0, ""))
            self.assertIn("WARNING: single RPC endpoint %s this artifact rests on one node's word. Re-run with "
                          "--rpc <a>,<b> against independently operated nodes before the ceremony signs it.\n"
                          "wrote " % DASH, out)

    def test_boundary_search(self):
        # B - 1 and B - 2 empty, B - 3 a block: that is the boundary block.
        with TempDir() as t, NodeStub(chain(300, 256, gaps=2)) as a:
            status, out, err, prefix = self.mint(t, a.endpoint, 256)
            self.assertEqual((status, err), (0, ""))
            self.assertIn("%s: boundary slot 8189 block" % a.endpoint, out)
            self.assertEqual(json.loads(read(prefix + ".json"))["boundary_slot"], 8189)
            self.assertEqual(a.slots_asked(), [0, 8191, 8190, 8189])
        # A block that is not final refuses without looking lower.
        with TempDir() as t, NodeStub(chain(300, 256, gaps=1, final=False)) as a:
            a.chain["blocks"][8189] = {"block_id": h(5), "state_root": h(6), "finalized": True}
            status, out, err, prefix = self.mint(t, a.endpoint, 256)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "ws-checkpoint: %s: the epoch-256 boundary block (slot 8190) does not report "
                                  "`finalized: true`; refusing\n" % a.endpoint)
            self.assertEqual(a.slots_asked(), [0, 8191, 8190])
            self.assertEqual(os.listdir(t), [])
        # Nothing in the 1,024 slots below the boundary.
        with TempDir() as t, NodeStub(chain(300, 40, gaps=1024)) as a:
            status, out, err, prefix = self.mint(t, a.endpoint, 40)
            self.assertEqual(err, "ws-checkpoint: %s: no block in the 1024 slots below slot 1280 %s refusing to "
                                  "derive a checkpoint from a chain with a gap that deep\n" % (a.endpoint, DASH))
            self.assertEqual(a.slots_asked(), [0] + list(range(1279, 255, -1)))
            self.assertEqual((status, os.listdir(t)), (1, []))
        # Low epochs search down to slot 0 and no further.
        with TempDir() as t, NodeStub({"finalized": (5, h(9)), "blocks": {}}) as a:
            a.chain["blocks"][0] = {"block_id": Fixture.genesis_root, "state_root": h(3), "finalized": True}
            status, out, err, prefix = self.mint(t, a.endpoint, 3)
            self.assertEqual((status, err), (0, ""))
            self.assertIn("boundary slot 0 block %s" % Fixture.genesis_root.hex(), out)
            self.assertEqual(a.slots_asked(), [0] + list(range(95, -1, -1)))

    def test_refusals(self):
        e = 256
        other_genesis = h(40)
        cases = [
            # (chains of the endpoints, epoch, expected failure text with {0}, {1} for the endpoints)
            ([chain(100, e)], e, "{0}: epoch 256 is NOT finalized (node's finalized epoch is 100); refusing "
                                 + DASH + " a checkpoint must attest a finalized epoch, never a head"),
            ([chain(e, e, finalized_root=h(50))], e,
             "{0}: derived boundary block %s disagrees with the node's finalized root %s at the same epoch 256 "
             % (h(1).hex(), h(50).hex()) + DASH + " convention drift, refusing"),
            ([chain(300, e), chain(300, e, block_id=h(60))], e,
             "{1} and {0} DISAGREE on the epoch-256 checkpoint " + DASH + " refusing. Do not pick a side from this "
             "tool; investigate the fork first ({1}: block %s, {0}: block %s)" % (h(60).hex(), h(1).hex())),
            ([chain(300, e), chain(300, e, state_root=h(61))], e,
             "{1} and {0} DISAGREE on the epoch-256 checkpoint " + DASH + " refusing. Do not pick a side from this "
             "tool; investigate the fork first ({1}: block %s, {0}: block %s)" % (h(1).hex(), h(1).hex())),
            ([chain(300, e, genesis=other_genesis)] * 2, e,
             "the chain behind {0} does not start from %s: genesis block %s vs manifest %s " % (
                 Fixture.v1, other_genesis.hex(), version1_genesis_block_id().hex()) + DASH
             + " wrong manifest or wrong network"),
            ([{"finalized": (1 << 59, h(9)), "blocks": {0: {"block_id": h(1), "state_root": h(2),
                                                            "finalized": True}}}], 1 << 59,
             "epoch 576460752303423488 overflows the slot space"),
        ]
        for chains, epoch, text in cases:
            stubs = [NodeStub(c) for c in chains]
            try:
                with self.subTest(text=text[:60]), TempDir() as t:
                    status, out, err, _ = self.mint(t, ",".join(s.endpoint for s in stubs), epoch)
                    self.assertEqual(status, 1)
                    self.assertEqual(err, "ws-checkpoint: " + text.format(*[s.endpoint for s in stubs]) + "\n")
                    self.assertEqual(os.listdir(t), [])
            finally:
                for s in stubs:
                    s.close()
        # A finalized epoch above the requested one is not compared with its root.
        with TempDir() as t, NodeStub(chain(e + 1, e, finalized_root=h(50))) as a:
            status, _, err, prefix = self.mint(t, a.endpoint, e)
            self.assertEqual((status, err), (0, ""))

    def test_options(self):
        with TempDir() as t, NodeStub(chain(300, 256)) as a:
            p = os.path.join(t, "cp")
            base = ["--genesis", Fixture.v1, "--rpc", a.endpoint, "--epoch", "256", "--signer-set-id", "1",
                    "--out", p]

            def without(flag):
                i = base.index(flag)
                return base[:i] + base[i + 2:]

            cases = [
                (without("--genesis"), "--genesis is required"),
                (without("--rpc"), "--rpc is required"),
                (base[:3] + [",,"] + base[4:], "--rpc needs at least one <host:port>"),
                (without("--epoch"), "--epoch is required"),
                (base[:5] + ["-1"] + base[6:], "--epoch must be an epoch number"),
                (base[:5] + ["18446744073709551616"] + base[6:], "--epoch must be an epoch number"),
                (base[:5] + ["0"] + base[6:], "epoch 0 is the genesis anchor " + DASH + " release-baked under the "
                 "reserved signer-set id, never published as an envelope (ws::genesis_anchor)"),
                (without("--signer-set-id"), "--signer-set-id is required"),
                (base[:7] + ["4294967296"] + base[8:], "--signer-set-id must be a u32"),
                (base[:7] + ["+0"] + base[8:], "signer-set id 0 is reserved for the genesis anchor "
                 "(ws::WS_GENESIS_SIGNER_SET_ID); the first real arrangement is id 1 (\u00a76.1 Phase A)"),
                (without("--out"), "--out is required"),
                (base + ["--issued-at", "1e9"], "--issued-at must be unix seconds"),
                (base + ["--validator-set-root", "abcd"], "--validator-set-root: 2 bytes, expected 32"),
                (base + ["--validator-set-root", "0Xab"], "--validator-set-root: bad hex digit 'X'"),
            ]
            for args, text in cases:
                with self.subTest(args=args):
                    status, out, err = run("ws-checkpoint", *args)
                    self.assertEqual((status, out, err), (1, "", "ws-checkpoint: " + text + "\n"))
            self.assertEqual(a.calls, [])
            self.assertEqual(os.listdir(t), [])
            # Without --issued-at the clock is used.
            before = int(time.time())
            status, _, err = run("ws-checkpoint", *base)
            after = int(time.time())
            self.assertEqual((status, err), (0, ""))
            (issued,) = struct.unpack_from("<Q", read(p + ".bin"), 142)
            self.assertTrue(before <= issued <= after)

    def test_genesis_identity(self):
        with TempDir() as t:
            # A version-2 manifest committing to outputs: refused before any endpoint is asked.
            endpoint = "127.0.0.1:%d" % ports.port()  # nothing listens there
            status, out, err = run("ws-checkpoint", "--genesis", Fixture.bound, "--rpc", endpoint, "--epoch", "256",
                                   "--signer-set-id", "1", "--out", os.path.join(t, "cp"))
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "ws-checkpoint: %s: this version-2 manifest commits to a carryover of 452726 "
                                  "outputs; its genesis root covers those outputs, which the manifest does not hold, "
                                  "so the genesis root of a carryover network cannot be derived from the manifest "
                                  "alone\n" % Fixture.bound)
            # Not a manifest at all; a missing file.
            junk = os.path.join(t, "junk.bin")
            write(junk, b"PNSKMAN9" + bytes(40))
            for path, text in [(junk, junk + ": not a genesis manifest: decode error: "),
                               (os.path.join(t, "none"), os.path.join(t, "none") + ": No such file or directory\n")]:
                status, _, err = run("ws-checkpoint", "--genesis", path, "--rpc", endpoint, "--epoch", "256",
                                     "--signer-set-id", "1", "--out", os.path.join(t, "cp"))
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith("ws-checkpoint: " + text), err)

    def test_version2_manifest_without_outputs_is_derived(self):
        # The bound main-network manifest with its commitment cut to no outputs: nothing to ingest, so
        # its genesis root is derived; the error text names it, and its first bytes match what the
        # genesis command printed for a manifest of the same kind.
        data = bytearray(read(Fixture.bound))
        count = struct.pack("<Q", 452_726)
        at = data.find(count)
        self.assertGreater(at, 0)
        data[at:at + 8] = bytes(8)
        with TempDir() as t, NodeStub(chain(300, 256, genesis=h(44))) as a:
            path = os.path.join(t, "zero.bin")
            write(path, bytes(data))
            status, out, err = run("ws-checkpoint", "--genesis", path, "--rpc", a.endpoint, "--epoch", "256",
                                   "--signer-set-id", "1", "--out", os.path.join(t, "cp"))
            self.assertEqual(status, 1)
            self.assertRegex(err, r"does not start from %s: genesis block %s vs manifest [0-9a-f]{64} " % (
                path, h(44).hex()))
            self.assertNotIn("vs manifest %s" % version1_genesis_block_id().hex(), err)


class RpcClient(unittest.TestCase):
    """The client's failures, seen through ws-checkpoint's first call."""

    @classmethod
    def setUpClass(cls):
        Fixture.setup()

    def call(self, endpoint, timeout=120):
        with TempDir() as t:
            started = time.monotonic()
            status, out, err = run("ws-checkpoint", "--genesis", Fixture.v1, "--rpc", endpoint, "--epoch", "256",
                                   "--signer-set-id", "1", "--out", os.path.join(t, "cp"), timeout=timeout)
            self.assertEqual(os.listdir(t), [])
            return status, out, err, time.monotonic() - started

    def test_canned_responses(self):
        cases = [
            (b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 503 Service Unavailable"),
            (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "response has no body"),
            (b"HTTP/1.1 200 OK", "malformed HTTP response"),
            (b"", "malformed HTTP response"),
            (http_response(b'{"jsonrpc":"2.0","id":1,"result":{"x":'), "bad JSON: unexpected end of input"),
            (http_response(b'{"jsonrpc":"2.0","id":1}'), "getchaininfo: no result"),
            (http_response(b'{"jsonrpc":"2.0","id":1,"result":null,"error":{"code":-32000,"message":"busy"}}'),
             'getchaininfo: {"code":-32000,"message":"busy"}'),
            (http_response(b'{"jsonrpc":"2.0","id":1,"result":{"epoch":3}}'), "getchaininfo has no `finalized`"),
        ]
        for answer, text in cases:
            with self.subTest(text=text), NodeStub({}, raw=lambda m, p, a=answer: a) as s:
                status, out, err, _ = self.call(s.endpoint)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, "ws-checkpoint: %s: %s\n" % (s.endpoint, text))
        # The finalized member's own fields.
        for fin, text in [({"root": h(1).hex()}, "finalized: missing or non-integer `epoch`"),
                          ({"epoch": -1, "root": h(1).hex()}, "finalized: missing or non-integer `epoch`"),
                          ({"epoch": 300, "root": 7}, "finalized: missing `root`"),
                          ({"epoch": 300, "root": "abc"}, "finalized.root: odd-length hex (3 digits)")]:
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"finalized": fin}}).encode()
            with self.subTest(text=text), NodeStub({}, raw=lambda m, p, b=body: http_response(b)) as s:
                status, out, err, _ = self.call(s.endpoint)
                self.assertEqual((status, err), (1, "ws-checkpoint: %s\n" % text))

    def test_oversized_response(self):
        big = http_response(b" " * (20 * 1024 * 1024))
        with NodeStub({}, raw=lambda m, p: big) as s:
            status, out, err, _ = self.call(s.endpoint)
            self.assertEqual((status, err), (1, "ws-checkpoint: %s: response larger than 16777216 bytes\n"
                                             % s.endpoint))

    def test_full_backlog_is_a_connect_failure(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        try:
            # Fill the accept queue until a connection no longer completes.
            for _ in range(16):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                fillers.append(s)
            status, out, err, elapsed = self.call("127.0.0.1:%d" % port)
            print("full backlog: %.1f s, %s" % (elapsed, err.strip()), file=sys.stderr)
            self.assertEqual((status, out), (1, ""))
            self.assertTrue(err.startswith("ws-checkpoint: 127.0.0.1:%d: connect: " % port), err)
        finally:
            for s in fillers:
                s.close()
            listener.close()

    def test_unreachable_and_malformed_endpoints(self):
        port = ports.port()  # reserved for this test and never bound: connects are refused
        for endpoint, text in [("127.0.0.1:%d" % port, "connect: Connection refused"),
                               ("127.0.0.1", "connect: invalid socket address")]:
            status, _, err, _ = self.call(endpoint)
            self.assertEqual((status, err), (1, "ws-checkpoint: %s: %s\n" % (endpoint, text)))


class Signing(unittest.TestCase):
    """ws-keygen, ws-signer-set, ws-sign and the two inspection forms of ws-verify."""

    @classmethod
    def setUpClass(cls):
        Fixture.setup()
        cls.t = tempfile.mkdtemp(prefix="pelun-ws-sign-")
        cls.cp = {"version": 1, "network_id": Fixture.network_id, "genesis_root": Fixture.genesis_root,
                  "epoch": 512, "block_root": h(1), "state_root": h(2), "validator_set_root": bytes(32),
                  "issued_at": 1_700_000_000, "signer_set_id": 7}
        cls.cp_bytes = checkpoint_bytes(cls.cp)
        cls.cp_path = os.path.join(cls.t, "cp.bin")
        write(cls.cp_path, cls.cp_bytes, 0o644)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.t, ignore_errors=True)

    def test_keygen(self):
        with TempDir() as t:
            prefix = os.path.join(t, "k")
            status, out, err = run("ws-keygen", "--out", prefix)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out, "wrote %s.pk (public %s hand this to the signer-set assembler)\n"
                                  "wrote %s.sk (SECRET, 0600 %s never leaves this machine)\n"
                                  "reminder: a weak-subjectivity signer key belongs on an air-gapped machine "
                                  "(PELUN-GENESIS-KEYS.md rule zero). If this session was observable, delete both "
                                  "files and generate again where it is not.\n" % (prefix, DASH, prefix, DASH))
            pk, sk = read(prefix + ".pk").decode(), read(prefix + ".sk").decode()
            self.assertRegex(pk, r"\A7e3a0100[0-9a-f]{7490}\Z")
            self.assertRegex(sk, r"\A7e3a0100[0-9a-f]{12674}\Z")
            self.assertEqual(os.stat(prefix + ".sk").st_mode & 0o777, 0o600)
            # A second run with the same prefix writes nothing.
            status, out, err = run("ws-keygen", "--out", prefix)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "ws-keygen: %s.sk already exists; refusing to overwrite a signer key\n" % prefix)
            self.assertEqual((read(prefix + ".pk").decode(), read(prefix + ".sk").decode()), (pk, sk))
            self.assertEqual(run("ws-keygen"), (1, "", "ws-keygen: --out is required\n"))

    def signer_set(self, t, *signers, set_id="7", threshold="2", min_external="1", adopted="500", current="600",
                   name="set.bin"):
        path = os.path.join(t, name)
        args = ["--id", set_id, "--threshold", threshold, "--min-external", min_external, "--adopted-epoch", adopted,
                "--current-epoch", current, "--out", path]
        for s in signers:
            args += ["--signer", s]
        status, out, err = run("ws-signer-set", *args)
        return status, out, err, path

    def test_signer_set_phase_a(self):
        k = Fixture.keys
        with TempDir() as t:
            status, out, err, path = self.signer_set(t, k[0] + ".pk:internal", k[1] + ".pk:internal",
                                                     k[2] + ".pk:external")
            self.assertEqual((status, err), (0, ""))
            expected = signer_set_bytes(7, 2, 1, 500, [(0, raw_key(k[0] + ".pk")), (0, raw_key(k[1] + ".pk")),
                                                       (1, raw_key(k[2] + ".pk"))])
            self.assertEqual(read(path), expected)
            self.assertEqual(out, "".join([
                "wrote %s: signer set id 7, 2-of-3, \u22651 external, adopted at epoch 500\n" % path,
                "policy: matches the \u00a76.1 Phase A policy (2-of-3, \u22651 external)\n",
                "review due at epoch 33350 (+365 days), refused from epoch 41540 (+456 days) %s \u00a76.3\n" % DASH,
                "fingerprint (SHA3-256 of %s): %s\n" % (path, sha3(expected).hex()),
                "PUBLISH THIS FILE ALONGSIDE EVERY ENVELOPE, and publish the fingerprint the way you publish the ws "
                "digest. The arrangement carries the quorum rule itself and reaches a node over the same "
                "unauthenticated channel the envelope does.\n"]))
            # adopted = current is accepted; a drill arrangement is written with its warnings.
            status, out, err, path = self.signer_set(t, k[0] + ".pk:internal", k[1] + ".pk:internal",
                                                     k[2] + ".pk:internal", min_external="0", current="500",
                                                     name="drill.bin")
            self.assertEqual((status, err), (0, ""))
            self.assertIn("policy: MATCHES NEITHER \u00a76.1 PHASE %s fine for a drill, wrong for publication\n"
                          "review due" % DASH, out)
            self.assertIn("(+456 days) %s \u00a76.3\nWARNING: min_external is 0. Every rule this file states will be "
                          "enforced by every node that loads it %s including this one." % (DASH, DASH), out)
            self.assertEqual(read(path)[:28], b"PNSKWSS1" + struct.pack("<IIIQ", 7, 2, 0, 500))

    def test_signer_set_refusals(self):
        k = Fixture.keys
        three = [k[0] + ".pk:internal", k[1] + ".pk:internal", k[2] + ".pk:external"]
        with TempDir() as t:
            cases = [
                (dict(adopted="601"), three, "--adopted-epoch 601 is in the future: --current-epoch is 600.\n  An "
                 "arrangement cannot have been adopted at an epoch the chain has not reached, and a future value "
                 "silently postpones the \u00a76.3 dead-man's switch by exactly the size of the mistake: hard_stop() "
                 "would be 41641, which no checkpoint will ever exceed, so the refusal and the 12-month review "
                 "warning both become unreachable comparisons for the life of the arrangement. Pass the epoch of the "
                 "ceremony."),
                (dict(threshold="4294967296"), three, "--threshold must be a count"),
                (dict(min_external="4294967296"), three, "--min-external must be a count"),
                (dict(set_id="0"), three, "signer-set id 0 is reserved for the genesis anchor"),
                (dict(set_id="4294967296"), three, "--id must be a u32"),
                (dict(adopted="x"), three, "--adopted-epoch must be an epoch number"),
                (dict(current=" 1"), three, "--current-epoch must be an epoch number"),
                (dict(threshold="3"), three[:2], "assembled set is incoherent: decode error: signer set: incoherent "
                 "quorum shape"),
                (dict(), [], "at least one --signer <pkfile>:<internal|external> is required"),
                (dict(), [k[0] + ".pk"], "--signer `%s.pk`: expected <pkfile>:<internal|external>" % k[0]),
                (dict(), [k[0] + ".pk:External"], "--signer `%s.pk:External`: subset `External` must be `internal` "
                 "or `external` (\u00a76.1's subset column %s this flag is verification data, not a label)"
                 % (k[0], DASH)),
                (dict(), [k[0] + ".sk:internal"], "%s.sk: 6337 raw bytes, expected 3745" % k[0]),
                (dict(), [k[0] + ".pk:internal", k[1] + ".pk:external", k[0] + ".pk:internal"],
                 "REFUSING to write this arrangement: slots 0 and 2 hold the SAME public key.\n  One key in two slots "
                 "is a forgeable quorum: its holder signs once, the signature is listed at both indices, and because "
                 "the INDICES differ, ws::verify_envelope's DuplicateSigner rule never fires %s a 2-of-3 arrangement "
                 "that one person alone can satisfy. If the two slots also differ in subset, the >=1 external minimum "
                 "falls with it.\n  Every slot must hold a key generated on a DIFFERENT holder's machine. Compare the "
                 "SHA3-256 of each .pk file before assembling." % DASH),
            ]
            for options, signers, text in cases:
                with self.subTest(text=text[:50]):
                    status, out, err, path = self.signer_set(t, *signers, **options)
                    self.assertEqual((status, out, err), (1, "", "ws-signer-set: " + text + "\n"))
                    self.assertFalse(os.path.exists(path))

    def test_sign_and_inspect(self):
        k = Fixture.keys
        digest = ws_digest(self.cp_bytes)
        with TempDir() as t:
            out_path = os.path.join(t, "p.partial")
            status, out, err = run("ws-sign", "--key", k[1] + ".sk", "--checkpoint", self.cp_path, "--out", out_path,
                                   "--signer-index", "+1", "--pubkey", k[1] + ".pk")
            self.assertEqual((status, err), (0, ""))
            p = parse_partial(read(out_path))
            self.assertEqual((p["digest"], p["index"]), (digest, 1))
            self.assertEqual(len(p["signature"]), len(read(out_path)) - 45)
            self.assertEqual(out, "signed checkpoint epoch 512 %s ws digest %s\n"
                                  "wrote %s: partial signature for signer index 1, %d raw hybrid signature bytes\n"
                                  "carry out ONLY this file. Read it back with:  pelun-pos ws-verify --partial %s\n"
                             % (DASH, digest.hex(), out_path, len(p["signature"]), out_path))
            self.assertGreater(len(p["signature"]), 3309)

            status, out, err = run("ws-verify", "--partial", out_path)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out, "PARTIAL SIGNATURE  %s\n  signer index      1\n  signed ws digest  %s\n"
                                  "  signature bytes   %d\n\nThis file proves nothing on its own: the signature is "
                                  "checked only when the arrangement says which key sits at index 1. What it does "
                                  "tell you, before any assembly, is which checkpoint this signer actually signed.\n"
                             % (out_path, digest.hex(), len(p["signature"])))
            status, out, err = run("ws-verify", "--partial", self.cp_path)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "ws-verify: %s: decode error: not a checkpoint partial-signature file. A bare hex "
                                  "signature is not a partial %s it carries no record of what was signed. Re-run "
                                  "ws-sign on a build that writes PNSKWSP1 files.\n" % (self.cp_path, DASH))

        status, out, err = run("ws-verify", "--checkpoint", self.cp_path)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "".join([
            "CHECKPOINT  %s  (154 bytes)\n" % self.cp_path,
            "  format version    1\n",
            "  network id        0x%08x\n" % Fixture.network_id,
            "  genesis root      %s\n" % Fixture.genesis_root.hex(),
            "  epoch             512\n",
            "  block root        %s\n" % h(1).hex(),
            "  state root        %s\n" % h(2).hex(),
            "  validator set     %s   (all-zero placeholder)\n" % ("00" * 32),
            "  issued at         1700000000\n",
            "  signer set id     7\n",
            "  WS DIGEST         %s\n" % digest.hex(),
            "\n",
            "Compare that digest against the one the coordinator announced, through a channel that is not the one "
            "this file arrived on. If they differ, STOP %s do not sign.\n" % DASH,
            "Note that `issued at` is inside the digest, so two mints of the SAME epoch at different times are two "
            "different artifacts. A node that stored one and is later given the other refuses to boot "
            "(WS_CONFLICT). Sign the mint you were given; do not re-mint.\n"]))

    def test_sign_refusals(self):
        k = Fixture.keys
        with TempDir() as t:
            out_path = os.path.join(t, "p.partial")
            base = ["--key", k[0] + ".sk", "--checkpoint", self.cp_path, "--out", out_path]
            # A suite-2 key: the enveloped ML-DSA-65 part of a signer's secret key.
            suite2 = os.path.join(t, "suite2.sk")
            sk = bytes.fromhex(read(k[0] + ".sk").decode())
            write(suite2, (bytes([0x7E, 0x3A, 2, 0]) + sk[4:4 + 4032]).hex().encode(), 0o600)
            loose = os.path.join(t, "loose.sk")
            write(loose, read(k[0] + ".sk"), 0o644)
            spaced = os.path.join(t, "spaced.sk")
            write(spaced, b"  0x" + read(k[0] + ".sk") + b"\n  \n", 0o600)
            odd = os.path.join(t, "odd.sk")
            write(odd, read(k[0] + ".sk")[:-1], 0o600)
            cases = [
                (base + ["--signer-index", "0", "--pubkey", k[1] + ".pk"],
                 "produced signature does not verify under --pubkey (BadSignature { index: 0 }); not writing it"),
                (base + ["--signer-index", "256"],
                 "--signer-index must be this signer's 0-based position in the arrangement"),
                (base, "--signer-index is required"),
                (["--key", suite2] + base[2:] + ["--signer-index", "0"],
                 "produced signature: suite 0x0002 is not the hybrid ML-DSA-65 \u2016 Falcon-1024 suite"),
                (["--key", loose] + base[2:] + ["--signer-index", "0"],
                 "%s: secret key file is accessible to group or others (mode 0644); chmod 600 it" % loose),
                (["--key", odd] + base[2:] + ["--signer-index", "0"], "%s: odd-length hex (12681 digits)" % odd),
                (base[2:] + ["--key"], "--key is required"),
                (["--key", k[0] + ".sk", "--out", out_path], "--checkpoint is required"),
                (["--key", k[0] + ".sk", "--checkpoint", Fixture.v1, "--out", out_path, "--signer-index", "0"],
                 "%s: decode error: checkpoint: wrong length" % Fixture.v1),
            ]
            for args, text in cases:
                with self.subTest(text=text[:50]):
                    status, out, err = run("ws-sign", *args)
                    self.assertEqual((status, out, err), (1, "", "ws-sign: " + text + "\n"))
                    self.assertFalse(os.path.exists(out_path))
            # Surrounding white space and a "0x" prefix are fine.
            status, _, err = run("ws-sign", "--key", spaced, *base[2:], "--signer-index", "0")
            self.assertEqual((status, err), (0, ""))


class Envelopes(unittest.TestCase):
    """ws-envelope and ws-verify --envelope over a Phase A arrangement of the three fixture keys."""

    E = 512

    @classmethod
    def setUpClass(cls):
        Fixture.setup()
        cls.t = tempfile.mkdtemp(prefix="pelun-ws-env-")
        k = Fixture.keys
        cls.slots = [(0, raw_key(k[0] + ".pk")), (0, raw_key(k[1] + ".pk")), (1, raw_key(k[2] + ".pk"))]
        cls.set_path = cls.file("set.bin", signer_set_bytes(7, 2, 1, 500, cls.slots))
        cls.late_set = cls.file("late.bin", signer_set_bytes(7, 2, 1, cls.E + 1, cls.slots))
        cls.internal_set = cls.file("internal.bin", signer_set_bytes(7, 2, 1, 500, [(0, s[1]) for s in cls.slots]))
        cls.cp = cls.checkpoint(1_700_000_000)
        cls.cp_path = cls.file("cp.bin", cls.cp)
        cls.other_cp_path = cls.file("other.bin", cls.checkpoint(1_700_000_001))
        cls.foreign_cp_path = cls.file("foreign.bin", cls.checkpoint(1_700_000_000, network_id=0x01020304))
        cls.partials = {}
        for i in range(3):
            cls.partials[i] = cls.sign(i, cls.cp_path, "p%d" % i)
        cls.other_partial = cls.sign(1, cls.other_cp_path, "other1")
        cls.foreign_partials = [cls.sign(i, cls.foreign_cp_path, "f%d" % i) for i in range(3)]
        cls.env_path = os.path.join(cls.t, "env.bin")
        status, _, err = run("ws-envelope", "--checkpoint", cls.cp_path, "--signer-set", cls.set_path,
                             "--out", cls.env_path, "--sig", "0:" + cls.partials[0], "--sig", "2:" + cls.partials[2],
                             "--genesis", Fixture.v1)
        assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.t, ignore_errors=True)

    @classmethod
    def file(cls, name, data):
        path = os.path.join(cls.t, name)
        write(path, data, 0o644)
        return path

    @classmethod
    def checkpoint(cls, issued_at, network_id=None):
        return checkpoint_bytes({"version": 1, "network_id": Fixture.network_id if network_id is None else network_id,
                                 "genesis_root": Fixture.genesis_root, "epoch": cls.E, "block_root": h(1),
                                 "state_root": h(2), "validator_set_root": bytes(32), "issued_at": issued_at,
                                 "signer_set_id": 7})

    @classmethod
    def sign(cls, i, cp_path, name):
        path = os.path.join(cls.t, name + ".partial")
        status, _, err = run("ws-sign", "--key", Fixture.keys[i] + ".sk", "--checkpoint", cp_path, "--out", path,
                             "--signer-index", str(i))
        assert status == 0, err
        return path

    def envelope(self, t, *sigs, cp=None, genesis=True, name="env.bin"):
        path = os.path.join(t, name)
        args = ["--checkpoint", cp or self.cp_path, "--signer-set", self.set_path, "--out", path]
        for s in sigs:
            args += ["--sig", s]
        if genesis:
            args += ["--genesis", Fixture.v1]
        status, out, err = run("ws-envelope", *args)
        return status, out, err, path

    def test_assembly(self):
        digest = ws_digest(self.cp)
        with TempDir() as t:
            status, out, err, path = self.envelope(t, "2:" + self.partials[2], "0:" + self.partials[0])
            self.assertEqual((status, err), (0, ""))
            data = read(path)
            cp, entries = parse_envelope(data)
            self.assertEqual(cp, self.cp)
            self.assertEqual([i for i, _ in entries], [0, 2])
            self.assertEqual(entries[1][1], parse_partial(read(self.partials[2]))["signature"])
            self.assertEqual(out, "".join([
                "ACCEPTED by ws::verify_envelope %s wrote %s: epoch 512, 2 signature(s), %d bytes\n"
                % (DASH, path, len(data)),
                "ws digest %s\n" % digest.hex(),
                "quorum 2-of-3 met, 1 of \u22651 external\n",
                "verify it as a node would:  pelun-pos ws-verify --envelope %s --signer-set %s --genesis "
                "<manifest>\n" % (path, self.set_path)]))

    def test_unbound_signatures(self):
        with TempDir() as t:
            bare = os.path.join(t, "bare.hex")
            write(bare, (parse_partial(read(self.partials[0]))["signature"].hex() + "\n").encode(), 0o644)
            status, out, err, _ = self.envelope(t, "0:" + bare, "2:" + self.partials[2])
            self.assertEqual((status, err), (0, ""))
            self.assertIn("note: signature(s) at index [0] arrived UNBOUND (a bare hex blob, not a PNSKWSP1 "
                          "partial). Nothing in those files says which checkpoint", out)
            # Unbound, but made over another checkpoint: combine assumes, verification refuses.
            other = os.path.join(t, "other.hex")
            write(other, parse_partial(read(self.other_partial))["signature"].hex().encode(), 0o644)
            status, out, err, path = self.envelope(t, "1:" + other, "2:" + self.partials[2], name="refused.bin")
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "ws-envelope: REFUSING to write an envelope the network would reject.\n"
                                  "  ws::verify_envelope (the same function a booting node runs) returned "
                                  "BadSignature { index: 1 }\n  the signature at index 1 does not verify over this "
                                  "checkpoint's ws digest under that signer's key. Either it was made over DIFFERENT "
                                  "bytes (the signer was shown another checkpoint), or it came from a key that is not "
                                  "the one at index 1 of the arrangement, or the file is corrupt.\n  ws digest %s\n"
                             % ws_digest(self.cp).hex())
            self.assertFalse(os.path.exists(path))

    def test_refusals(self):
        digest = ws_digest(self.cp).hex()
        cases = [
            (["0:" + self.partials[0]],
             "REFUSING to assemble: ws_boot::combine returned QuorumNotReached { got: 1, need: 2 }\n  1 partial(s), "
             "but arrangement 7 needs 2. Collect 1 more.\n  ws digest " + digest),
            (["1:" + self.other_partial, "2:" + self.partials[2]],
             "REFUSING to assemble: ws_boot::combine returned DigestMismatch { index: 1 }\n  the partial from index 1 "
             "(an internal signer) was made over a DIFFERENT ws digest than this checkpoint's.              The "
             "signature may be perfectly valid; it attests another epoch, another root,              or another "
             "chain. Do not assemble it. Call that signer, send them the exact 154              bytes, and have them "
             "confirm the digest out loud before signing again.\n  ws digest " + digest),
            (["0:" + self.partials[0], "1:" + self.partials[1]],
             "REFUSING to assemble: ws_boot::combine returned ExternalQuorumNotReached { got: 0, need: 1 }\n  0 of "
             "the partials come from externally-flagged signers; arrangement 7              requires 1. A quorum of "
             "only founder-adjacent keys must not verify %s that              is the entire point of the external "
             "minimum (\u00a72.2 rule 4). The external signer              has to sign; no combination of internal "
             "signatures substitutes.\n  ws digest %s" % (DASH, digest)),
            (["2:" + self.partials[1]],
             "--sig `2:%s`: the file was signed as signer index 1 but the flag says 2. One of the two is wrong, and "
             "guessing which is not this command's job." % self.partials[1]),
            (["256:" + self.partials[1]], "--sig `256:%s`: index must be the signer's 0-based position"
             % self.partials[1]),
            ([self.partials[1]], "--sig `%s`: expected <index>:<sigfile>" % self.partials[1]),
            ([], "at least one --sig <index>:<sigfile> is required"),
            (["0:" + self.t + "/missing"], self.t + "/missing: No such file or directory"),
        ]
        for sigs, text in cases:
            with self.subTest(text=text[:60]), TempDir() as t:
                status, out, err, path = self.envelope(t, *sigs)
                self.assertEqual((status, out, err), (1, "", "ws-envelope: " + text + "\n"))
                self.assertFalse(os.path.exists(path))

    def test_genesis_option(self):
        with TempDir() as t:
            # Without --genesis an envelope of another network is written, with the circularity note.
            sigs = ["0:" + self.foreign_partials[0], "2:" + self.foreign_partials[2]]
            status, out, err, path = self.envelope(t, *sigs, cp=self.foreign_cp_path, genesis=False)
            self.assertEqual((status, err), (0, ""))
            self.assertIn("note: no --genesis given, so network_id/genesis_root were checked against the "
                          "checkpoint's own claims %s circular, and it proves nothing about cross-chain replay. Pass "
                          "--genesis <manifest> to make that check real.\n" % DASH, out)
            self.assertEqual(parse_envelope(read(path))[0][2:6], struct.pack("<I", 0x01020304))
            os.unlink(path)
            status, out, err, path = self.envelope(t, *sigs, cp=self.foreign_cp_path)
            self.assertEqual((status, out), (1, ""))
            self.assertIn("returned WrongNetwork { got: 16909060, expected: %d }\n  network id mismatch: the "
                          "checkpoint carries 0x01020304, you expected 0x%08x. A checkpoint for one network must "
                          "never verify on another. Check --genesis.\n" % (Fixture.network_id, Fixture.network_id),
                          err)
            self.assertFalse(os.path.exists(path))
            # A manifest whose genesis root cannot be derived.
            status, out, err = run("ws-envelope", "--checkpoint", self.cp_path, "--signer-set", self.set_path,
                                   "--out", path, "--sig", "0:" + self.partials[0], "--genesis", Fixture.bound)
            self.assertEqual((status, out), (1, ""))
            self.assertIn("this version-2 manifest commits to a carryover of 452726 outputs", err)
            self.assertFalse(os.path.exists(path))

    def verify(self, *extra, env=None, set_path=None):
        return run("ws-verify", "--envelope", env or self.env_path, "--signer-set", set_path or self.set_path,
                   "--genesis", Fixture.v1, *extra)

    def head_blocks(self, env_path, set_path, adopted):
        digest = ws_digest(self.cp).hex()
        return "".join([
            "ENVELOPE  %s\n" % env_path,
            "  format version    1\n",
            "  network id        0x%08x\n" % Fixture.network_id,
            "  genesis root      %s\n" % Fixture.genesis_root.hex(),
            "  epoch             512\n",
            "  block root        %s\n" % h(1).hex(),
            "  state root        %s\n" % h(2).hex(),
            "  validator set     %s   (all-zero placeholder %s see the note below)\n" % ("00" * 32, DASH),
            "  issued at         1700000000\n",
            "  signer set id     7\n",
            "  WS DIGEST         %s\n" % digest,
            "\n",
            "ARRANGEMENT  %s\n" % set_path,
            "  quorum            2-of-3, at least 1 external\n",
            "  adopted at epoch  %d\n" % adopted,
            "  review due        epoch %d (envelopes warn after this)\n" % (adopted + 32850),
            "  hard stop         epoch %d (envelopes REFUSED after this %s \u00a76.3)\n" % (adopted + 41040, DASH),
            "\n"])

    def test_verify_accepted_with_freshness(self):
        digest = ws_digest(self.cp).hex()
        signatures = ("SIGNATURES  (2 listed)\n  index 0   VALID     internal\n  index 2   VALID     EXTERNAL\n"
                      "  2 valid of 2 listed; 1 external of \u22651 required\n\n")
        tail = ("VERDICT: ACCEPTED by ws::verify_envelope.\n\nBefore trusting it, compare this digest against a SECOND "
                "independent publication channel:\n  %s\nAgreement across independent channels is the evidence. The "
                "artifact's own say-so is not.\n" % digest)
        stale = "STALE %s inside the window but past the freshness threshold; publish a newer one" % DASH
        expired = "EXPIRED %s a fresh node given this checkpoint would STILL refuse to sync" % DASH
        for now, age, verdict in [(self.E + 1007, 1007, "FRESH"), (self.E + 1008, 1008, stale),
                                  (self.E + 2015, 2015, stale), (self.E + 2016, 2016, expired),
                                  (self.E - 5, 0, "FRESH")]:
            with self.subTest(now=now):
                status, out, err = self.verify("--now-epoch", str(now))
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, self.head_blocks(self.env_path, self.set_path, 500) + signatures
                                 + "FRESHNESS  epoch 512 vs now %d: age %d of 2016 epochs (~22 days) %s %s\n\n"
                                 % (now, age, DASH, verdict) + tail)
        status, out, err = self.verify()
        self.assertEqual((status, err), (0, ""))
        self.assertIn(signatures + "FRESHNESS  not evaluated (pass --rpc <host:port> or --now-epoch <n>). The window "
                      "is 2016 epochs, ~22 days.\n\n" + tail, out)
        # "now" from a node; --now-epoch wins over --rpc.
        with NodeStub({"finalized": (0, h(9)), "epoch": self.E + 1500, "blocks": {}}) as node:
            status, out, err = self.verify("--rpc", node.endpoint)
            self.assertEqual((status, err), (0, ""))
            self.assertIn("FRESHNESS  epoch 512 vs now 2012: age 1500 of 2016 epochs (~22 days) %s %s\n" % (DASH, stale),
                          out)
            status, out, err = self.verify("--rpc", node.endpoint, "--now-epoch", str(self.E))
            self.assertIn("age 0 of 2016", out)
            self.assertEqual(len(node.calls), 1)
        status, out, err = self.verify("--now-epoch", "-1")
        self.assertEqual((status, err), (1, "ws-verify: --now-epoch must be an epoch number\n"))
        # Both --checkpoint and --envelope: the envelope is verified.
        status, out, err = self.verify("--checkpoint", self.cp_path, "--now-epoch", str(self.E))
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("ENVELOPE  "))

    def test_verify_refusals(self):
        digest = ws_digest(self.cp).hex()
        # An arrangement adopted after the checkpoint: the signatures verify, the window does not.
        status, out, err = self.verify("--now-epoch", str(self.E), set_path=self.late_set)
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith(self.head_blocks(self.env_path, self.late_set, self.E + 1)))
        self.assertIn("2 valid of 2 listed", out)
        self.assertEqual(err, "ws-verify: VERDICT: REFUSED %s epoch 512 is outside arrangement 7's \u00a76.3 validity "
                              "window [513, 41553]\n  ws digest %s\n  A node given this envelope would refuse to "
                              "start. Do not publish it.\n" % (DASH, digest))
        # An all-internal arrangement: refused before any signature is looked at.
        status, out, err = self.verify(set_path=self.internal_set)
        self.assertEqual(status, 1)
        self.assertEqual(out, self.head_blocks(self.env_path, self.internal_set, 500))
        self.assertEqual(err, "ws-verify: VERDICT: REFUSED %s signer set %s REFUSED: its shape (2-of-3, >= 1 "
                              "external) is neither Phase A (2-of-3, >= 1 external) nor Phase B (3-of-5, >= 2 "
                              "external); a weak-subjectivity root of trust with any other arrangement is not "
                              "accepted by this node\n  A node given this arrangement refuses at boot before checking "
                              "any signature. Do not publish it.\n" % (DASH, self.internal_set))
        # An envelope with one signature swapped for another checkpoint's: the probe shows which.
        cp, entries = parse_envelope(read(self.env_path))
        bad_sig = parse_partial(read(self.other_partial))["signature"]
        with TempDir() as t:
            bad = os.path.join(t, "bad.bin")
            data = b"PNSKWSE1" + cp + struct.pack("<I", 2)
            for index, sig in [(0, entries[0][1]), (1, bad_sig)]:
                data += bytes([index]) + struct.pack("<I", len(sig)) + sig
            write(bad, data, 0o644)
            status, out, err = self.verify(env=bad)
            self.assertEqual(status, 1)
            self.assertIn("SIGNATURES  (2 listed)\n  index 0   VALID     internal\n  index 1   INVALID   internal\n"
                          "  1 valid of 2 listed; 0 external of \u22651 required\n", out)
            self.assertEqual(err, "ws-verify: VERDICT: REFUSED %s ExternalQuorumNotReached { got: 0, need: 1 }\n  0 of "
                                  "the listed signatures come from externally-flagged signers; arrangement 7 requires "
                                  "1. A quorum of only founder-adjacent keys must not verify %s that is the entire "
                                  "point of the external minimum (\u00a72.2 rule 4). The external signer has to sign.\n"
                                  "  ws digest %s\n  A node given this envelope would refuse to start. Do not publish "
                                  "it.\n" % (DASH, DASH, digest))
        # A manifest whose genesis root cannot be derived; a missing option.
        status, out, err = run("ws-verify", "--envelope", self.env_path, "--signer-set", self.set_path,
                               "--genesis", Fixture.bound)
        self.assertEqual((status, out), (1, ""))
        self.assertIn("this version-2 manifest commits to a carryover of 452726 outputs", err)
        self.assertEqual(run("ws-verify", "--envelope", self.env_path, "--genesis", Fixture.v1),
                         (1, "", "ws-verify: --signer-set is required\n"))
        self.assertEqual(run("ws-verify"), (1, "", "ws-verify: --envelope is required\n"))


def tearDownModule():
    Fixture.teardown()


if __name__ == "__main__":
    unittest.main()
