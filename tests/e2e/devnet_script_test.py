#!/usr/bin/env python3
"""scripts/devnet driven as an operator runs it, on a temporary directory and free ports: the node
lines, progress lines with rising head slots, the README's curl line on every printed RPC port,
Ctrl-C leaving none of its processes behind (checked by process id), and a second run that resumes
the same devnet with its blocks."""
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import BIN_DIR, TempDir, read_blocks_log, wait_until  # noqa: E402

SOURCE = os.environ.get("PELUN_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
SCRIPT = os.path.join(SOURCE, "scripts", "devnet")
NODE_LINE = re.compile(r"^node (\d): mesh 127\.0\.0\.1:(\d+) rpc 127\.0\.0\.1:(\d+) metrics 127\.0\.0\.1:(\d+) "
                       r"data (\S+)/node-\1 log \S+/node-\1\.log$")
PROGRESS = re.compile(r"^wall slot (\d+) \| (.*)$")


def free_base():
    """A base port whose 30 ports are all free on 127.0.0.1 right now."""
    for _ in range(200):
        base = random.randrange(20000, 60000)
        socks = []
        try:
            for p in range(base, base + 30):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError("no 30 free consecutive ports")


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            out += [int(x) for x in f.read().split()]
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Script:
    def __init__(self, d, base):
        env = dict(os.environ, PELUN_BIN_DIR=BIN_DIR)
        self.proc = subprocess.Popen([SCRIPT, "--dir", d, "--base-port", str(base), "--slot-ms", "500"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def progress(self):
        """(wall slot, {node: head slot or None}) of every progress line so far."""
        out = []
        for line in self.snapshot():
            m = PROGRESS.match(line)
            if m:
                heads = {}
                for part in m.group(2).split(" | "):
                    pm = re.match(r"node (\d) (?:head (\d+) fin e(\d+)|down)$", part)
                    assert pm, line
                    heads[int(pm.group(1))] = int(pm.group(2)) if pm.group(2) else None
                out.append((int(m.group(1)), heads))
        return out

    def interrupt(self):
        pids = children(self.proc.pid)
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=60)
        self.proc.stdout.close()
        return status, pids


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def curl(port):
    p = subprocess.run(["curl", "-s", "-H", "Content-Type: application/json", "-d",
                        '{"jsonrpc":"2.0","id":1,"method":"getchaininfo"}', "http://127.0.0.1:%d/" % port],
                       stdout=subprocess.PIPE, timeout=60)
    return json.loads(p.stdout) if p.stdout else None


class DevnetScript(unittest.TestCase):
    def test_start_interrupt_resume(self):
        with TempDir() as t:
            d = os.path.join(t, "net")
            base = free_base()
            s = Script(d, base)
            try:
                nodes = wait_until(lambda: [NODE_LINE.match(x) for x in s.snapshot() if NODE_LINE.match(x)][:4]
                                   if len([x for x in s.snapshot() if NODE_LINE.match(x)]) >= 4 else None,
                                   "the four node lines")
                for k, m in enumerate(nodes, start=1):
                    self.assertEqual([int(m.group(i)) for i in range(1, 5)],
                                     [k, base + k - 1, base + 10 + k - 1, base + 20 + k - 1])
                    self.assertEqual(m.group(5), d)
                rpc_ports = [int(m.group(3)) for m in nodes]
                # Head slots rise in the progress lines.
                wait_until(lambda: any(h.get(1) and h[1] >= 8 for _, h in s.progress()), "blocks on node 1",
                           timeout=240)
                first = max(h[1] for _, h in s.progress() if h.get(1) is not None)
                wait_until(lambda: max(h[1] or 0 for _, h in s.progress()) > first, "a later head slot")
                for port in rpc_ports:
                    r = curl(port)
                    self.assertEqual((r["jsonrpc"], r["id"]), ("2.0", 1))
                    self.assertGreater(r["result"]["slot"], 0)
                status, pids = s.interrupt()
            finally:
                if s.proc.poll() is None:
                    s.proc.kill()
            self.assertEqual(status, 0, "\n".join(s.snapshot()))
            self.assertEqual(len(pids), 4)
            for pid in pids:
                self.assertFalse(alive(pid), pid)
            kept = read_blocks_log(os.path.join(d, "node-1", "blocks.log"))
            self.assertTrue(kept)
            self.assertEqual(os.stat(os.path.join(d, "passphrase")).st_mode & 0o777, 0o600)
            with open(os.path.join(d, "node-1", "validator.key"), "rb") as f:
                self.assertEqual(f.read(8), b"PNSKKEY2")

            # The second run resumes the same devnet: the blocks are replayed, the window is on.
            s = Script(d, base)
            try:
                wait_until(lambda: any(x.startswith("resumed devnet in ") for x in s.snapshot()), "the resume line")
                log1 = os.path.join(d, "node-1.log")
                wait_until(lambda: re.search(r"^replayed %d blocks: " % len(kept), read_text(log1), re.M),
                           "node 1 to replay its blocks")
                wait_until(lambda: "DOPPELGANGER PROTECTION: observing" in read_text(log1), "the window line")
                wait_until(lambda: any(h.get(1) for _, h in s.progress()), "a progress line after the resume")
                status, pids = s.interrupt()
            finally:
                if s.proc.poll() is None:
                    s.proc.kill()
            self.assertEqual(status, 0)
            for pid in pids:
                self.assertFalse(alive(pid), pid)
            self.assertEqual(read_blocks_log(os.path.join(d, "node-1", "blocks.log"))[:len(kept)], kept)


if __name__ == "__main__":
    unittest.main()
