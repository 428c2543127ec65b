"""A js-libp2p peer C that floods a node with undecodable transactions is graylisted until the next
score decay, which the node runs once a minute from the moment its scoring was installed (just
before it prints its identity): this test waits out one decay.

Six rejections on the transactions topic cost 6^2 * -50 * 0.3 = -540, below the graylist threshold
of -400 (time in the node's mesh adds at most 0.1 * 100 * (0.5 + 0.4 + 0.3) = 12); the decay halves
the count to 3: -135. A second js peer R, connected to the node alone, shows what the node accepted."""
import math
import shutil
import tempfile
import time
import unittest

from node_gossip_support import (TXS, JsPeers, Transfers, err_lines, mempool_admitted, message_id, node_addr,
                                 start_node, undecodable, undecodable_line, wait_until)

DECAY = 60.0


class Graylisting(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pelun-gray-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.transfers = Transfers()
        self.addCleanup(self.transfers.close)
        self.node, self.node_id, self.scored_at = start_node(self.root, "node", transfers=self.transfers)
        self.addCleanup(self.node.stop)
        self.js = JsPeers()
        self.addCleanup(self.js.close)

    def since_scoring(self):
        # The identity line comes just after scoring was installed: decays are due at whole minutes
        # from it, or a little earlier.
        return time.monotonic() - self.scored_at

    def test_six_rejections_graylist_until_the_decay(self):
        c, r = self.js.start("C"), self.js.start("R")
        for name in ("C", "R"):
            self.js.dial(name, node_addr(self.node, self.node_id))
        ignored = self.transfers.make()
        later = [self.transfers.make() for _ in range(3)]

        # The burst goes out in the middle of a decay interval.
        if self.since_scoring() % DECAY > 35:
            wait_until(lambda: self.since_scoring() % DECAY < 35, "the next decay interval", timeout=DECAY)
        self.js.publish_burst("C", TXS, [undecodable(0xE0 + k) for k in range(6)])
        lines = [undecodable_line(c, 0xE0 + k) for k in range(6)]
        wait_until(lambda: err_lines(self.node, "p2p: undecodable transaction from ") == lines,
                   "six undecodable lines naming C")
        next_decay = math.ceil(self.since_scoring() / DECAY) * DECAY
        self.assertLess(self.since_scoring(), next_decay - 5, "the burst was handled well before the decay")

        # Graylisted: a seventh undecodable transaction and a valid one are ignored.
        self.js.publish("C", TXS, undecodable(0xE6))
        self.js.publish("C", TXS, ignored)
        self.assertLess(self.since_scoring(), next_decay - 3, "C sent both well before the decay")

        # After the decay (applied at the heartbeat after it is due) C's next valid transaction is
        # admitted and forwarded to R. Should the heartbeat come late, the next one gets through.
        wait_until(lambda: self.since_scoring() > next_decay + 1.5, "the decay", timeout=DECAY + 10)
        sent = []
        for tx in later:
            self.js.publish("C", TXS, tx)
            sent.append(tx)
            try:
                wait_until(lambda: any(m[4] in sent for m in self.js.messages("R")), "R receiving", timeout=10)
                break
            except AssertionError:
                continue
        got = [m for m in self.js.messages("R") if m[4] in sent]
        self.assertTrue(got, "a valid transaction from C got through after the decay")
        _, author, source, mid, data = got[0]
        self.assertEqual((author, source, mid), (c, self.node_id, message_id(data).hex()))
        # C's messages are handled in order: by now the seventh and the ignored one are behind us.
        self.assertEqual(err_lines(self.node, "p2p: undecodable transaction from "), lines,
                         "the seventh printed nothing")
        self.assertFalse([m for m in self.js.messages("R") if m[4] == ignored], "the ignored one never reached R")
        self.assertTrue(1 <= mempool_admitted(self.node) <= len(sent), "the mempool took C's later transactions alone")


if __name__ == "__main__":
    unittest.main()
