#!/usr/bin/env python3
"""Three validators over the libp2p swarm (`run --transport libp2p`), in one devnet run: a first
start that dials plain /ip4/127.0.0.1/tcp/… addresses and stops by itself a few slots after
genesis, then a second start of all three that dials /ip4/…/tcp/…/p2p/<peer id> with the ids
printed by the first start (the identity stays in the data directory). Every start prints one
identity line, its listening line and a connected line per peer; the network finalizes, the
nodes agree on the finalized checkpoint and their block logs agree up to it. Block ids are
recomputed here from the logged headers."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import Devnet, TempDir, p2p_addr, wait_until  # noqa: E402

BLOCK_TAG = b"PLUN4:BLOCK".ljust(16, b"\0")
FIRST_STOP = 10  # the first start ends at this slot (later on a machine too loaded for it)


def block_id(envelope):
    return hashlib.sha3_256(BLOCK_TAG + envelope[:304]).hexdigest()


class Libp2pDevnet(unittest.TestCase):
    def setUp(self):
        self.tmp = self.net = None

    def tearDown(self):
        self.fresh_devnet(None)

    def fresh_devnet(self, start_in):
        if self.net is not None:
            self.net.stop()
            self.tmp.__exit__(None, None, None)
            self.tmp = self.net = None
        if start_in is not None:
            self.tmp = TempDir()
            self.net = Devnet(self.tmp.__enter__(), count=3, slot_ms=400, start_in=start_in, transport="libp2p")

    def check_start_lines(self, ids):
        """One identity line per node (the id given), its listening line, a connected line per peer."""
        for n in self.net.nodes:
            n.wait_for_line(r"^p2p: listening on /ip4/127\.0\.0\.1/tcp/%d$" % n.p2p_port)
            for other in self.net.nodes:
                if other is not n:
                    n.wait_for_line(r"^p2p: connected %s$" % ids[other.name])
            identity = [l for l in n.lines() if l.startswith("p2p: node identity")]
            self.assertEqual(identity, ["p2p: node identity " + ids[n.name]], n.name)

    def first_start(self, start_in, stop):
        """A new devnet whose nodes dial plain addresses and stop by themselves at slot `stop`; their
        peer ids, or None when a node ended before it had met both others and logged a block that
        another proposed (a machine too loaded for the time the wall clock left them)."""
        self.fresh_devnet(start_in)
        nodes = self.net.nodes
        self.base = [list(n.extra) for n in nodes]
        for n in nodes:
            n.extra = n.extra + ["--stop-at-slot", str(stop)]
            self.assertEqual(n.p2p_peers, [p2p_addr(o.p2p_port) for o in nodes if o is not n])
        self.net.start()
        ids = {n.name: n.peer_id() for n in nodes}
        self.assertEqual(len(set(ids.values())), 3)
        for n in nodes:
            self.assertEqual(n.wait_exit(), 0, n.stderr())
            self.assertTrue(any(l.startswith("STOP at slot %d:" % stop) for l in n.lines()), n.stdout())
        for k, n in enumerate(nodes):
            met = all("p2p: connected " + ids[o.name] in n.lines() for o in nodes if o is not n)
            if not met or not any(proposer != k for _slot, proposer, _env in n.blocks()):
                return None
        self.check_start_lines(ids)
        return ids

    def test_plain_then_peer_id_addresses_finalize_and_agree(self):
        # First start: plain addresses; every node stops by itself at its stop slot, and blocks travel
        # over the swarm before it: every log holds blocks that another validator proposed.
        for start_in, stop in ((5, FIRST_STOP), (15, 3 * FIRST_STOP), (40, 10 * FIRST_STOP)):
            ids = self.first_start(start_in, stop)
            if ids is not None:
                break
        else:
            self.fail("in no first start did the nodes meet and exchange blocks before their stop slot")
        nodes = self.net.nodes
        first_logs = [n.blocks() for n in nodes]

        # Second start: /p2p/ addresses with the ids of the first start, which the nodes keep.
        for n, extra in zip(nodes, self.base):
            n.extra = extra
            n.p2p_peers = [p2p_addr(o.p2p_port, ids[o.name]) for o in nodes if o is not n]
        self.net.start()
        self.check_start_lines(ids)

        self.net.wait_finalized(3)

        def agreed():
            infos = self.net.infos()
            if any(i is None for i in infos):
                return None
            cps = {(i["finalized"]["epoch"], i["finalized"]["root"]) for i in infos}
            return cps.pop() if len(cps) == 1 else None

        epoch, root = wait_until(agreed, "one finalized checkpoint on all three nodes", every=0.2)
        self.assertGreaterEqual(epoch, 3)
        top = nodes[0].result("getblockbyid", {"block_id": root})["slot"]
        self.assertGreater(top, stop)

        # The block logs agree up to the checkpoint block, which they hold with the finalized
        # root as its id, and each keeps what its first start logged.
        logs = [[b for b in n.blocks() if b[0] <= top] for n in nodes]
        for log in logs[1:]:
            self.assertEqual(log, logs[0])
        self.assertEqual(logs[0][-1][0], top)
        self.assertEqual(block_id(logs[0][-1][2]), root)
        self.assertEqual({p for _s, p, _e in logs[0]}, {0, 1, 2})
        for first, n in zip(first_logs, nodes):
            self.assertEqual(n.blocks()[:len(first)], first, n.name)
        for n in nodes:
            self.assertEqual(n.chain_info()["transport"]["name"], "libp2p")


if __name__ == "__main__":
    unittest.main()
