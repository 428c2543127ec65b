#!/usr/bin/env python3
"""Start-up of `pelun-pos run` as one table: each row prepares a data directory (keystore, meta.bin,
environment, ports), starts the node with a stop slot already passed, and checks its status and
the lines it printed. Then the libp2p transport's identity file and the line that names it."""
import hashlib
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_support import Cursor, decode_manifest, version1_genesis_block_id  # noqa: E402
from node_process import (BIN, PLAINTEXT, TempDir, clean_env, free_port, install_key, make_network,  # noqa: E402
                          run_cli)

CANNOT_READ = ("pelun-pos: {path} exists but cannot be read ({why}); refusing to start as an observer with a "
               "validator key present\n")
OTHER_NETWORK = ("pelun-pos: data dir {d} belongs to a different network or schema; refusing (delete it yourself "
                 "if that is really what you want)\n")
OBSERVER = ("observer mode: no keystore in {d}. This node follows the chain, applies every block and serves the "
            "RPC. It does not propose and does not attest.")
RPC_WARNING = ("WARNING: the RPC is bound to {ip}, which is not loopback. It has NO authentication, NO rate limiting "
               "and NO authorisation — anything that can reach this port can read the node's full state and submit "
               "transactions. Restrict it at the firewall to the clients that are meant to reach it.\n")
LATCH = "FINALITY_LATCH: PELUN_ALLOW_FINALITY_REWIND is set"
NO_WINDOW = "DOPPELGANGER PROTECTION: DISABLED (PELUN_NO_DOPPELGANGER is set)."
WINDOW = "DOPPELGANGER PROTECTION: observing after replay through wall slot"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def peer_id_of(ed25519_public):
    """The base58 peer id of an Ed25519 key: the identity multihash of its protobuf public key."""
    data = bytes([0x00, 36, 0x08, 0x01, 0x12, 0x20]) + ed25519_public
    n, text = int.from_bytes(data, "big"), ""
    while n:
        n, r = divmod(n, 58)
        text = B58[r] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def meta(digest):
    return b"PNSKMETA" + struct.pack("<I", 0x7E3A0005) + digest


def encode_manifest(m):
    """The manifest file of a decode_manifest dict (version 1), laid out by the same table."""
    out = m["magic"] + struct.pack("<QQI", m["genesis_time_ms"], m["slot_ms"], len(m["validators"]))

    def u128(v):
        return struct.pack("<QQ", v & (2 ** 64 - 1), v >> 64)

    def blob(b):
        return struct.pack("<I", len(b)) + b

    for v in m["validators"]:
        out += struct.pack("<I", v["index"]) + u128(v["stake_sat"]) + v["randao_commitment"] + blob(v["pubkey"])
        out += blob(v["withdrawal_credentials"]) + u128(v["commission_bps"])
    out += struct.pack("<I", len(m["cohort"])) + b"".join(struct.pack("<I", c) for c in m["cohort"])
    c = m["carryover"]
    if c is None:
        out += b"\0"
    else:
        out += b"\1" + c["file_digest"] + c["set_root"] + struct.pack("<Q", c["entry_count"]) + u128(c["total_sat"])
    out += struct.pack("<I", len(m["allocations"]))
    for a in m["allocations"]:
        out += struct.pack("<B", a["kind"]) + a["script_hash"] + u128(a["amount_sat"]) + struct.pack("<Q",
                                                                                                   a["txid_nonce"])
    return out


class Startup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.root = cls.tmp.__enter__()
        cls.genesis = make_network(cls.root, count=4, slot_ms=500, start_in=0)
        with open(cls.genesis, "rb") as f:
            cls.manifest_bytes = f.read()
        cls.digest = hashlib.sha3_256(cls.manifest_bytes).digest()
        # The same validators under another genesis time: another network.
        m = decode_manifest(cls.manifest_bytes)
        m["genesis_time_ms"] += 1
        cls.other = os.path.join(cls.root, "other.bin")
        with open(cls.other, "wb") as f:
            f.write(encode_manifest(m))
        m["genesis_time_ms"] -= 1
        m["carryover"] = {"file_digest": b"\x11" * 32, "set_root": b"\x22" * 32, "entry_count": 3, "total_sat": 300}
        cls.committed = os.path.join(cls.root, "committed.bin")
        with open(cls.committed, "wb") as f:
            f.write(encode_manifest(m))
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def fresh_dir(self):
        Startup.count += 1
        return os.path.join(self.root, "data-%d" % Startup.count)

    def start(self, d, *extra, genesis=None, env=None):
        return run_cli("run", "--data-dir", d, "--genesis", genesis or self.genesis, "--listen", str(free_port()),
                       "--rpc-port", "off", "--stop-at-slot", "0", PLAINTEXT, *extra, env=clean_env(**(env or {})))

    def test_startup_table(self):
        def validator(d, index=0):
            install_key(self.root, index, d)

        def observer(d):
            pass

        def key_mode_0644(d):
            validator(d)
            os.chmod(os.path.join(d, "validator.key"), 0o644)

        def key_dangling(d):
            os.makedirs(d)
            os.symlink(os.path.join(d, "nowhere.key"), os.path.join(d, "validator.key"))

        def meta_of_other_network(d):
            validator(d)
            with open(os.path.join(d, "meta.bin"), "wb") as f:
                f.write(meta(hashlib.sha3_256(b"another manifest").digest()))

        def meta_43(d):
            validator(d)
            with open(os.path.join(d, "meta.bin"), "wb") as f:
                f.write(meta(self.digest)[:43])

        def meta_45(d):
            validator(d)
            with open(os.path.join(d, "meta.bin"), "wb") as f:
                f.write(meta(self.digest) + b"\0")

        def wrong_seed(d):
            # The keystore's RANDAO seed (its last 32 bytes) no longer opens the manifest's commitment.
            validator(d)
            path = os.path.join(d, "validator.key")
            with open(path, "rb") as f:
                data = bytearray(f.read())
            data[-1] ^= 1
            with open(path, "wb") as f:
                f.write(bytes(data))

        banner_id = version1_genesis_block_id()[:4].hex()
        rows = [
            # name, prepare, extra args, env, genesis, status, stderr (None: not checked), stdout has, stdout lacks
            ("carryover given, none committed", observer, ["--carryover", os.path.join(self.root, "none.tsv")], {},
             None, 1, "pelun-pos: --carryover was given but this genesis commits to no carryover; the manifest's "
             "digest says nothing about that file, so nothing would hold the balances it contains to anything\n",
             [], ["observer mode"]),
            ("carryover committed, none given", observer, [], {}, self.committed, 1,
             "pelun-pos: this genesis commits to a carryover of 3 outputs (300 sat) but no --carryover "
             "<snapshot.tsv> was given; starting without it would open the chain with a zero balance for every "
             "holder\n", [], ["observer mode"]),
            ("keystore mode 0644", key_mode_0644, [], {}, None, 1, "CANNOT_READ", [], ["observer mode"]),
            ("dangling keystore link", key_dangling, [], {}, None, 1, "CANNOT_READ", [], ["observer mode"]),
            ("meta.bin of another network", meta_of_other_network, [], {}, None, 1, "OTHER", [], []),
            ("meta.bin of 43 bytes", meta_43, [], {}, None, 1, "OTHER", [], []),
            ("meta.bin of 45 bytes", meta_45, [], {}, None, 1, "OTHER", [], []),
            ("RANDAO chain against the manifest", wrong_seed, [], {}, None, 1,
             "pelun-pos: local RANDAO chain does not open the manifest's committed head\n", [], ["pelun-pos node"]),
            ("observer", observer, [], {}, None, 0, "",
             ["OBSERVER", "pelun-pos node — observer (no keystore, signs nothing), genesis %s (state root " % banner_id,
              "weak subjectivity: anchored at epoch 0 (%s), WITHOUT own finality" % banner_id],
             [WINDOW, NO_WINDOW, "is registered", "JSON-RPC"]),
            ("validator", validator, [], {}, None, 0, "",
             ["pelun-pos node — validator 0, genesis %s (state root " % banner_id,
              "validator 0 is registered and its key matches the committed registry at head slot 0", WINDOW],
             [NO_WINDOW, LATCH, "observer mode"]),
            ("PELUN_NO_DOPPELGANGER empty", validator, [], {"PELUN_NO_DOPPELGANGER": ""}, None, 0, "",
             [NO_WINDOW], [WINDOW]),
            ("PELUN_NO_DOPPELGANGER 0", validator, [], {"PELUN_NO_DOPPELGANGER": "0"}, None, 0, "", [NO_WINDOW],
             [WINDOW]),
            ("--no-doppelganger-check", validator, ["--no-doppelganger-check"], {}, None, 0, "", [NO_WINDOW],
             [WINDOW]),
            ("PELUN_ALLOW_FINALITY_REWIND TRUE", validator, [], {"PELUN_ALLOW_FINALITY_REWIND": "TRUE"}, None, 0, "",
             [], [LATCH]),
            ("PELUN_ALLOW_FINALITY_REWIND true", validator, [], {"PELUN_ALLOW_FINALITY_REWIND": "true"}, None, 0, "",
             [LATCH], []),
            ("--allow-finality-rewind", observer, ["--allow-finality-rewind"], {}, None, 0, "", [LATCH], []),
        ]
        for name, prepare, extra, env, genesis, status, err, has, lacks in rows:
            with self.subTest(name):
                d = self.fresh_dir()
                prepare(d)
                code, out, got_err = self.start(d, *extra, genesis=genesis, env=env)
                key = os.path.join(d, "validator.key")
                if err == "CANNOT_READ":
                    self.assertTrue(got_err.startswith(CANNOT_READ.split("{path}")[0] + key + " exists but cannot "
                                                       "be read ("), got_err)
                    self.assertTrue(got_err.endswith("); refusing to start as an observer with a validator key "
                                                     "present\n"), got_err)
                    self.assertEqual(got_err.count("\n"), 1)
                elif err == "OTHER":
                    self.assertEqual(got_err, OTHER_NETWORK.format(d=d))
                else:
                    self.assertEqual(got_err, err)
                self.assertEqual(code, status, out + got_err)
                for text in has:
                    self.assertIn(OBSERVER.format(d=d) if text == "OBSERVER" else text, out)
                for text in lacks:
                    self.assertNotIn(text, out)
                if status == 0:
                    # A fresh directory gets its 44-byte meta.bin.
                    with open(os.path.join(d, "meta.bin"), "rb") as f:
                        self.assertEqual(f.read(), meta(self.digest))
                    self.assertRegex(out.splitlines()[-1], r"^STOP at slot 0: ")

        # A directory made for this manifest refuses another, even one a byte apart; the same passes again.
        d = self.fresh_dir()
        self.assertEqual(self.start(d)[0], 0)
        code, _, err = self.start(d, genesis=self.other)
        self.assertEqual((code, err), (1, OTHER_NETWORK.format(d=d)))
        self.assertEqual(self.start(d)[0], 0)

    def test_metrics_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            port = s.getsockname()[1]
            d = self.fresh_dir()
            code, out, err = self.start(d, "--metrics-port", str(port), genesis=os.path.join(self.root, "nope.bin"))
            self.assertEqual(code, 1)
            self.assertTrue(err.startswith("pelun-pos: cannot bind the metrics server to 127.0.0.1:%d: " % port), err)
            self.assertIn("in use", err)
            self.assertNotIn("metrics:", out)

    def test_rpc_bind_warning(self):
        cases = [("0.0.0.0", True), ("127.0.0.2", False)]
        if has_ipv6_loopback():
            cases.append(("::1", False))
        for host, warned in cases:
            with self.subTest(host=host):
                d = self.fresh_dir()
                port = free_port()
                code, out, err = run_cli("run", "--data-dir", d, "--genesis", self.genesis, "--listen",
                                         str(free_port()), "--rpc-bind", host, "--rpc-port", str(port),
                                         "--stop-at-slot", "0", env=clean_env())
                self.assertEqual(code, 0, err)
                shown = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
                self.assertIn("JSON-RPC listening on http://%s\n" % shown, out)
                self.assertEqual(err, RPC_WARNING.format(ip=host) if warned else "")

    def test_libp2p_identity(self):
        d = self.fresh_dir()
        swarm = "/ip4/127.0.0.1/tcp/%d" % free_port()
        args = ["run", "--data-dir", d, "--genesis", self.genesis, "--transport", "libp2p", "--p2p-listen", swarm,
                "--rpc-port", "off", "--stop-at-slot", "0"]
        code, out, err = run_cli(*args)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("transport: LIBP2P — swarm on %s, no devnet mesh\n" % swarm), out)
        self.assertIn("pelun-pos node — observer", out)
        self.assertIn("transport: libp2p bound — libp2p swarm on %s\n" % swarm, out)
        ident = os.path.join(d, "p2p_identity.bin")
        with open(ident, "rb") as f:
            first = f.read()
        self.assertEqual(len(first), 68)
        self.assertEqual(first[:4], bytes([0x08, 0x01, 0x12, 0x40]))
        self.assertEqual(os.stat(ident).st_mode & 0o777, 0o600)
        # One identity line, naming the peer id of the file's public key; the same on a second start.
        self.assertEqual([l for l in out.splitlines() if l.startswith("p2p: node identity")],
                         ["p2p: node identity " + peer_id_of(first[36:])])
        code, again, err = run_cli(*args)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("p2p: node identity %s\n" % peer_id_of(first[36:]), again)
        with open(ident, "rb") as f:
            self.assertEqual(f.read(), first)

        # A bad second --p2p-peer is reported before any identity file exists.
        d2 = self.fresh_dir()
        code, out, err = run_cli("run", "--data-dir", d2, "--genesis", self.genesis, "--transport", "libp2p",
                                 "--p2p-peer", "/ip4/127.0.0.1/tcp/1,/nonsense/1", "--rpc-port", "off")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("pelun-pos: --p2p-peer `/nonsense/1` is not a multiaddr: "), err)
        self.assertFalse(os.path.exists(os.path.join(d2, "p2p_identity.bin")))

        # Dual binds the mesh, then the swarm; a swarm that cannot listen ends the start, mesh and all.
        d3 = self.fresh_dir()
        mesh = free_port()
        code, out, err = run_cli("run", "--data-dir", d3, "--genesis", self.genesis, "--transport", "dual",
                                 "--listen", str(mesh), "--p2p-listen", swarm, "--rpc-port", "off", "--stop-at-slot", "0")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("transport: dual bound — devnet mesh on 127.0.0.1:%d AND libp2p swarm on %s\n" % (mesh, swarm), out)
        code, out, err = run_cli("run", "--data-dir", d3, "--genesis", self.genesis, "--transport", "dual",
                                 "--listen", str(mesh), "--p2p-listen", "/ip4/127.0.0.1/udp/1/quic-v1", "--rpc-port", "off",
                                 "--stop-at-slot", "0")
        self.assertEqual((code, err), (1, "pelun-pos: Multiaddr is not supported: /ip4/127.0.0.1/udp/1/quic-v1\n"))
        self.assertNotIn("bound —", out)

if __name__ == "__main__":
    unittest.main()
