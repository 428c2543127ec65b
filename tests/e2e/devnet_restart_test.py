#!/usr/bin/env python3
"""A four-validator devnet through the failures operators meet: a second instance of a running
validator's key (doppelganger), a clean stop and restart, a kill -9 and restart, and a
slashing-protection record that cannot be written for a while. Afterwards no block is lost and,
across every node's block log, no proposer signed two blocks for one slot and no validator two
different votes for one slot. Logs are read here by their frame and body layouts; a node that signs
nothing says so on /metrics and /health."""
import hashlib
import json
import os
import re
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import (Devnet, KeepsFilesOnFailure, Node, TempDir, attestations_of, free_port,  # noqa: E402
                          parse_metrics, wait_until)

NEVER = 2 ** 64 - 1


def slashing_record(data_dir):
    """(last proposed slot, last attested slot) of slashing_protection.bin, None for "never"; or None
    when the file does not exist."""
    path = os.path.join(data_dir, "slashing_protection.bin")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] in (b"PNSKSLP1", b"PNSKSLP2"), data[:8]
    proposed, attested = struct.unpack_from("<QQ", data, 12)
    return (None if proposed == NEVER else proposed, None if attested == NEVER else attested)


def make_dir(path):
    """True once path was made a directory; False while something else is there."""
    try:
        os.mkdir(path)
    except FileExistsError:
        return False
    return True


def validator_active(node):
    """(pelun_pos_validator_active of /metrics, "validator_active" of /health), or None while either
    page cannot be read."""
    try:
        gauge = parse_metrics(node.http_get("/metrics")).get("pelun_pos_validator_active")
        health = json.loads(node.http_get("/health"))["validator_active"]
    except (ValueError, KeyError):
        return None
    return gauge, health


class DevnetFailures(KeepsFilesOnFailure, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.net = Devnet(cls.tmp.__enter__()).start()
        cls.extra = []

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        for n in cls.extra:
            n.stop()
        cls.tmp.__exit__(None, None, None)

    def finalized_slot(self, node):
        info = node.chain_info()
        return info["finalized"]["epoch"], node.result("getblockbyid", {"block_id": info["finalized"]["root"]})["slot"]

    def test_1_doppelganger(self):
        self.net.wait_finalized(1)
        original = self.net.nodes[2]
        d = os.path.join(self.net.root, "copy-of-node-3")
        os.makedirs(d)
        shutil.copyfile(os.path.join(original.data_dir, "validator.key"), os.path.join(d, "validator.key"))
        os.chmod(os.path.join(d, "validator.key"), 0o600)
        copy = Node(d, self.net.genesis, rpc_port=free_port(), metrics_port=free_port(), peers=self.net.mesh_peers())
        self.extra.append(copy)
        copy.start()
        copy.wait_for_line(r"^DOPPELGANGER PROTECTION: observing after replay through wall slot \d+ \(64 slots\)")
        copy.wait_for_line(r"^DOPPELGANGER DETECTED: validator 2 produced a duty at wall slot \d+", stream="err")
        # It performs no duty, and its metrics and health say so.
        wait_until(lambda: validator_active(copy) == (0, False), "the copy to report its validator inactive")
        # It keeps following the chain and still signs nothing.
        slot = self.net.wall_slot()
        wait_until(lambda: (copy.chain_info() or {}).get("slot", 0) > slot + 4, "the copy to follow the chain")
        self.assertNotIn("attested", copy.stdout())
        self.assertNotIn("proposing", copy.stdout())
        self.assertIn(slashing_record(d), (None, (None, None)))
        copy.stop()

    def test_2_restart(self):
        self.net.wait_finalized(2)
        node = self.net.nodes[0]
        node.stop()
        self.assertEqual(node.proc.returncode, -15)
        kept = node.blocks()
        node.start()
        m = node.wait_for_line(r"^replayed (\d+) blocks: head slot (\d+), state root ([0-9a-f]{8}), justified e\d+, "
                               r"finalized e\d+$")
        self.assertEqual(int(m.group(1)), len(kept))
        head = int(m.group(2))
        self.assertEqual(head, kept[-1][0])
        # The replayed state is the one that block commits to (bytes 36..68 of its header): the root its
        # proposer computed and every node that applied it checked. (The others need not hold it: the
        # node may have been stopped right after proposing it, before it went out.)
        self.assertEqual(kept[-1][2][36:40].hex(), m.group(3))
        # It follows the chain again and signs again.
        ref = self.net.nodes[1]
        wait_until(lambda: node.chain_info() and node.chain_info()["slot"] + 2 >= ref.chain_info()["slot"]
                   and node.chain_info()["slot"] > head + 8, "the restarted node to follow the chain")
        node.wait_for_line(r"^\[slot \d+\] attested")

    def test_3_crash_and_catch_up(self):
        self.net.wait_finalized(3)
        node = self.net.nodes[1]  # 40 of 140: the other three keep two thirds
        epoch_before, top = self.finalized_slot(node)
        before = [b for b in node.blocks() if b[0] <= top]
        self.assertEqual(before[-1][0], top)
        node.kill()
        self.assertEqual(node.proc.returncode, -9)
        node.start()
        node.wait_for_line(r"^replayed \d+ blocks: ")
        # No block up to its finalized checkpoint is lost, byte for byte.
        self.assertEqual(node.blocks()[:len(before)], before)
        ref = self.net.nodes[0]
        wait_until(lambda: node.chain_info() and node.chain_info()["slot"] + 2 >= ref.chain_info()["slot"],
                   "the crashed node within two slots of the others")
        # Finality goes on, and all four agree up to the checkpoint they share.
        infos = self.net.wait_finalized(epoch_before + 2)
        self.assertGreaterEqual(min(i["finalized"]["epoch"] for i in infos), epoch_before + 2)
        shared_top = min(self.finalized_slot(n)[1] for n in self.net.nodes)
        logs = [[b for b in n.blocks() if b[0] <= shared_top] for n in self.net.nodes]
        for log in logs[1:]:
            self.assertEqual(log, logs[0])

    def test_4_nothing_signed_twice(self):
        blocks, votes = {}, {}
        for n in self.net.nodes:
            for slot, proposer, env in n.blocks():
                header = hashlib.sha3_256(env[:304]).digest()
                self.assertEqual(blocks.setdefault((slot, proposer), header), header, (n.name, slot, proposer))
                for validator, vslot, data in attestations_of(env):
                    self.assertEqual(votes.setdefault((validator, vslot), data), data, (n.name, validator, vslot))
        self.assertGreater(len(blocks), 50)
        self.assertGreater(len(votes), 20)
        self.assertEqual({v for v, _ in votes}, {0, 1, 2, 3})
        self.assertTrue(any(re.search(r"\*\*\* FINALIZED", n.stdout()) for n in self.net.nodes))

    def test_5_unwritable_slashing_protection(self):
        node = self.net.nodes[3]
        wait_until(lambda: validator_active(node) == (1, True), "node-4 to report its validator active")
        # A directory where the record's temporary file goes: no watermark can be made durable. The
        # node's own temporary file is there while it commits a watermark: made once it is gone.
        tmp = os.path.join(node.data_dir, "slashing_protection.bin.tmp")
        wait_until(lambda: make_dir(tmp), "the node's temporary record to be renamed away, to put a directory there")
        try:
            node.wait_for_line(r"^\[slot \d+\] slashing protection: refusing to sign because the watermark could not be "
                               r"made durable: .*Is a directory", stream="err")
            wait_until(lambda: validator_active(node) == (0, False), "node-4 to report its validator inactive")
            frozen = slashing_record(node.data_dir)
        finally:
            os.rmdir(tmp)
        # The next duty signs again, and the node says so.
        wait_until(lambda: validator_active(node) == (1, True), "node-4 to report its validator active again")
        later = slashing_record(node.data_dir)
        self.assertTrue(any(a is not None and (b is None or a > b) for a, b in zip(later, frozen)), (frozen, later))


if __name__ == "__main__":
    unittest.main()
