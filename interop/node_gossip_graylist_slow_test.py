"""A js-libp2p peer C that floods a node with undecodable transactions is graylisted until the next
score decay, which the node runs once a minute from the moment its scoring was installed (just
before it prints its identity): this test waits out one decay.

Five rejections on the transactions topic and one on the blocks topic cost 5^2 * -50 * 0.3 +
1^2 * -100 * 0.5 = -425, below the graylist threshold of -400 (time in the node's mesh adds at most
0.1 * 100 * (0.5 + 0.4 + 0.3) = 12); the decay halves the counts to 2.5 and 0.5: -106.25. (The
node writes five lines a minute of one cause and peer; six of one cause would leave the sixth
unseen.) A second js peer R, connected to the node alone, shows what the node accepted.
The node's decay runs on its own clock; a burst that a loaded machine handled too close to a decay
is not judged, and a fresh peer tries again in a later interval."""
import math
import shutil
import tempfile
import time
import unittest

from node_gossip_support import (ATTESTATIONS, BLOCKS, TXS, JsPeers, Transfers, err_lines, mempool_admitted,
                                 message_id, node_addr, start_node, undecodable, undecodable_line, wait_until)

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

    def test_rejections_graylist_until_the_decay(self):
        addr = node_addr(self.node, self.node_id)
        self.js.start("R")
        self.js.dial("R", addr)
        ignored = self.transfers.make()
        later = [self.transfers.make() for _ in range(3)]

        # The burst goes out in the middle of a decay interval and must be handled well before the
        # decay; on a machine so loaded that it is not, a fresh peer tries again in a later interval.
        for attempt in range(3):
            name = "C%d" % attempt
            c = self.js.start(name)
            self.js.dial(name, addr)
            if self.since_scoring() % DECAY > 35:
                wait_until(lambda: self.since_scoring() % DECAY < 35, "the next decay interval", timeout=DECAY)
            self.js.publish_burst(name, TXS, [undecodable(0xE0 + k) for k in range(5)])
            self.js.publish(name, BLOCKS, undecodable(0xE5))
            lines = [undecodable_line(c, 0xE0 + k) for k in range(5)]
            wait_until(lambda: err_lines(self.node, "p2p: undecodable transaction from " + c) == lines,
                       "five undecodable transaction lines naming " + name)
            wait_until(lambda: len(err_lines(self.node, "p2p: undecodable block from " + c)) == 1,
                       "the undecodable block line naming " + name)
            next_decay = math.ceil(self.since_scoring() / DECAY) * DECAY
            if self.since_scoring() < next_decay - 15:
                break
            self.js.stop(name)
        else:
            self.fail("no burst of three was handled well before a decay")

        # Graylisted: a seventh undecodable message (of a cause with no line yet) and a valid one are
        # ignored.
        self.js.publish(name, ATTESTATIONS, undecodable(0xE6))
        self.js.publish(name, TXS, ignored)
        self.assertLess(self.since_scoring(), next_decay - 3, "C sent both well before the decay")

        # After the decay (applied at the heartbeat after it is due) C's next valid transaction is
        # admitted and forwarded to R. Should the heartbeat come late, the next one gets through.
        wait_until(lambda: self.since_scoring() > next_decay + 1.5, "the decay", timeout=DECAY + 10)
        sent = []
        for tx in later:
            self.js.publish(name, TXS, tx)
            sent.append(tx)
            try:
                wait_until(lambda: any(m[4] in sent for m in self.js.messages("R")), "R receiving", timeout=10)
                break
            except AssertionError:
                continue
        # However slowly one of them travels.
        wait_until(lambda: any(m[4] in sent for m in self.js.messages("R")), "R receiving one of C's later ones")
        got = [m for m in self.js.messages("R") if m[4] in sent]
        _, author, source, mid, data = got[0]
        self.assertEqual((author, source, mid), (c, self.node_id, message_id(data).hex()))
        # C's messages are handled in order: by now the seventh and the ignored one are behind us.
        self.assertEqual(err_lines(self.node, "p2p: undecodable transaction from " + c), lines)
        self.assertEqual(err_lines(self.node, "p2p: undecodable attestation from " + c), [],
                         "the seventh printed nothing")
        self.assertFalse([m for m in self.js.messages("R") if m[4] == ignored], "the ignored one never reached R")
        self.assertTrue(1 <= mempool_admitted(self.node) <= len(sent), "the mempool took C's later transactions alone")


if __name__ == "__main__":
    unittest.main()
