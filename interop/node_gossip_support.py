"""What the tests of a node beside js-libp2p gossip peers share: a one-validator network whose node
runs over the libp2p swarm, the js peers of node_gossip_peers.mjs driven line by line, and valid
transfers made with submit-tx (signed with pq-tool, their frame captured on a local socket)."""
import hashlib
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from cli_devnet_test import allocation_txid  # noqa: E402
from cli_submit_test import Listener  # noqa: E402
from node_process import (WAIT, Node, free_port, install_key, make_network, p2p_addr,  # noqa: E402
                          run_cli, wait_until)
from cli_support import decode_manifest, encode_manifest, pq_keygen, pq_sign, read, sha3, write  # noqa: E402
from threads import Worker  # noqa: E402

BLOCKS = "pelun-g4/blocks/1"
ATTESTATIONS = "pelun-g4/attestations/1"
TXS = "pelun-g4/txs/1"


def message_id(data):
    """The network's message id: the first 16 bytes of SHA3-256 of the data."""
    return hashlib.sha3_256(data).digest()[:16]


def undecodable(tag, salt=b""):
    """A transaction payload whose first byte is an unknown tag; the decoder names the tag."""
    return bytes([tag]) + b"not a transaction" + salt


def undecodable_line(peer_id, tag):
    return "p2p: undecodable transaction from %s: unknown transaction tag 0x%02x" % (peer_id, tag)


def start_node(root, name, extra=(), transfers=None):
    """A node of a fresh one-validator network (it proposes every slot) on the libp2p swarm, with RPC;
    waits for its identity line. With transfers, the manifest gives their key its allocations. (node,
    its peer id, the monotonic time the identity line was seen)."""
    net = os.path.join(root, name + "-net")
    os.makedirs(net)
    genesis = make_network(net, count=1, slot_ms=500, start_in=2)
    if transfers is not None:
        m = decode_manifest(read(genesis))
        m["allocations"] = transfers.allocations()
        write(genesis, encode_manifest(m))
    data = os.path.join(root, name)
    install_key(net, 0, data)
    node = Node(data, genesis, rpc_port=free_port(), transport="libp2p", name=name,
                extra=["--no-doppelganger-check", *extra]).start()
    peer_id = node.wait_for_line(r"^p2p: node identity (\S+)$").group(1)
    seen = time.monotonic()
    node.wait_for_line(r"^p2p: listening on ")
    return node, peer_id, seen


def node_addr(node, peer_id):
    return p2p_addr(node.p2p_port, peer_id)


def err_lines(node, prefix):
    return [line for line in node.stderr().splitlines() if line.startswith(prefix)]


class JsPeers:
    """The js peers of node_gossip_peers.mjs in one child process, its output kept line by line."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", "--import", os.path.join(HERE, "polyfill.mjs"),
                                      os.path.join(HERE, "node_gossip_peers.mjs")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=HERE)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = Worker(self._read, name="js peers stdout")

    def _read(self):
        try:
            for raw in self.proc.stdout:
                with self.cond:
                    self.lines.append(raw.decode().rstrip("\n"))
                    self.cond.notify_all()
        finally:
            with self.cond:  # waiters see the end (and the reader's failure) at once
                self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait(self, pred, what, timeout=WAIT):
        """The first line (from the start) that pred accepts; fails on an "error" line."""
        with self.cond:
            found = []

            def check():
                self.reader.check()
                for line in self.lines:
                    if line.startswith("error "):
                        raise AssertionError("js peers: " + line)
                    if pred(line):
                        found.append(line)
                        return True
                return self.proc.poll() is not None or not self.reader.alive()

            self.cond.wait_for(check, timeout=timeout)
            if not found:
                raise AssertionError("js peers: timed out or ended waiting for %s; lines:\n%s"
                                     % (what, "\n".join(self.lines[-40:])))
            return found[0]

    def start(self, name):
        self.send("start " + name)
        return self.wait(lambda l: l.startswith("started %s " % name), "start " + name).split()[2]

    def dial(self, name, addr):
        """Dials addr and waits until the peer sees the other side subscribed to the three topics."""
        self.send("dial %s %s" % (name, addr))
        return self.wait(lambda l: l.startswith("ready %s " % name), "dial " + name).split()[2]

    def publish(self, name, topic, data):
        """Publishes and waits for the publish to return; the number of peers it went to."""
        return self.publish_burst(name, topic, [data])[0]

    def publish_burst(self, name, topic, payloads):
        """Sends every publish at once (they leave in this order), then waits for each to return; the
        number of peers each went to."""
        mine = lambda l: l.startswith("published %s " % name) or l.startswith("publish-error %s " % name)  # noqa: E731
        with self.cond:
            n = len([l for l in self.lines if mine(l)])
        for data in payloads:
            self.send("publish %s %s %s" % (name, topic, data.hex()))
        with self.cond:
            self.cond.wait_for(lambda: len([l for l in self.lines if mine(l)]) >= n + len(payloads), timeout=WAIT)
            got = [l for l in self.lines if mine(l)][n:]
        assert len(got) == len(payloads), "js peers: no answer to every publish by " + name
        for line in got:
            assert line.startswith("published "), line
        return [int(line.split()[3]) for line in got]

    def messages(self, name, topic=None):
        """(topic, author, propagation source, message id hex, data) of each message `name` received."""
        out = []
        with self.cond:
            lines = list(self.lines)
        for line in lines:
            f = line.split(" ")
            if f[0] == "message" and f[1] == name and (topic is None or f[2] == topic):
                out.append((f[2], f[3], f[4], f[5], bytes.fromhex(f[6])))
        return out

    def wait_message(self, name, data, what):
        """Waits until `name` received a message carrying data; that message."""
        wait_until(lambda: any(m[4] == data for m in self.messages(name)), what)
        return next(m for m in self.messages(name) if m[4] == data)

    def heartbeats(self, name, n):
        """Waits until the peer's gossip has run n more heartbeats."""
        count = len([l for l in self.lines if l == "heartbeats " + name])
        self.send("heartbeats %s %d" % (name, n))
        with self.cond:
            ok = self.cond.wait_for(lambda: len([l for l in self.lines if l == "heartbeats " + name]) > count,
                                    timeout=WAIT)
        assert ok, "js peers: no heartbeats of " + name

    def conns(self, name):
        count = len([l for l in self.lines if l.startswith("conns %s " % name)])
        self.send("conns " + name)
        with self.cond:
            self.cond.wait_for(lambda: len([l for l in self.lines if l.startswith("conns %s " % name)]) > count,
                               timeout=WAIT)
            line = [l for l in self.lines if l.startswith("conns %s " % name)][count]
        return [p for p in line.split(" ", 2)[2].split(",") if p]

    def stop(self, name):
        self.send("stop " + name)
        self.wait(lambda l: l == "stopped " + name, "stop " + name)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=30)
        self.proc.stdout.close()


class Transfers:
    """Signed transfers from one fresh key: each spends another of the key's genesis allocations (the
    node's manifest must carry allocations(), see start_node) and pays far less than it holds, so the
    mempool, which checks signatures and that the coins exist, admits it, and a proposal's dry run
    drops it later for the value it does not conserve. The canonical bytes come from submit-tx's
    frame, captured on a listener on 127.0.0.1."""

    LOCK = bytes([0x5A]) * 32
    COINS = 8
    AMOUNT = 10_000_000

    def __init__(self):
        self.pubkey, self.secret = pq_keygen()
        self.listener = Listener()
        self.count = 0

    def allocations(self):
        return [{"kind": 0, "script_hash": sha3(self.pubkey), "amount_sat": self.AMOUNT, "txid_nonce": n}
                for n in range(self.COINS)]

    def make(self):
        assert self.count < self.COINS, "no allocation left to spend"
        coin = allocation_txid(0, sha3(self.pubkey), self.AMOUNT, self.count)
        spend = ["--pubkey", self.pubkey.hex(), "--spend", coin.hex() + ":0",
                 "--pay", "%s:%d" % (self.LOCK.hex(), 1000)]
        status, out, err = run_cli("submit-tx", "--to", self.listener.address, *spend)
        assert status == 0, err
        root = bytes.fromhex(out.strip())
        sig = pq_sign(self.secret, root)
        status, out, err = run_cli("submit-tx", "--to", self.listener.address, *spend, "--signature", sig.hex())
        assert status == 0, err
        self.count += 1
        frame = self.listener.wait_for(self.count)[self.count - 1]
        assert frame[4] == 4 and int.from_bytes(frame[:4], "little") == len(frame) - 4, frame[:8]
        return frame[5:]

    def close(self):
        self.listener.close()


def mempool_admitted(node):
    """Transactions the mempool took so far, as getmempoolinfo shows them: the pending ones plus the
    barred ones (a proposal's dry run drops an admitted transaction that does not conserve value, and
    bars it for 128 slots)."""
    info = node.result("getmempoolinfo")
    return info["size"] + info["barred"]
