#!/usr/bin/env python3
"""A four-validator devnet on 127.0.0.1 as scripts/devnet starts it: finality, agreement of every
node's RPC answers and block log up to the finalized checkpoint, the README's curl line, health and
metrics; then a late observer that syncs over the mesh, and a node that stops at its stop slot while
clients and peers are connected. Block ids are recomputed here from the logged headers."""
import hashlib
import json
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import WAIT, Devnet, Node, TempDir, free_port, now_ms, parse_metrics, wait_until  # noqa: E402

BLOCK_TAG = b"PLUN4:BLOCK".ljust(16, b"\0")


def block_id(envelope):
    return hashlib.sha3_256(BLOCK_TAG + envelope[:304]).hexdigest()


class Devnet4(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.net = Devnet(cls.tmp.__enter__()).start()

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        for n in getattr(cls, "extra", []):
            n.stop()
        cls.tmp.__exit__(None, None, None)

    def agreed_finality(self, epoch):
        """(finalized epoch, root) once all four report the same one, at least `epoch`."""
        self.net.wait_finalized(epoch)

        def same():
            infos = self.net.infos()
            if any(i is None for i in infos):
                return None
            cps = {(i["finalized"]["epoch"], i["finalized"]["root"]) for i in infos}
            return cps.pop() if len(cps) == 1 else None

        return wait_until(same, "one finalized checkpoint on all four nodes", every=0.2)

    def test_1_four_validators_finalize_and_agree(self):
        nodes = self.net.nodes
        epoch, root = self.agreed_finality(3)
        self.assertGreaterEqual(epoch, 3)

        # The README's curl line answers a JSON-RPC 2.0 envelope on every node.
        for n in nodes:
            r = n.rpc("getchaininfo", req_id=41)
            self.assertEqual((r["jsonrpc"], r["id"]), ("2.0", 41))
            self.assertIn("result", r)
            self.assertEqual(r["result"]["transport"]["name"], "devnet")

        checkpoint = nodes[0].result("getblockbyid", {"block_id": root})
        self.assertEqual(checkpoint["block_id"], root)
        top = checkpoint["slot"]
        self.assertGreater(top, 0)

        # Every slot up to the checkpoint block: the same final block on all four, or a missed slot on all four.
        blocks_seen = 0
        for slot in range(0, top + 1):
            answers = [n.rpc("getblockbyslot", {"slot": slot}) for n in nodes]
            if "error" in answers[0]:
                for a in answers:
                    self.assertEqual(a["error"]["code"], -32007, (slot, a))
                continue
            first = answers[0]["result"]
            for a in answers:
                r = a["result"]
                self.assertEqual((r["block_id"], r["state_root"], r["finalized"]),
                                 (first["block_id"], first["state_root"], True), slot)
            blocks_seen += 1
        self.assertGreater(blocks_seen, top // 2)

        # The block logs agree up to the checkpoint block, and their headers hash to the ids the RPC gives.
        logs = [[b for b in n.blocks() if b[0] <= top] for n in nodes]
        for log in logs[1:]:
            self.assertEqual(log, logs[0])
        self.assertEqual(logs[0][-1][0], top)
        self.assertEqual(block_id(logs[0][-1][2]), root)
        self.assertEqual(len(logs[0]), blocks_seen - 1)  # the genesis block is not logged
        for slot, _proposer, env in logs[0][:5]:
            self.assertEqual(nodes[1].result("getblockbyslot", {"slot": slot})["block_id"], block_id(env))

        for n in nodes:
            health = json.loads(n.http_get("/health"))
            self.assertEqual((health["status"], health["finalized_epoch"] >= 3), ("ok", True))
            m = parse_metrics(n.http_get("/metrics"))
            self.assertGreaterEqual(m["pelun_pos_finalized_epoch"], 3)
            self.assertEqual(m["pelun_pos_process_starts_total"], 1)
            self.assertEqual(m["pelun_pos_validator_active"], 1)
            self.assertEqual(m["pelun_pos_peer_count_devnet"], m["pelun_pos_peer_count"])
            self.assertGreaterEqual(m["pelun_pos_peer_count_devnet"], 3)
        out = nodes[0].stdout()
        self.assertIn("DOPPELGANGER PROTECTION: DISABLED (PELUN_NO_DOPPELGANGER is set).", out)
        self.assertRegex(out, r"\*\*\* FINALIZED")

    def test_2_late_observer_syncs(self):
        self.agreed_finality(3)
        d = os.path.join(self.net.root, "observer")
        obs = Node(d, self.net.genesis, rpc_port=free_port(), peers=self.net.mesh_peers())
        Devnet4.extra = getattr(Devnet4, "extra", []) + [obs]
        obs.start()
        obs.wait_for_line(r"^observer mode: no keystore in ")
        ref = self.net.nodes[0]

        def caught_up():
            mine, theirs = obs.chain_info(), ref.chain_info()
            return (mine and theirs and mine["finalized"]["epoch"] >= 3
                    and mine["slot"] + 2 >= theirs["slot"]) and mine
        mine = wait_until(caught_up, "the observer at the validators' head", every=0.5)
        top = obs.result("getblockbyid", {"block_id": mine["finalized"]["root"]})["slot"]
        own = [b for b in obs.blocks() if b[0] <= top]
        self.assertEqual(own, [b for b in ref.blocks() if b[0] <= top])
        self.assertEqual(own[-1][0], top)
        whole = obs.blocks()
        self.assertEqual(whole[:len(own)], own)
        self.assertNotIn("attested", obs.stdout())
        self.assertNotIn("proposing", obs.stdout())

    def test_3_stop_at_slot_with_clients_and_peers(self):
        # The stop slot is on the wall clock: a node that a loaded machine started so slowly that it
        # reached its stop slot before its four peers and the clients were there is not judged, and
        # another starts with a stop slot further ahead.
        for attempt, ahead in enumerate((16, 48, 160)):
            d = os.path.join(self.net.root, "stopper-%d" % attempt)
            stop = self.net.wall_slot() + ahead
            node = Node(d, self.net.genesis, rpc_port=free_port(), metrics_port=free_port(),
                        peers=self.net.mesh_peers(), extra=["--stop-at-slot", str(stop)])
            Devnet4.extra = getattr(Devnet4, "extra", []) + [node]
            node.start()
            clients = self.peers_then_clients(node, stop)
            if clients is not None:
                break
            self.assertEqual(node.wait_exit(), 0, node.stderr())
        else:
            self.fail("no node had its peers and clients before its stop slot")
        try:
            self.assertEqual(node.wait_exit(timeout=120), 0, node.stderr())
        finally:
            for c in clients:
                c.close()
        last = node.lines()[-1]
        self.assertRegex(last, r"^STOP at slot %d: head slot \d+, \d+ blocks, state root [0-9a-f]{64}, "
                               r"justified e\d+ \([0-9a-f]{8}\), finalized e\d+ \([0-9a-f]{8}\)$" % stop)
        self.assertIsNotNone(re.search(r"head slot (\d+)", last))

    def peers_then_clients(self, node, stop):
        """Once the node counts the four mesh peers it dialled, and its stop slot is at most three
        seconds away (the metrics server closes a connection after ten), two clients that never
        finish their requests, an RPC one and a metrics one; None when the node ended first."""
        def ended_or(pred):
            return lambda: "ended" if node.proc.poll() is not None else pred()

        if wait_until(ended_or(lambda: re.search(r"^JSON-RPC listening on http://127\.0\.0\.1:%d$" % node.rpc_port,
                                                 node.stdout(), re.M)), "the node's RPC line") == "ended":
            return None
        four = ended_or(lambda: parse_metrics(node.http_get("/metrics")).get("pelun_pos_peer_count_devnet", 0) >= 4)
        if wait_until(four, "four mesh peers on the stopping node") == "ended":
            return None
        soon = ended_or(lambda: now_ms() >= self.net.genesis_ms + stop * self.net.slot_ms - 3000)
        if wait_until(soon, "the stop slot to be near", timeout=WAIT * 2) == "ended":
            return None
        clients = []
        try:
            rpc = socket.create_connection(("127.0.0.1", node.rpc_port))
            clients.append(rpc)
            rpc.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            metrics = socket.create_connection(("127.0.0.1", node.metrics_port))
            clients.append(metrics)
            metrics.sendall(b"GET /metrics HTTP/1.1\r\n")
        except OSError:
            pass
        if len(clients) < 2 or node.proc.poll() is not None:  # the node stopped meanwhile
            for c in clients:
                c.close()
            return None
        return clients


if __name__ == "__main__":
    unittest.main()
