#!/usr/bin/env python3
"""The checkpoint ceremony against a real four-validator devnet made from a version-2 manifest: signer
keys, a Phase A arrangement, a checkpoint minted from two nodes' RPC, two partial signatures and an
envelope, then observers that start from it: one that syncs under it, restarts, and refuses an
equivocal second mint; one given an arrangement adopted after the checkpoint; one given a signed
checkpoint of a block the network never finalized, which stops once it syncs past it; and fresh
observers whose clock is moved past the weak-subjectivity window with libfaketime. Every expected byte, digest
and fingerprint is computed here with hashlib from the file layouts and the nodes' RPC answers."""
import glob
import json
import math
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_support import read, run, sha3  # noqa: E402
from node_process import Devnet, Node, TempDir, free_port, now_ms, wait_until  # noqa: E402
from ws_ceremony_test import (DASH, checkpoint_bytes, network_id_of, parse_envelope, parse_partial,  # noqa: E402
                              raw_key, signer_set_bytes, ws_digest)

SLOTS_PER_EPOCH = 32
WINDOW = 2016
E = 3  # the checkpoint epoch: finalized early on a devnet of 400 ms slots
SET_ID = 1
ISSUED_AT = 1_800_000_000

# The thread-safe preload library of Debian's libfaketime (installed with the faketime package).
FAKETIME_LIBS = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))


class Ceremony(unittest.TestCase):
    """One devnet shared by the ordered steps below; the ceremony's files live in cls.t."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.root = cls.tmp.__enter__()
        cls.net = Devnet(cls.root, slot_ms=400, bind=True).start()
        cls.t = os.path.join(cls.root, "ceremony")
        os.makedirs(cls.t)
        cls.extra = []
        cls.made = False

    @classmethod
    def tearDownClass(cls):
        for n in cls.extra:
            n.stop()
        cls.net.stop()
        cls.tmp.__exit__(None, None, None)

    def path(self, name):
        return os.path.join(self.t, name)

    def endpoint(self, k):
        return "127.0.0.1:%d" % self.net.nodes[k].rpc_port

    def observer(self, name, *extra, peers=True, env=None):
        node = Node(os.path.join(self.root, name), self.net.genesis, rpc_port=free_port(),
                    peers=self.net.mesh_peers() if peers else (), extra=list(extra), env=env)
        Ceremony.extra.append(node)
        return node

    def refusal(self, node):
        """What a node that refuses to start printed on standard error, after "pelun-pos: "."""
        node.start()
        self.assertEqual(node.wait_exit(), 1)
        self.assertNotIn("weak subjectivity: anchored", node.stdout())
        err = node.stderr()
        self.assertTrue(err.startswith("pelun-pos: "), err)
        return err[len("pelun-pos: "):]

    # ---- the ceremony --------------------------------------------------------------------------

    def boundary_block(self, node, epoch):
        """(slot, block_id, state_root, finalized) of the last block below the epoch's first slot, walked
        down with the README's curl line."""
        for slot in range(epoch * SLOTS_PER_EPOCH - 1, -1, -1):
            r = node.rpc("getblockbyslot", {"slot": slot})
            if "result" in r:
                b = r["result"]
                return slot, bytes.fromhex(b["block_id"]), bytes.fromhex(b["state_root"]), b["finalized"]
            self.assertEqual(r["error"]["code"], -32007, r)
        raise AssertionError("no block below epoch %d" % epoch)

    def mint(self, name, issued_at):
        prefix = self.path(name)
        status, out, err = run("ws-checkpoint", "--genesis", self.net.genesis, "--rpc",
                               "%s,%s" % (self.endpoint(0), self.endpoint(1)), "--epoch", str(E),
                               "--signer-set-id", str(SET_ID), "--out", prefix, "--issued-at", str(issued_at))
        self.assertEqual((status, err), (0, ""))
        return prefix, out

    def sign(self, key, cp_path, index, name):
        out_path = self.path(name)
        status, out, err = run("ws-sign", "--key", self.keys[key] + ".sk", "--checkpoint", cp_path, "--out", out_path,
                               "--signer-index", str(index), "--pubkey", self.keys[key] + ".pk")
        self.assertEqual((status, err), (0, ""))
        return out_path

    def envelope(self, cp_path, partials, name):
        out_path = self.path(name)
        args = ["--checkpoint", cp_path, "--signer-set", self.set_path, "--out", out_path, "--genesis",
                self.net.genesis]
        for index, p in partials:
            args += ["--sig", "%d:%s" % (index, p)]
        status, out, err = run("ws-envelope", *args)
        self.assertEqual((status, err), (0, ""))
        return out_path, out

    def ceremony(self):
        """The later steps need the ceremony's files."""
        if not Ceremony.made:
            self.skipTest("the ceremony failed")

    def test_0_ceremony(self):
        net = self.net
        net.wait_finalized(E, timeout=600)
        a, b = net.nodes[0], net.nodes[1]

        # Signer keys for three holders; the third is the external one.
        keys = []
        for name in ["s0", "s1", "s2"]:
            prefix = self.path(name)
            status, _, err = run("ws-keygen", "--out", prefix)
            self.assertEqual((status, err), (0, ""))
            keys.append(prefix)
        Ceremony.keys = keys

        # The Phase A arrangement, adopted at the checkpoint epoch.
        Ceremony.set_path = self.path("set.bin")
        status, out, err = run("ws-signer-set", "--id", str(SET_ID), "--threshold", "2", "--min-external", "1",
                               "--adopted-epoch", str(E), "--current-epoch", str(net.wall_slot() // SLOTS_PER_EPOCH),
                               "--signer", keys[0] + ".pk:internal", "--signer", keys[1] + ".pk:internal",
                               "--signer", keys[2] + ".pk:external", "--out", self.set_path)
        self.assertEqual((status, err), (0, ""))
        Ceremony.slots = [(0, raw_key(keys[0] + ".pk")), (0, raw_key(keys[1] + ".pk")), (1, raw_key(keys[2] + ".pk"))]
        set_bytes = signer_set_bytes(SET_ID, 2, 1, E, self.slots)
        self.assertEqual(read(self.set_path), set_bytes)
        Ceremony.fingerprint = sha3(set_bytes).hex()
        self.assertIn("policy: matches the \u00a76.1 Phase A policy (2-of-3, \u22651 external)\n", out)
        self.assertIn("fingerprint (SHA3-256 of %s): %s\n" % (self.set_path, self.fingerprint), out)

        # The checkpoint from two nodes, against the bytes laid out here from their RPC answers.
        manifest = read(net.genesis)
        self.assertEqual(manifest[:8], b"PNSKMAN2")
        genesis = a.result("getblockbyslot", {"slot": 0})
        boundary = self.boundary_block(a, E)
        self.assertEqual(self.boundary_block(b, E), boundary)
        slot, block_root, state_root, final = boundary
        self.assertTrue(final)
        Ceremony.block_root = block_root
        cp = {"version": 1, "network_id": network_id_of(manifest), "genesis_root": bytes.fromhex(genesis["block_id"]),
              "epoch": E, "block_root": block_root, "state_root": state_root, "validator_set_root": bytes(32),
              "issued_at": ISSUED_AT, "signer_set_id": SET_ID}
        Ceremony.fields = cp
        Ceremony.cp = checkpoint_bytes(cp)
        Ceremony.digest = ws_digest(self.cp).hex()
        prefix, out = self.mint("cp", ISSUED_AT)
        Ceremony.cp_path = prefix + ".bin"
        self.assertEqual(read(self.cp_path), self.cp)
        line = "boundary slot %d block %s state %s\n" % (slot, block_root.hex(), state_root.hex())
        self.assertTrue(out.startswith("note: epoch %d is not a publication epoch (multiples of 256); verification does "
                                       "not care, but the \u00a73 cadence does\n" % E
                                       + self.endpoint(0) + ": " + line + self.endpoint(1) + ": " + line), out)
        self.assertIn("ws digest (what each signer signs, and what announcements quote):\n  %s\n" % self.digest, out)
        members = [("format", "pelun-ws-checkpoint"), ("version", 1), ("network_id", cp["network_id"]),
                   ("genesis_root", genesis["block_id"]), ("epoch", E), ("boundary_slot", slot),
                   ("block_root", block_root.hex()), ("state_root", state_root.hex()),
                   ("validator_set_root", "00" * 32), ("issued_at", ISSUED_AT), ("signer_set_id", SET_ID),
                   ("ws_digest", self.digest)]
        self.assertEqual(read(prefix + ".json").decode(), json.dumps(dict(members), separators=(",", ":")) + "\n")

        status, out, err = run("ws-verify", "--checkpoint", self.cp_path)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("  WS DIGEST         %s\n" % self.digest, out)

        # Two signers, the external one included, each checking against their own public key.
        partials = [(0, self.sign(0, self.cp_path, 0, "p0.partial")), (2, self.sign(2, self.cp_path, 2, "p2.partial"))]
        for index, p in partials:
            self.assertEqual(parse_partial(read(p))["digest"].hex(), self.digest)
        Ceremony.env_path, out = self.envelope(self.cp_path, partials, "env.bin")
        data = read(self.env_path)
        cp_in_env, entries = parse_envelope(data)
        self.assertEqual((cp_in_env, [i for i, _ in entries]), (self.cp, [0, 2]))
        self.assertEqual(out, "ACCEPTED by ws::verify_envelope %s wrote %s: epoch %d, 2 signature(s), %d bytes\n"
                              "ws digest %s\nquorum 2-of-3 met, 1 of \u22651 external\nverify it as a node would:  "
                              "pelun-pos ws-verify --envelope %s --signer-set %s --genesis <manifest>\n"
                         % (DASH, self.env_path, E, len(data), self.digest, self.env_path, self.set_path))

        # Verified as a node would, with "now" from a node.
        status, out, err = run("ws-verify", "--envelope", self.env_path, "--signer-set", self.set_path, "--genesis",
                               net.genesis, "--rpc", self.endpoint(2))
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"\nFRESHNESS  epoch %d vs now \d+: age \d+ of 2016 epochs \(~22 days\) %s FRESH\n"
                         % (E, DASH))
        self.assertIn("\nVERDICT: ACCEPTED by ws::verify_envelope.\n", out)
        Ceremony.made = True

    # ---- the steps -----------------------------------------------------------------------------

    def test_1_observer_syncs_under_the_checkpoint_restarts_and_refuses_a_second_mint(self):
        self.ceremony()
        obs = self.observer("observer", "--ws-checkpoint", self.env_path, "--ws-signer-set", self.set_path)
        obs.start()
        obs.wait_for_line("^ws signer arrangement %d fingerprint \\(SHA3-256 of %s\\): %s$"
                          % (SET_ID, self.set_path, self.fingerprint))
        obs.wait_for_line(r"^fresh node: syncing under checkpoint epoch %d \(age \d+ of 2016 epochs\)$" % E)
        obs.wait_for_line(r"^weak subjectivity: anchored at epoch %d \(%s\), WITHOUT own finality$"
                          % (E, self.block_root[:4].hex()))
        self.assertEqual(read(os.path.join(obs.data_dir, "ws_latest.bin")), self.cp)

        # It syncs past the anchor: its finalized chain holds the checkpoint block, and it keeps running.
        ref = self.net.nodes[0]
        target = ref.chain_info()["finalized"]["epoch"]

        def synced():
            if obs.proc.poll() is not None:
                raise AssertionError("observer ended:\n%s\n%s" % (obs.stdout()[-3000:], obs.stderr()[-3000:]))
            info = obs.chain_info()
            return info and info["finalized"]["epoch"] >= max(target, E + 1)

        wait_until(synced, "the observer to finalize epoch %d" % max(target, E + 1), every=0.5)
        self.assertEqual(self.boundary_block(obs, E)[1], self.block_root)
        self.assertNotIn("WS_CONFLICT", obs.stderr())

        # Restarted with the same envelope: consistent with its own finality, not newer, nothing changes.
        obs.stop()
        obs.start()
        obs.wait_for_line("^ws checkpoint at epoch %d is consistent with own finality$" % E)
        obs.wait_for_line(r"^ws checkpoint at epoch %d is not newer than stored ws_latest \(epoch %d\); logged and "
                          r"ignored \(anti-rollback, \u00a74\.1\)$" % (E, E))
        obs.wait_for_line(r"^weak subjectivity: anchored at epoch %d \(%s\), with own finality$"
                          % (E, self.block_root[:4].hex()))
        self.assertEqual(read(os.path.join(obs.data_dir, "ws_latest.bin")), self.cp)
        obs.stop()

        # A second mint of the same epoch at another time, signed and assembled: an equivocal checkpoint.
        prefix, _ = self.mint("cp2", ISSUED_AT + 1)
        second = checkpoint_bytes(dict(self.fields, issued_at=ISSUED_AT + 1))
        self.assertEqual(read(prefix + ".bin"), second)
        partials = [(1, self.sign(1, prefix + ".bin", 1, "q1.partial")),
                    (2, self.sign(2, prefix + ".bin", 2, "q2.partial"))]
        env2, _ = self.envelope(prefix + ".bin", partials, "env2.bin")
        obs.extra = ["--ws-checkpoint", env2, "--ws-signer-set", self.set_path]
        self.assertEqual(self.refusal(obs), "WS_CONFLICT (equivocal checkpoint): the supplied checkpoint carries "
                         "the same epoch %d as the stored ws_latest but a different digest.\n"
                         "  stored digest:   %s\n  incoming digest: %s\nTwo validly-signed checkpoints for one epoch "
                         "mean a quietly-replaced publication or an equivocal quorum %s never a silent overwrite. "
                         "Refusing to start; verify the digest across independent publication channels before "
                         "trusting either artifact.\n" % (E, self.digest, ws_digest(second).hex(), DASH))
        self.assertEqual(read(os.path.join(obs.data_dir, "ws_latest.bin")), self.cp)

    def test_2_arrangement_adopted_after_the_checkpoint(self):
        self.ceremony()
        # The same id and keys, adopted one epoch after the checkpoint: the signatures verify, the window does not.
        late = self.path("late.bin")
        status, _, err = run("ws-signer-set", "--id", str(SET_ID), "--threshold", "2", "--min-external", "1",
                             "--adopted-epoch", str(E + 1), "--current-epoch", str(E + 1),
                             "--signer", self.keys[0] + ".pk:internal", "--signer", self.keys[1] + ".pk:internal",
                             "--signer", self.keys[2] + ".pk:external", "--out", late)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(read(late), signer_set_bytes(SET_ID, 2, 1, E + 1, self.slots))
        hard = E + 1 + 41040
        status, out, err = run("ws-verify", "--envelope", self.env_path, "--signer-set", late, "--genesis",
                               self.net.genesis)
        self.assertEqual(status, 1)
        self.assertIn("2 valid of 2 listed", out)
        self.assertEqual(err, "ws-verify: VERDICT: REFUSED %s epoch %d is outside arrangement %d's \u00a76.3 validity "
                              "window [%d, %d]\n  ws digest %s\n  A node given this envelope would refuse to start. "
                              "Do not publish it.\n" % (DASH, E, SET_ID, E + 1, hard, self.digest))
        node = self.observer("late-observer", "--ws-checkpoint", self.env_path, "--ws-signer-set", late, peers=False)
        self.assertEqual(self.refusal(node), "checkpoint envelope %s REFUSED: epoch %d is outside arrangement "
                         "%d's \u00a76.3 validity window [%d, %d].\n  An arrangement may not attest an epoch from before "
                         "it was adopted. If the checkpoint epoch looks right, the arrangement's adopted_epoch is "
                         "wrong %s and an adopted_epoch in the future is exactly how the dead-man's switch gets "
                         "pushed past every epoch this chain will reach, silently and permanently.\n  ws digest %s\n"
                         % (self.env_path, E, SET_ID, E + 1, hard, DASH, self.digest))

    def test_3_fresh_node_following_a_chain_that_contradicts_its_anchor_stops(self):
        self.ceremony()
        # A validly signed checkpoint of epoch E naming a block the network never finalized.
        forged = checkpoint_bytes(dict(self.fields, block_root=bytes([0x11]) * 32))
        cp_path = self.path("forged.bin")
        with open(cp_path, "wb") as f:
            f.write(forged)
        partials = [(0, self.sign(0, cp_path, 0, "f0.partial")), (2, self.sign(2, cp_path, 2, "f2.partial"))]
        env, _ = self.envelope(cp_path, partials, "forged-env.bin")
        node = self.observer("forged-observer", "--ws-checkpoint", env, "--ws-signer-set", self.set_path)
        node.start()
        node.wait_for_line(r"^weak subjectivity: anchored at epoch %d \(11111111\), WITHOUT own finality$" % E)
        self.assertEqual(node.wait_exit(), 1)
        self.assertEqual(node.stderr(), "WS_CONFLICT at epoch %d: this node finalized %s where its weak-subjectivity "
                         "anchor says %s.\nFATAL: this node synced with no finality of its own %s the anchor was its "
                         "only defense against a forged history, and the chain it followed contradicts it. Stopping "
                         "rather than serving a history nothing vouches for. Re-check the checkpoint digest across "
                         "independent publication channels before restarting.\n"
                         % (E, self.block_root.hex(), "11" * 32, DASH))

    @unittest.skipUnless(FAKETIME_LIBS, "libfaketime is not installed (scripts/setup installs the faketime package)")
    def test_4_fresh_node_past_the_window(self):
        self.ceremony()
        slot_ms = self.net.slot_ms
        epoch_ms = SLOTS_PER_EPOCH * slot_ms

        def faked():
            """A clock a tenth of an epoch into wall epoch 2016, so that a start within the next E epochs
            sees a wall epoch W with 2016 <= W < E + 2016."""
            target = self.net.genesis_ms + WINDOW * epoch_ms + epoch_ms // 10
            offset = math.ceil((target - now_ms()) / 1000)
            return {"LD_PRELOAD": FAKETIME_LIBS[0], "FAKETIME": "+%ds" % offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}

        # Without a checkpoint: the genesis anchor is too old.
        bare = self.observer("late-bare", peers=False, env=faked())
        err = self.refusal(bare)
        self.assertTrue(err.startswith("ERR_WS_REQUIRE_CHECKPOINT: refusing to sync %s and this is the "
                                       "mechanism working, not a fault.\n\nThis node has no finalized history of its "
                                       "own, and its only trust anchor (the genesis anchor) is " % DASH), err)
        age = int(err.split("(the genesis anchor) is ")[1].split(" ")[0])
        self.assertTrue(WINDOW <= age < WINDOW + E, age)

        # With the envelope and its arrangement: it syncs under the checkpoint, until stopped.
        node = self.observer("late-anchored", "--ws-checkpoint", self.env_path, "--ws-signer-set", self.set_path,
                             peers=False, env=faked())
        node.start()
        m = node.wait_for_line(r"^fresh node: syncing under checkpoint epoch %d \(age (\d+) of 2016 epochs\)$" % E)
        self.assertTrue(WINDOW - E <= int(m.group(1)) < WINDOW, m.group(0))
        node.wait_for_line(r"^weak subjectivity: anchored at epoch %d \(%s\), WITHOUT own finality$"
                           % (E, self.block_root[:4].hex()))
        self.assertIsNone(node.proc.poll())
        node.stop()
        self.assertEqual(read(os.path.join(node.data_dir, "ws_latest.bin")), self.cp)


if __name__ == "__main__":
    unittest.main()
