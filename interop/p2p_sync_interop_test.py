#!/usr/bin/env python3
"""Block sync on libp2p against a js-libp2p peer that implements "/pelun-g4/sync/1" from its byte
layout (p2p_sync_peer.mjs). A one-validator devnet makes a blocks.log of 300 blocks; the js peer
serves them to a fresh observer of ours, which asks from slot 0, chases full pages and ends with the
same log byte for byte. Then the observer serves the js peer: a first page equal to the log's
records, a request bucket that runs dry under back-to-back requests, and an oversized request whose
stream is reset while the next request is still answered."""
import os
import queue
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from node_process import WAIT, Node, TempDir, install_key, make_network, wait_until  # noqa: E402
from threads import Worker  # noqa: E402

BLOCKS = 300


class JsPeer:
    """p2p_sync_peer.mjs as a child process; lines of its standard output, awaited by prefix."""

    def __init__(self, log_path):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(["node", "--import", os.path.join(HERE, "polyfill.mjs"),
                                      os.path.join(HERE, "p2p_sync_peer.mjs")], cwd=HERE, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = Worker(self._read, name="js peer stdout")
        self.peer_id = self.wait("peer-id ").split()[1]
        self.addr = self.wait("listening ").split()[1]

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode().rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait(self, prefix, timeout=WAIT):
        """The next line starting with prefix; lines passed over are kept in self.seen."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, min(1.0, end - time.monotonic())))
            except queue.Empty:
                self.reader.check()
                if time.monotonic() < end:
                    continue
                raise AssertionError("js peer: no %r line; seen %r" % (prefix, self.seen[-20:]))
            self.seen.append(line)
            if line.startswith("error "):
                raise AssertionError("js peer: " + line)
            if line.startswith(prefix):
                return line

    def served(self):
        """(peer, from, max, entries) of every request served so far (drains the pending lines)."""
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                break
        out = []
        for line in self.seen:
            if line.startswith("served "):
                _, peer, frm, mx, n = line.split()
                out.append((peer, int(frm), int(mx), int(n)))
        return out

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def records(data):
    """(slot, framed record bytes) of every whole record of a blocks.log's bytes."""
    out, at = [], 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        if at + 4 + n > len(data):
            break
        (slot,) = struct.unpack_from("<Q", data, at + 4 + 100)
        out.append((slot, data[at:at + 4 + n]))
        at += 4 + n
    return out


def response_entries(data):
    """The entries of a sync response laid out as tag 01, u32 count, then u32 length and bytes each."""
    assert data[0] == 1, data[:8]
    (count,) = struct.unpack_from("<I", data, 1)
    at, out = 5, []
    for _ in range(count):
        (n,) = struct.unpack_from("<I", data, at)
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    assert at == len(data), "trailing bytes"
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class SyncWithJs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        root = cls.root = cls.tmp.__enter__()
        cls.js = None
        cls.observer = None
        # The source: the first 300 blocks of a one-validator devnet with short slots.
        cls.genesis = make_network(root, count=1, slot_ms=150, start_in=0)
        vdir = os.path.join(root, "validator")
        install_key(root, 0, vdir)
        validator = Node(vdir, cls.genesis, extra=["--no-doppelganger-check"])
        validator.start()
        try:
            wait_until(lambda: len(validator.blocks()) >= BLOCKS, "%d blocks from the validator" % BLOCKS,
                       timeout=WAIT * 3, every=0.5)
        finally:
            validator.stop()
        source = records(read(os.path.join(vdir, "blocks.log")))[:BLOCKS]
        cls.source = source
        cls.source_path = os.path.join(root, "source.log")
        with open(cls.source_path, "wb") as f:
            f.write(b"".join(r for _, r in source))

    @classmethod
    def tearDownClass(cls):
        if cls.observer:
            cls.observer.stop()
        if cls.js:
            cls.js.close()
        cls.tmp.__exit__(None, None, None)

    def test_sync_from_js_then_serve_js(self):
        js = SyncWithJs.js = JsPeer(os.path.join(self.root, "js.err"))
        js.send("serve %s %d" % (self.source_path, BLOCKS))
        self.assertEqual(js.wait("serving "), "serving %d" % BLOCKS)

        # 1. A fresh observer connected only to the js peer.
        d = os.path.join(self.root, "observer")
        obs = SyncWithJs.observer = Node(d, self.genesis, transport="libp2p", p2p_peers=[js.addr])
        obs.start()
        our_id = obs.wait_for_line(r"^p2p: node identity (\S+)$").group(1)
        want = read(self.source_path)
        log = os.path.join(d, "blocks.log")

        def synced():
            if obs.proc.poll() is not None:
                raise AssertionError("observer ended: %s" % obs.stderr()[-3000:])
            return read(log) == want
        wait_until(synced, "the observer's blocks.log equal to the source", every=0.2)

        served = [s for s in js.served() if s[0] == our_id]
        first_page_end = self.source[127][0]
        second_page_end = self.source[255][0]
        self.assertEqual(served[0], (our_id, 0, 128, 128), served)
        chase = [(0, 128, 128), (first_page_end, 128, 128), (second_page_end, 128, 44)]
        at = 0
        for s in served:
            if at < len(chase) and s[1:] == chase[at]:
                at += 1
        self.assertEqual(at, len(chase), "first request and chased pages in order: %r" % served)
        self.assertNotIn("p2p: sync request to", obs.stderr(), [x for x in js.seen if not x.startswith("served")])

        # 2. The observer serves the js peer: a first page from slot 0 asking 500, then requests back to
        #    back until the bucket runs dry.
        page = os.path.join(self.root, "page.bin")
        js.send("flood %s %s 0 500 %d 128" % (our_id, page, self.source[-2][0]))
        _, answered, elapsed_ms, sent = js.wait("flood ").split()
        answered, elapsed_ms, sent = int(answered), int(elapsed_ms), int(sent)
        entries = response_entries(read(page))
        self.assertEqual(entries, [r[4:] for _, r in self.source[:128]])
        self.assertGreaterEqual(answered, 32)
        self.assertLessEqual(answered, 32 + 8 * elapsed_ms / 1000 + 1, (answered, elapsed_ms))
        self.assertEqual(sent, answered + 1)
        obs.wait_for_line(r"^p2p: refusing get-blocks from %s: RateLimited$" % js.peer_id, stream="err")

        # 3. A request stream of 1 MiB is reset without an answer; the next request is answered. The
        #    bucket refills at 8 a second: after a quarter of a second it holds a token again.
        time.sleep(0.25)
        for first in ("01", "02"):
            js.send("raw %s %d %s" % (our_id, 1 << 20, first))
            how, got = js.wait("raw ").split()[1:]
            self.assertEqual((how, got), ("StreamResetError", "0"), first)
        js.send("request %s 0 128 %s" % (our_id, page))
        self.assertEqual(js.wait("response "), "response 128")
        self.assertEqual(response_entries(read(page)), [r[4:] for _, r in self.source[:128]])
        self.assertIsNone(obs.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
