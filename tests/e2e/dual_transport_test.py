#!/usr/bin/env python3
"""Dual mode end to end: a validator M on the devnet mesh only, an observer L on libp2p only, and an
observer D on both, dialling M's mesh port and dialled by L. Nothing is relayed between the
transports: L gets no block by gossip, yet follows M by block sync from D; a transfer given to D on
the mesh is gossiped by D to L and passed to M over the mesh, which includes it. Then D's start fails
on a listen address in use, with the mesh's error first when both are taken."""
import errno
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_support import pq_keygen, pq_sign, sha3, tag16, txid_of, u128, u32, u64  # noqa: E402
from node_process import (Node, TempDir, free_port, install_key, make_network, p2p_addr, run_cli,  # noqa: E402
                          wait_until)

AMOUNT = 10 ** 12
TIP = 1000  # millisat per gas, submit-tx's default


def fund(manifest, script_hash, amount, kind=1, nonce=7):
    """Gives a manifest without allocations one allocation record (kind, lock, u128 amount, u64 nonce);
    the id of its output, laid out as the genesis build names allocation outputs."""
    with open(manifest, "rb") as f:
        data = f.read()
    assert data[-4:] == u32(0), "the manifest already has allocations"
    record = bytes([kind]) + script_hash + u128(amount) + u64(nonce)
    with open(manifest, "wb") as f:
        f.write(data[:-4] + u32(1) + record)
    return sha3(b"PLUN4:genesis-alloc".ljust(20, b"\0") + record)


def charge(declared, base_fee, tip):
    """(base, tip) of a one-input transfer: gas = 72,748 + 16 x declared + 5,000, rates in millisat."""
    gas = 72748 + 16 * declared + 5000
    return -(-base_fee * gas // 1000), -(-tip * gas // 1000)


class Dual(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        root = cls.root = cls.tmp.__enter__()
        cls.pk, cls.sk = pq_keygen()
        cls.genesis = make_network(root, count=1, slot_ms=400, start_in=2)
        cls.alloc = fund(cls.genesis, sha3(cls.pk), AMOUNT)
        md = os.path.join(root, "M")
        install_key(root, 0, md)
        cls.m = Node(md, cls.genesis, rpc_port=free_port(), extra=["--no-doppelganger-check"], name="M")
        cls.d = Node(os.path.join(root, "D"), cls.genesis, rpc_port=free_port(), transport="dual",
                     peers=["127.0.0.1:%d" % cls.m.mesh_port], name="D")
        cls.l = Node(os.path.join(root, "L"), cls.genesis, rpc_port=free_port(), transport="libp2p",
                     p2p_peers=[p2p_addr(cls.d.p2p_port)], env={"PELUN_P2P_TRACE": "1"}, name="L")
        cls.nodes = [cls.m, cls.d, cls.l]
        for n in cls.nodes:
            n.start()

    @classmethod
    def tearDownClass(cls):
        for n in cls.nodes:
            n.stop()
        cls.tmp.__exit__(None, None, None)

    def alive(self):
        for n in self.nodes:
            if n.proc.poll() is not None:
                raise AssertionError("%s ended (status %s): %s" % (n.name, n.proc.returncode, n.stderr()[-3000:]))

    def status(self, node, txid):
        r = node.rpc("gettxstatus", {"txid": txid.hex()})
        return r["result"]["status"] if r and "result" in r else None

    def test_1_dual_observer_links_the_transports(self):
        m, d, lib = self.m, self.d, self.l
        bound = d.wait_for_line(r"^transport: dual bound — ")
        self.assertEqual(bound.string, "transport: dual bound — devnet mesh on %s:%d AND libp2p swarm on %s"
                         % (bound.string.split(" on ")[1].rsplit(":", 1)[0], d.mesh_port, p2p_addr(d.p2p_port)))
        self.assertEqual(sum(1 for x in d.lines() if x.startswith("transport: dual bound")), 1)
        lib.wait_for_line(r"^p2p: connected ")

        # L follows M: a block M has logged after L came up reaches L's log, which M's log begins with.
        def m_block():
            self.alive()
            b = m.blocks()
            return len(b) >= 3 and b[-1]
        target = wait_until(m_block, "M logging blocks")

        def followed():
            self.alive()
            return any(b[0] >= target[0] for b in lib.blocks())
        wait_until(followed, "L's blocks.log reaching M's slot %d" % target[0])
        mine = lib.blocks()
        self.assertEqual(m.blocks()[:len(mine)], mine)

        # A transfer of the allocation, signed here, given to D on its mesh port while M, the only
        # proposer, is stopped: it waits in the mempools, gossiped by D to L, until M goes on (D
        # passes it to M over the mesh); M's block with it then reaches L by sync.
        declared = len(self.pk) + 4653 + 1024
        fee = int(m.result("getmempoolinfo")["next_base_fee_millisat_per_gas"])
        base, tip = charge(declared, fee, TIP)
        lock = sha3(b"payee")
        args = ["submit-tx", "--to", "127.0.0.1:%d" % d.mesh_port, "--pubkey", self.pk.hex(),
                "--spend", "%s:0" % self.alloc.hex(), "--pay", "%s:%d" % (lock.hex(), AMOUNT - base - tip),
                "--tx-bytes", str(declared), "--tip", str(TIP)]
        status, out, err = run_cli(*args)
        self.assertEqual(status, 0, err)
        root = bytes.fromhex(out.strip())
        self.assertEqual(root, sha3(tag16("PLUN4:SPEND") + u32(1) + self.alloc + u32(0) + u32(1)
                                    + u64(AMOUNT - base - tip) + lock + u64(declared) + u128(TIP)))
        txid = txid_of(root)
        signature = pq_sign(self.sk, root).hex()
        os.kill(m.proc.pid, signal.SIGSTOP)
        try:
            status, out, err = run_cli(*args, "--signature", signature)
            self.assertEqual(status, 0, err)

            def pending():
                self.alive()
                return self.status(lib, txid) == "pending" and self.status(d, txid) == "pending"
            wait_until(pending, "the transfer pending on D and, by gossip, on L")
        finally:
            os.kill(m.proc.pid, signal.SIGCONT)

        def included():
            self.alive()
            return all(self.status(n, txid) == "included" for n in (m, d, lib))
        wait_until(included, "the transfer included on M, D and L")

        # The transfer came to L by gossip after blocks had long flowed; none of them came that way.
        self.assertNotIn("p2p: ← block slot", lib.stderr())
        self.assertNotIn("← block slot", d.stderr())

    def test_2_listen_address_in_use(self):
        # L's swarm holds its port, M's mesh its port. The swarm's start creates the identity file
        # before it binds; a mesh that fails first leaves the libp2p side unstarted.
        rows = [("libp2p address in use", free_port(), self.l.p2p_port, True),
                ("both in use: the mesh first", self.m.mesh_port, self.l.p2p_port, False)]
        for k, (name, mesh_port, p2p_port, swarm_started) in enumerate(rows):
            with self.subTest(name):
                d = os.path.join(self.root, "busy-%d" % k)
                node = Node(d, self.genesis, transport="dual", mesh_port=mesh_port, p2p_port=p2p_port,
                            name="busy-%d" % k)
                node.start()
                self.assertEqual(node.wait_exit(), 1)
                self.assertEqual(node.stderr(), "pelun-pos: %s\n" % os.strerror(errno.EADDRINUSE))
                self.assertEqual(os.path.exists(os.path.join(d, "p2p_identity.bin")), swarm_started)
                self.assertNotIn("transport: dual bound", node.stdout())
                self.assertNotIn("p2p: node identity", node.stdout())

if __name__ == "__main__":
    unittest.main()
