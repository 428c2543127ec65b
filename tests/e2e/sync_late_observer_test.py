#!/usr/bin/env python3
"""A three-validator devnet on the libp2p swarm and an observer started after more than 200 blocks:
it has nothing but block sync to reach the head with (gossip carries only new blocks), and ends with
a blocks.log that every validator's log begins with, record for record."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import WAIT, Devnet, Node, TempDir, at_head_of, free_port, wait_until  # noqa: E402

LATE = 200


class LateObserver(unittest.TestCase):
    def test_late_observer_reaches_the_head_by_sync(self):
        with TempDir() as root:
            net = Devnet(root, count=3, slot_ms=250, start_in=2, transport="libp2p").start()
            obs = None
            try:
                ref = net.nodes[0]

                def late():
                    for n in net.nodes:
                        if n.proc.poll() is not None:
                            raise AssertionError("%s ended: %s" % (n.name, n.stderr()[-3000:]))
                    return len(ref.blocks()) > LATE
                wait_until(late, "more than %d blocks on the devnet" % LATE, timeout=WAIT * 3, every=0.5)

                d = os.path.join(root, "observer")
                obs = Node(d, net.genesis, rpc_port=free_port(), transport="libp2p", p2p_peers=net.p2p_peers(),
                           env={"PELUN_P2P_TRACE": ""})
                obs.start()
                obs.wait_for_line(r"^observer mode: no keystore in ")

                mine = wait_until(lambda: (m := at_head_of(obs, ref)) and m["finalized"]["epoch"] >= 3 and m,
                                  "the observer at the validators' head", every=0.5)

                # The observer's whole log is where every validator's log begins (a validator may
                # still be appending the observer's last block).
                own = obs.blocks()
                self.assertGreater(len(own), LATE)
                top = obs.result("getblockbyid", {"block_id": mine["finalized"]["root"]})["slot"]
                self.assertIn(top, [b[0] for b in own])
                for n in net.nodes:
                    wait_until(lambda: n.blocks()[:len(own)] == own, "%s's log to begin with the observer's" % n.name)
                # At the head, new blocks come by gossip, traced (the switch is on even when empty).
                traced = obs.wait_for_line(r"^p2p: ← block slot (\d+) from 12D3Koo\w+$", stream="err")
                first_gossip = int(traced.group(1))
                self.assertGreater(first_gossip, LATE)
                self.assertEqual(mine["transport"]["name"], "libp2p")
                self.assertNotIn("p2p: sync request to", obs.stderr())
                self.assertNotIn("undecodable", obs.stderr())
            finally:
                if obs:
                    obs.stop()
                net.stop()


if __name__ == "__main__":
    unittest.main()
