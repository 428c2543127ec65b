#!/usr/bin/env python3
"""Start-up of the libp2p transport (`run --transport libp2p`) as tables: the starts it refuses
(a listen address in use, first or second; a transport it does not speak; a peer limit it cannot
honour) with their status and text and no identity line, then nodes that start and run on: a
listener on port 0, a peer address it cannot dial, garbage on its port, and a node whose peer
limit of 0 refuses every connection. The nodes are observers of a one-validator network."""
import errno
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import Node, TempDir, free_port, make_network, p2p_addr, run_cli  # noqa: E402

QUIC = "/ip4/127.0.0.1/udp/1/quic-v1"
IN_USE = os.strerror(errno.EADDRINUSE)


class Libp2pStartup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.root = cls.tmp.__enter__()
        cls.genesis = make_network(cls.root, count=1, slot_ms=400, start_in=0)
        cls.dirs = 0

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def fresh_dir(self):
        Libp2pStartup.dirs += 1
        return os.path.join(self.root, "d%d" % self.dirs)

    def test_refused_starts(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = p2p_addr(busy.getsockname()[1])
            # (case, --p2p-listen, further arguments, standard error, identity file left behind)
            rows = [
                ("listen address in use", [taken], [], IN_USE, True),
                ("second listen address in use", [p2p_addr(free_port()), taken], [], IN_USE, True),
                ("listen on a transport not spoken", [QUIC], [], "Multiaddr is not supported: " + QUIC, True),
                ("peer limit above 2^31 - 1", [p2p_addr(free_port())], ["--max-peers", "3000000000"],
                 "--max-peers 3000000000 is above 2147483647, the largest this node can honour", False),
            ]
            for case, listen, extra, err, identity in rows:
                with self.subTest(case=case):
                    d = self.fresh_dir()
                    # A start that is wrongly accepted still ends: its stop slot has passed.
                    code, out, got = run_cli("run", "--data-dir", d, "--genesis", self.genesis, "--transport", "libp2p",
                                             "--p2p-listen", ",".join(listen), "--rpc-port", "off",
                                             "--stop-at-slot", "0", *extra)
                    self.assertEqual((code, got), (1, "pelun-pos: %s\n" % err), out)
                    self.assertNotIn("p2p: node identity", out)
                    self.assertNotIn("p2p: listening on", out)
                    self.assertNotIn("bound —", out)
                    self.assertEqual(os.path.exists(os.path.join(d, "p2p_identity.bin")), identity)

    def test_nodes_that_run_on(self):
        # A: listens on a port the system chooses and has one peer address it cannot dial.
        a = Node(self.fresh_dir(), self.genesis, transport="libp2p", p2p_listen=[p2p_addr(0)], p2p_peers=[QUIC])
        b = None
        try:
            a.start()
            a_id = a.peer_id()
            port = int(a.wait_for_line(r"^p2p: listening on /ip4/127\.0\.0\.1/tcp/(\d+)$").group(1))
            self.assertNotEqual(port, 0)
            a.wait_for_line(r"^p2p: dial %s: Multiaddr is not supported: %s$" % (re.escape(QUIC), re.escape(QUIC)),
                            stream="err")

            # Garbage on the chosen port: the inbound connection fails with the sender's address, in
            # one line whatever the garbage holds; the node runs on.
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"garbage\n" * 100)
                src = s.getsockname()[1]
                line = a.wait_for_line(r"^p2p: inbound connection from /ip4/127\.0\.0\.1/tcp/%d failed: .+$" % src,
                                       stream="err").group(0)
            self.assertIn(r'unexpected header "arbage\ngarbage\n', line)
            self.assertFalse([l for l in a.stderr().splitlines() if l.startswith("garbage")])
            self.assertIsNone(a.proc.poll())

            # B: a peer limit of 0 lets B dial A but keeps no connection.
            b = Node(self.fresh_dir(), self.genesis, transport="libp2p", p2p_listen=[p2p_addr(0)],
                     p2p_peers=[p2p_addr(port)], extra=["--max-peers", "0"])
            b.start()
            b.peer_id()
            # The end of B's attempt, refused once negotiated: the connection was never B's.
            b.wait_for_line(r"^p2p: NO PEERS — dial failed \(.+\): connection limit exceeded: .+$", stream="err")
            self.assertNotIn("p2p: connected", b.stdout())
            self.assertEqual([l for l in a.lines() if l.startswith("p2p: node identity")], ["p2p: node identity " + a_id])
            for n in (a, b):
                self.assertIsNone(n.proc.poll(), n.name)
        finally:
            a.stop()
            if b is not None:
                b.stop()


if __name__ == "__main__":
    unittest.main()
