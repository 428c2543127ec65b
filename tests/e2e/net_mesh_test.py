#!/usr/bin/env python3
"""Black-box tests of the development mesh through mesh-harness: framing, get-blocks answers and
their rate limit, connection limits, two meshes, dialers and their sync role, memory bounds.
Every socket is on 127.0.0.1, on ports the system or the harness chose or reserved for this test
(ports.py). Expected block bytes come
from reading blocks.log here, by its frame layout."""
import hashlib
import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import ports
from threads import Worker

BIN_DIR = os.environ.get("PELUN_BIN_DIR", "build/bin")
HARNESS = os.path.join(BIN_DIR, "mesh-harness")
WAIT = 90  # seconds any awaited event may take on a loaded machine
MAX_FRAME = 8 * 1024 * 1024


def wait_until(pred, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


# ---- frames, laid out by hand --------------------------------------------------------------------

def envelope(slot, sig=b"\x55" * 40):
    header = struct.pack("<I", 0x7E3A0005) + bytes(96) + struct.pack("<QI", slot, 0) + bytes(192)
    assert len(header) == 304
    return header + struct.pack("<I", len(sig)) + sig + struct.pack("<II", 0, 0)


def block_frame(slot, sig=b"\x55" * 40):
    return b"\x01" + envelope(slot, sig)


def get_blocks(slot):
    return b"\x03" + struct.pack("<Q", slot)


def prefixed(frame):
    return struct.pack("<I", len(frame)) + frame


def sha3(b):
    return hashlib.sha3_256(b).hexdigest()


def read_log(path):
    """(slot, envelope bytes) of every frame of a blocks.log."""
    data = open(path, "rb").read()
    out, b = [], 0
    while b + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, b)
        enc = data[b + 4:b + 4 + n]
        out.append((struct.unpack_from("<Q", enc, 100)[0], enc))
        b += 4 + n
    return out


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def recv_frame(sock):
    (n,) = struct.unpack("<I", recv_exact(sock, 4))
    return recv_exact(sock, n)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.settimeout(WAIT)
    return s


def closed_by_peer(sock):
    """True when the peer closed: a read gives end of stream (or a reset)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    s.settimeout(WAIT)
    return s


def reserved_port():
    """A port that no other test is handed and nothing listens on: connects to it are refused until a
    harness of this test binds it (ports.py)."""
    return ports.port()


def make_log(d, count, first_slot=10, slot_step=2, sig_bytes=64):
    subprocess.run([HARNESS, "make-log", "--dir", d, "--count", str(count), "--first-slot", str(first_slot),
                    "--slot-step", str(slot_step), "--sig-bytes", str(sig_bytes)], check=True)


class Harness:
    """One mesh-harness serve process: its events, replies and standard error lines."""

    def __init__(self, data_dir, *args):
        self.p = subprocess.Popen([HARNESS, "serve", "--dir", data_dir, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events, self.replies, self.stderr = [], queue.Queue(), []
        self.cv = threading.Condition()
        self.readers = [Worker(self._read_out, name="harness stdout"), Worker(self._read_err, name="harness stderr")]
        self.port = self.wait_event(lambda e: e["event"] == "listening")["port"]

    def _read_out(self):
        try:
            for line in self.p.stdout:
                msg = json.loads(line)
                if "reply" in msg:
                    self.replies.put(msg)
                else:
                    with self.cv:
                        self.events.append(msg)
                        self.cv.notify_all()
        finally:
            with self.cv:  # waiters see the end (and the reader's failure) at once
                self.cv.notify_all()

    def _read_err(self):
        for line in self.p.stderr:
            self.stderr.append(line.decode().rstrip("\n"))

    def cmd(self, text):
        self.p.stdin.write((text + "\n").encode())
        self.p.stdin.flush()
        try:
            return self.replies.get(timeout=WAIT)
        except queue.Empty:
            self.readers[0].check()
            raise AssertionError("harness gave no reply to %r" % text) from None

    def status(self):
        return self.cmd("status")

    def broadcast(self, frame):
        self.cmd("broadcast " + frame.hex())

    def wait_event(self, pred, what="an event"):
        with self.cv:
            self.cv.wait_for(lambda: any(pred(e) for e in self.events) or not self.readers[0].alive(), timeout=WAIT)
            self.readers[0].check()
            found = [e for e in self.events if pred(e)]
            if not found:
                raise AssertionError("harness never printed " + what)
            return found[0]

    def wait_block(self, slot):
        return self.wait_event(lambda e: e["event"] == "block" and e["slot"] == slot, "block %d" % slot)

    def blocks(self):
        with self.cv:
            return [e["slot"] for e in self.events if e["event"] == "block"]

    def wait_status(self, pred, what):
        return wait_until(lambda: (lambda s: s if pred(s) else None)(self.status()), what)

    def finish(self):
        """Ends the process (end of input) and returns its status; standard error is then complete."""
        if self.p.poll() is None:
            self.p.stdin.close()
        rc = self.p.wait(timeout=WAIT)
        for t in self.readers:
            t.join(timeout=WAIT)
        return rc

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        for t in self.readers:
            t.join(timeout=WAIT)
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            try:
                f.close()
            except OSError:
                pass


class MeshCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mesh-test-")
        self.harnesses, self.socks = [], []

    def tearDown(self):
        for s in self.socks:
            s.close()
        for h in self.harnesses:
            h.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def harness(self, data_dir=None, *args):
        h = Harness(data_dir or self.dir, *args)
        self.harnesses.append(h)
        return h

    def sock(self, s):
        self.socks.append(s)
        return s

    def connect(self, port):
        return self.sock(connect(port))

    def assert_nothing_before_marker(self, h, conn, marker_slot):
        """Proves that no frame is pending on conn: a block frame sent on conn reaches the inbox (so
        everything sent before it was handled), then a broadcast marker must be the next frame."""
        conn.sendall(prefixed(block_frame(marker_slot)))
        h.wait_block(marker_slot)
        marker = b"\x09marker%d" % marker_slot
        h.broadcast(marker)
        self.assertEqual(recv_frame(conn), marker)


class FramingTest(MeshCase):
    def test_bad_lengths_and_half_frames_disconnect(self):
        h = self.harness()
        cases = [
            ("length 0", b"\x00\x00\x00\x00", False),
            ("length 8,388,609", struct.pack("<I", MAX_FRAME + 1), False),
            ("half a frame, then close", struct.pack("<I", 100) + b"\x01" * 50, True),
        ]
        for name, data, half_close in cases:
            with self.subTest(name):
                c = self.connect(h.port)
                c.sendall(data)
                if half_close:
                    c.shutdown(socket.SHUT_WR)
                self.assertTrue(closed_by_peer(c))
        h.wait_status(lambda s: s["peers"] == 0, "every connection gone")

    def test_largest_frame_is_read_and_the_connection_goes_on(self):
        h = self.harness()
        c = self.connect(h.port)
        c.sendall(struct.pack("<I", MAX_FRAME) + b"\x01" + bytes(MAX_FRAME - 1))  # kind 1, no envelope
        c.sendall(prefixed(block_frame(77)))
        h.wait_block(77)
        self.assertEqual(h.blocks(), [77])

    def test_ignored_frames_keep_the_connection(self):
        h = self.harness()
        c = self.connect(h.port)
        ignored = [
            b"\x01",                                   # block frame without an envelope
            block_frame(5) + b"\x00",                  # a byte after the envelope
            b"\x02" + b"\x00" * 10,                    # no attestation
            b"\x04\xff\xff",                           # no transaction
            b"\x00" + envelope(6),                     # kind 0
            b"\x05" + envelope(7),                     # kind 5
            b"\xc8" + envelope(8),                     # kind 200
        ]
        for f in ignored:
            c.sendall(prefixed(f))
        good = envelope(9, b"\x11" * 100)
        c.sendall(prefixed(b"\x01" + good))
        ev = h.wait_block(9)
        self.assertEqual(ev["sha3"], sha3(good))
        self.assertEqual(ev["len"], len(good))
        self.assertEqual(h.blocks(), [9])
        self.assertEqual(h.status()["peers"], 1)


class GetBlocksTest(MeshCase):
    def test_answers_are_the_logged_blocks_after_the_slot(self):
        make_log(self.dir, 600)  # slots 10, 12, ..., 1208
        log = read_log(os.path.join(self.dir, "blocks.log"))
        self.assertEqual(len(log), 600)
        h = self.harness()
        c = self.connect(h.port)
        marker = 100000
        for start in [0, 9, 10, 11, 500, 1000, 1206, 1208, 5000]:
            with self.subTest(start=start):
                want = [enc for slot, enc in log if slot > start][:512]
                c.sendall(prefixed(get_blocks(start)))
                for enc in want:
                    self.assertEqual(recv_frame(c), b"\x01" + enc)
                self.assert_nothing_before_marker(h, c, marker)
                marker += 1

    def test_request_bucket_counts(self):
        make_log(self.dir, 600)
        log = dict(read_log(os.path.join(self.dir, "blocks.log")))
        h = self.harness(self.dir, "--manual-clock")
        c = self.connect(h.port)
        c.sendall(prefixed(get_blocks(1206) + b"\x00"))
        c.sendall(b"".join(prefixed(get_blocks(1206)) for _ in range(33)))
        c.sendall(prefixed(block_frame(90001)))
        h.wait_block(90001)
        h.cmd("advance 1000")
        c.sendall(b"".join(prefixed(get_blocks(1204)) for _ in range(9)))
        c.sendall(prefixed(block_frame(90002)))
        h.wait_block(90002)
        h.broadcast(b"\x09end")
        got = []
        while True:
            f = recv_frame(c)
            if f == b"\x09end":
                break
            got.append(struct.unpack_from("<Q", f, 101)[0])
            self.assertEqual(f, b"\x01" + log[got[-1]])
        self.assertEqual(got, [1208] * 32 + [1206, 1208] * 8)

    def test_answers_stay_within_the_served_length(self):
        make_log(self.dir, 20)  # slots 10, 12, ..., 48
        log = read_log(os.path.join(self.dir, "blocks.log"))
        ends, at = [], 0
        for _, enc in log:
            at += 4 + len(enc)
            ends.append(at)
        h = self.harness(self.dir, "--served", "0")
        c = self.connect(h.port)
        marker = 200000
        # (bound, start slot) -> the blocks after the slot among the frames that end within the bound.
        for bound, start in [(0, 0), (ends[4], 0), (ends[4] + 10, 0), (ends[4] + 10, 14), (ends[11], 20),
                             (ends[-1], 0), (2 ** 64 - 1, 30)]:
            with self.subTest(bound=bound, start=start):
                h.cmd("served %d" % bound)
                want = [enc for (slot, enc), end in zip(log, ends) if end <= bound and slot > start]
                c.sendall(prefixed(get_blocks(start)))
                for enc in want:
                    self.assertEqual(recv_frame(c), b"\x01" + enc)
                self.assert_nothing_before_marker(h, c, marker)
                marker += 1

    def test_store_errors_print_one_line_and_keep_the_connection(self):
        damaged = os.path.join(self.dir, "damaged")
        make_log(damaged, 5)
        good = read_log(os.path.join(damaged, "blocks.log"))
        with open(os.path.join(damaged, "blocks.log"), "ab") as f:
            f.write(struct.pack("<I", MAX_FRAME + 1) + b"\x00" * 400)
        as_dir = os.path.join(self.dir, "as-dir")
        os.makedirs(os.path.join(as_dir, "blocks.log"))
        cases = [
            ("no blocks.log", os.path.join(self.dir, "empty"), []),
            ("blocks.log is a directory", as_dir, []),
            ("damaged after five blocks", damaged, [enc for _, enc in good]),
        ]
        os.makedirs(cases[0][1])
        for name, d, blocks in cases:
            with self.subTest(name):
                h = self.harness(d)
                c = self.connect(h.port)
                c.sendall(prefixed(get_blocks(0)))
                for enc in blocks:
                    self.assertEqual(recv_frame(c), b"\x01" + enc)
                self.assert_nothing_before_marker(h, c, 4242)  # still open, nothing more sent
                self.assertEqual(h.finish(), 0)
                failed = [l for l in h.stderr if l.startswith("net: get-blocks failed: ")]
                self.assertEqual(len(failed), 1, h.stderr)
                self.assertGreater(len(failed[0]), len("net: get-blocks failed: "))


class LimitsTest(MeshCase):
    def test_at_most_128_accepted_connections(self):
        h = self.harness()
        conns = [self.connect(h.port) for _ in range(128)]
        h.wait_status(lambda s: s["peers"] == 128, "128 live connections")
        extra = self.connect(h.port)
        self.assertTrue(closed_by_peer(extra))
        conns[0].close()
        h.wait_status(lambda s: s["peers"] == 127, "the closed connection's threads to end")
        late = self.connect(h.port)
        late.sendall(prefixed(block_frame(31)))
        h.wait_block(31)
        self.assertEqual(h.status()["peers"], 128)

    def test_peer_count_falls_and_broadcast_prunes(self):
        h = self.harness()
        keep = self.connect(h.port)
        gone = self.connect(h.port)
        h.wait_status(lambda s: s["peers"] == 2 and s["inbound"] == 2, "two accepted peers")
        gone.close()
        s = h.wait_status(lambda s: s["peers"] == 1, "the peer count to fall")
        self.assertEqual(s["inbound"], 2)  # still listed until the next accept or broadcast
        h.broadcast(b"\x09one")
        self.assertEqual(h.status()["inbound"], 1)
        self.assertEqual(recv_frame(keep), b"\x09one")


class TwoMeshesTest(MeshCase):
    def two(self):
        b_dir, a_dir = os.path.join(self.dir, "b"), os.path.join(self.dir, "a")
        os.makedirs(b_dir)
        os.makedirs(a_dir)
        return a_dir, b_dir

    def test_frames_reach_the_peer_in_order(self):
        a_dir, b_dir = self.two()
        b = self.harness(b_dir)
        a = self.harness(a_dir, "--peer", "127.0.0.1:%d" % b.port)
        for slot in range(1, 21):
            a.broadcast(block_frame(slot))
        b.wait_block(20)
        self.assertEqual(b.blocks(), list(range(1, 21)))

    def test_frames_queued_while_the_peer_is_down(self):
        for sent, arrive in [(10, 10), (300, 256)]:
            with self.subTest(sent=sent):
                a_dir, b_dir = os.path.join(self.dir, "a%d" % sent), os.path.join(self.dir, "b%d" % sent)
                os.makedirs(a_dir)
                os.makedirs(b_dir)
                port = reserved_port()
                a = self.harness(a_dir, "--peer", "127.0.0.1:%d" % port)
                for slot in range(1, sent + 1):
                    a.broadcast(block_frame(slot))
                b = self.harness(b_dir, "--port", str(port))
                b.wait_block(arrive)
                a.broadcast(block_frame(99999))
                b.wait_block(99999)
                self.assertEqual(b.blocks(), list(range(1, arrive + 1)) + [99999])


class DialerTest(MeshCase):
    def accept(self, lst):
        c, _ = lst.accept()
        c.settimeout(WAIT)
        return self.sock(c)

    def frames_until(self, conn, marker):
        out = []
        while True:
            f = recv_frame(conn)
            if f == marker:
                return out
            out.append(f)

    def test_sync_role(self):
        lsts = [self.sock(listener()) for _ in range(3)]
        ports = [l.getsockname()[1] for l in lsts]
        h = self.harness(self.dir, "--head", "42", *sum((["--peer", "127.0.0.1:%d" % p] for p in ports), []))
        conns = [self.accept(l) for l in lsts]
        h.broadcast(b"\x09m1")
        before = [self.frames_until(c, b"\x09m1") for c in conns]
        holders = [i for i, fs in enumerate(before) if fs]
        self.assertEqual(len(holders), 2, before)
        for i in holders:
            self.assertEqual(before[i][0], get_blocks(42))
            self.assertTrue(all(f == get_blocks(42) for f in before[i]))
        other = next(i for i in range(3) if i not in holders)

        # A holder with nothing to send polls again with the head slot's current value.
        h.cmd("head 77")
        for i in holders:
            polls = []
            while not polls or polls[-1] != get_blocks(77):
                polls.append(recv_frame(conns[i]))
            self.assertTrue(all(p in (get_blocks(42), get_blocks(77)) for p in polls), polls)
        h.broadcast(b"\x09m2")
        self.assertEqual(recv_frame(conns[other]), b"\x09m2")  # never a poll without the role

        # One holder's peer goes away for good: its role comes back once that connection ends.
        gone = holders[0]
        lsts[gone].close()
        conns[gone].close()
        h.wait_status(lambda s: s["peers"] == 2, "the lost connection to end")
        # The third dialer loses its connection; its next one carries a get-blocks frame at once.
        conns[other].close()
        again = self.accept(lsts[other])
        self.assertEqual(recv_frame(again), get_blocks(77))

    def test_a_peer_listed_twice_gets_two_dialers(self):
        lst = self.sock(listener())
        p = "127.0.0.1:%d" % lst.getsockname()[1]
        h = self.harness(self.dir, "--peer", p, "--peer", p)
        conns = [self.accept(lst), self.accept(lst)]
        h.broadcast(b"\x09both")
        for c in conns:
            self.assertTrue(all(f[0] == 3 for f in self.frames_until(c, b"\x09both")))

    def test_the_dialling_side_answers_no_get_blocks(self):
        make_log(self.dir, 5)
        lst = self.sock(listener())
        h = self.harness(self.dir, "--peer", "127.0.0.1:%d" % lst.getsockname()[1])
        c = self.accept(lst)
        c.sendall(prefixed(get_blocks(0)))
        c.sendall(prefixed(block_frame(555)))
        h.wait_block(555)
        h.broadcast(b"\x09done")
        self.assertTrue(all(f[0] == 3 for f in self.frames_until(c, b"\x09done")))


def tcp_rx_queues(port):
    """Receive-queue sizes of the established IPv4 sockets whose local port is port."""
    out = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            local, state, queues = parts[1], parts[3], parts[4]
            if int(local.split(":")[1], 16) == port and state == "01":
                out.append(int(queues.split(":")[1], 16))
    return out


class MemoryTest(MeshCase):
    @classmethod
    def setUpClass(cls):
        cls.big = tempfile.mkdtemp(prefix="mesh-big-")
        make_log(cls.big, 512, first_slot=1, slot_step=1, sig_bytes=256 * 1024)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.big, ignore_errors=True)

    def test_announced_frames_pin_little_memory(self):
        h = self.harness()
        before = h.status()["rss_kib"]
        for _ in range(100):
            self.connect(h.port).sendall(struct.pack("<I", MAX_FRAME) + b"\x01")
        # Every reader has taken its 5 bytes: it read the length and started on the body.
        wait_until(lambda: (lambda q: len(q) >= 100 and all(x == 0 for x in q))(tcp_rx_queues(h.port)),
                   "the readers to take their bytes")
        grown = h.status()["rss_kib"] - before
        self.assertLess(grown, 64 * 1024, "resident memory grew by %d KiB" % grown)

    def test_a_512_block_answer_is_streamed(self):
        h = self.harness(self.big)
        before = h.status()["hwm_kib"]
        c = self.connect(h.port)
        c.sendall(prefixed(get_blocks(0)))
        total = 0
        for _ in range(512):
            total += len(recv_frame(c))
        self.assertGreater(total, 128 * 1024 * 1024)
        grown = h.status()["hwm_kib"] - before
        self.assertLess(grown, 32 * 1024, "peak resident memory grew by %d KiB" % grown)

    def test_a_peer_leaving_mid_answer_is_no_signal(self):
        h = self.harness(self.big)
        for how in ["half-close, then close", "reset"]:
            with self.subTest(how):
                c = connect(h.port)
                c.sendall(prefixed(get_blocks(0)))
                recv_frame(c)
                if how == "reset":
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    c.shutdown(socket.SHUT_WR)  # the harness's next writes meet a closed peer
                c.close()
                h.wait_status(lambda s: s["peers"] == 0, "the broken connection to end")
                d = self.connect(h.port)
                d.sendall(prefixed(get_blocks(511)))
                self.assertEqual(struct.unpack_from("<Q", recv_frame(d), 101)[0], 512)
                d.close()
                self.assertIsNone(h.p.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
