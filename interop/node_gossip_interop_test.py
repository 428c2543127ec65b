"""A node of a one-validator network on the libp2p swarm beside js-libp2p gossip peers running the
network's gossip settings (node_gossip_peers.mjs): the blocks it proposes, transactions that pass
through it and transactions it refuses, and the IP-colocation penalty on peers from one address."""
import os
import re
import shutil
import tempfile
import time
import unittest

from node_gossip_support import (BLOCKS, TXS, JsPeers, Transfers, err_lines, mempool_admitted, message_id,
                                  node_addr, start_node, undecodable, undecodable_line, wait_until)


class NodeBesideJsPeers(unittest.TestCase):
    """One node; js peers A and B on the three topics, each connected to the node alone (two peers from
    127.0.0.1 stay within the colocation threshold of three)."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="pelun-gossip-")
        cls.js = None
        cls.transfers = None
        cls.node = None
        try:
            cls.transfers = Transfers()
            cls.node, cls.node_id, _ = start_node(cls.root, "node", transfers=cls.transfers)
            cls.js = JsPeers()
            cls.ids = {}
            for name in ("A", "B"):
                cls.ids[name] = cls.js.start(name)
                assert cls.js.dial(name, node_addr(cls.node, cls.node_id)) == cls.node_id
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.js:
            cls.js.close()
        if cls.transfers:
            cls.transfers.close()
        if cls.node:
            cls.node.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_blocks_match_the_block_log(self):
        wait_until(lambda: len(self.js.messages("A", BLOCKS)) >= 3, "A receiving three blocks")
        got = self.js.messages("A", BLOCKS)
        for _, author, source, mid, data in got:
            self.assertEqual((author, source), (self.node_id, self.node_id), "the node published the block itself")
            self.assertEqual(mid, message_id(data).hex())
            wait_until(lambda: any(env == data for _, _, env in self.node.blocks()),
                       "a blocks.log record equal to the gossiped block")
        self.assertEqual(len({m[4] for m in got}), len(got), "each block came once")

    def test_transactions_pass_or_stop_at_the_node(self):
        a = self.ids["A"]
        ta, tb = self.transfers.make(), self.transfers.make()
        bad = undecodable(0xE0, os.urandom(8))
        before = mempool_admitted(self.node)

        # A's undecodable transaction: the line, a rejection, nothing forwarded.
        sent_bad = time.monotonic()
        self.js.publish("A", TXS, bad)
        self.node.wait_for_line("^" + re.escape(undecodable_line(a, 0xE0)) + "$", stream="err")
        # A's valid transaction behind it enters the mempool and reaches B through the node.
        self.js.publish("A", TXS, ta)
        _, author, source, mid, _ = self.js.wait_message("B", ta, "B receiving A's transaction")
        self.assertEqual((author, source, mid), (a, self.node_id, message_id(ta).hex()))
        wait_until(lambda: mempool_admitted(self.node) >= before + 1, "A's transaction in the mempool")
        self.assertFalse([m for m in self.js.messages("B") if m[4] == bad], "the rejected bytes never reached B")

        # The same undecodable bytes from B within 30 s are a duplicate: no line. B's valid transaction
        # behind them is admitted, so the node has handled them by then.
        self.js.publish("B", TXS, bad)
        self.assertLess(time.monotonic() - sent_bad, 25, "B resent the bytes while the node still knew them")
        self.js.publish("B", TXS, tb)
        wait_until(lambda: mempool_admitted(self.node) >= before + 2, "B's transaction in the mempool")
        self.js.wait_message("A", tb, "A receiving B's transaction")
        self.assertEqual(err_lines(self.node, "p2p: undecodable transaction from "), [undecodable_line(a, 0xE0)])
        self.assertEqual(self.js.conns("B"), [self.node_id], "B is connected to the node alone")


class IpColocation(unittest.TestCase):
    """Two nodes, each with six js peers from 127.0.0.1 and no other peer: without --behind-proxy each
    peer scores (6 - 3)^2 * -50 = -450, below the graylist threshold of -400, and what it sends is
    ignored; with --behind-proxy the same undecodable transaction is refused with its line."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pelun-coloc-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.js = JsPeers()
        self.addCleanup(self.js.close)

    def six_peers(self, prefix, extra):
        node, node_id, _ = start_node(self.root, prefix, extra)
        self.addCleanup(node.stop)
        ids = []
        for k in range(6):
            name = "%s%d" % (prefix, k)
            ids.append(self.js.start(name))
            self.js.dial(name, node_addr(node, node_id))
        wait_until(lambda: all(("p2p: connected " + i) in node.lines() for i in ids), "six connections")
        return node, ids

    def test_six_peers_from_one_address(self):
        plain, plain_ids = self.six_peers("P", [])
        proxied, proxied_ids = self.six_peers("Q", ["--behind-proxy"])
        first = undecodable(0xE1)
        self.js.publish("P0", TXS, first)
        self.js.publish("Q0", TXS, first)
        proxied.wait_for_line("^" + re.escape(undecodable_line(proxied_ids[0], 0xE1)) + "$", stream="err")

        # Without the flag: once three of the six have gone, P0 is no longer penalised and its next
        # undecodable transaction prints its line; the first one, sent before it, never did. (P0 first
        # lets the first one leave its gossip window, so that the node cannot fetch it later.)
        self.js.heartbeats("P0", 4)
        for k in (3, 4, 5):
            self.js.stop("P%d" % k)
        for i in plain_ids[3:]:
            plain.wait_for_line(r"^p2p: disconnected %s" % re.escape(i))
        self.js.publish("P0", TXS, undecodable(0xE2))
        plain.wait_for_line("^" + re.escape(undecodable_line(plain_ids[0], 0xE2)) + "$", stream="err")
        self.assertEqual(err_lines(plain, "p2p: undecodable transaction from "),
                         [undecodable_line(plain_ids[0], 0xE2)], "P0's first one printed nothing")
        self.assertEqual(err_lines(proxied, "p2p: undecodable transaction from "),
                         [undecodable_line(proxied_ids[0], 0xE1)])


if __name__ == "__main__":
    unittest.main()
