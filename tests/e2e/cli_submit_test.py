"""Black-box tests of submit-tx: the signing root against the spend preimage laid out here with
hashlib, the usage texts, and the one length-prefixed transaction frame it sends, captured by a
listener on 127.0.0.1 and compared with the transfer's bytes laid out here."""
import os
import socket
import threading
import time
import unittest

from cli_support import lp, run, spend_root, u128, u32, u64
from threads import SocketServer

NOTE = ("submit-tx: no --signature given; the line above is the signing root.\n"
        "Sign it with the key whose SHA3-256 the spent outputs commit to, then\n"
        "re-run with the SAME flags plus --signature <hex>. Changing any flag\n"
        "(including --tx-bytes and --tip) changes the root and voids the\n"
        "signature. Nothing was sent.\n")
SUFFIX = " — it lands in a block or it does not; this transport does not acknowledge\n"

KEY = bytes([0x7E, 0x3A, 0x01, 0x00]) + os.urandom(3745)  # the tool does not look inside the key
T1, T2 = bytes(range(32)), bytes([0xEE]) * 32
L1, L2 = bytes([0x11]) * 32, bytes([0x22]) * 32


def transfer_bytes(spends, pays, declared, tip, key, sig):
    b = b"\x01" + u32(len(spends))
    for txid, vout in spends:
        b += txid + u32(vout) + lp(key) + lp(sig)
    b += u32(len(pays))
    for lock, value in pays:
        b += u64(value) + lock
    return b + u64(declared) + u128(tip)


def options(spends, pays, key=KEY):
    args = ["--pubkey", key.hex()]
    for txid, vout in spends:
        args += ["--spend", "%s:%d" % (txid.hex(), vout)]
    for lock, value in pays:
        args += ["--pay", "%s:%d" % (lock.hex(), value)]
    return args


class Unreachable:
    """A bound TCP port on 127.0.0.1 that does not listen: every connect to it is refused."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


class Listener:
    """Accepts connections on 127.0.0.1 (a port the system chose) and keeps what each one sent until it
    closed, in the order they ended."""

    def __init__(self):
        self.received = []
        self.cond = threading.Condition()
        self.server = SocketServer(self._take, backlog=16, name="submit listener")
        self.address = self.server.endpoint

    def _take(self, conn):
        data = b""
        conn.settimeout(120)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        with self.cond:
            self.received.append(data)
            self.cond.notify_all()

    def wait_for(self, n):
        """The first n payloads, once n connections have ended; fails at once when the server failed."""
        end = time.monotonic() + 120
        with self.cond:
            while len(self.received) < n:
                self.server.check()
                left = end - time.monotonic()
                assert left > 0, "%d of %d connections after 120 s: %r" % (len(self.received), n, self.received)
                self.cond.wait(min(1.0, left))
            return list(self.received)

    def close(self):
        self.server.close()


class SigningRoot(unittest.TestCase):
    def test_root_without_signature(self):
        spends, pays = [(T1, 0)], [(L1, 5000), (L2, 7)]
        with Unreachable() as to:
            status, out, err = run("submit-tx", "--to", to, *options(spends, pays))
            self.assertEqual((status, out, err), (0, spend_root(spends, pays, 9426, 1000).hex() + "\n", NOTE))
            # Two inputs: the default declared bytes double per input; "--signature" standing last is absent.
            spends2 = [(T1, 0), (T2, 4294967295)]
            self.assertEqual(run("submit-tx", "--to", to, *options(spends2, pays), "--signature"),
                             (0, spend_root(spends2, pays, 17828, 1000).hex() + "\n", NOTE))
            # No --pay at all.
            self.assertEqual(run("submit-tx", *options(spends, []), "--to", to)[1],
                             spend_root(spends, [], 9426, 1000).hex() + "\n")

            base = run("submit-tx", "--to", to, *options(spends, pays))[1]
            self.assertEqual(run("submit-tx", "--to", to, *options(spends, pays))[1], base)
            # Every field the root covers moves it; the ones it does not cover leave it.
            rows = [
                (options(spends, pays) + ["--tip", "7"], spend_root(spends, pays, 9426, 7)),
                (options(spends, pays) + ["--tip", "+340282366920938463463374607431768211455"],
                 spend_root(spends, pays, 9426, 2**128 - 1)),
                (options(spends, pays) + ["--tx-bytes", "20000"], spend_root(spends, pays, 20000, 1000)),
                (options(spends, pays[::-1]), spend_root(spends, pays[::-1], 9426, 1000)),
                (options(spends2, pays), spend_root(spends2, pays, 17828, 1000)),
                (options(spends2[::-1], pays), spend_root(spends2[::-1], pays, 17828, 1000)),
                # The key enters only through the default declared bytes.
                (options(spends, pays, key=b"\x01" * 3749), spend_root(spends, pays, 9426, 1000)),
                (options(spends, pays, key=b"\x01" * 10), spend_root(spends, pays, 10 + 4653 + 1024, 1000)),
                (options(spends, pays, key=b""), spend_root(spends, pays, 4653 + 1024, 1000)),
                # Values that do not parse keep the defaults without a word.
                (options(spends, pays) + ["--tx-bytes", "abc", "--tip", "x"], spend_root(spends, pays, 9426, 1000)),
                (options(spends, pays) + ["--tx-bytes", "-1", "--tip", "-1"], spend_root(spends, pays, 9426, 1000)),
                (options(spends, pays) + ["--tx-bytes", "18446744073709551616",
                                          "--tip", "340282366920938463463374607431768211456"],
                 spend_root(spends, pays, 9426, 1000)),
                (options(spends, pays) + ["--tx-bytes", "", "--tip", ""], spend_root(spends, pays, 9426, 1000)),
                (options(spends, pays) + ["--tx-bytes"], spend_root(spends, pays, 9426, 1000)),
                # The first occurrence of a single option wins; "0x" and upper-case hex are read.
                (options(spends, pays) + ["--tip", "3", "--tip", "4"], spend_root(spends, pays, 9426, 3)),
                (["--pubkey", "0x" + KEY.hex().upper(), "--spend", "0x%s:+0" % T1.hex(), "--pay",
                  "%s:+5000" % L1.hex().upper(), "--pay", "%s:7" % L2.hex()], spend_root(spends, pays, 9426, 1000)),
            ]
            for args, root in rows:
                with self.subTest(args=[a[:20] for a in args]):
                    status, out, err = run("submit-tx", "--to", to, *args)
                    self.assertEqual((status, out, err), (0, root.hex() + "\n", NOTE))
                    if root.hex() + "\n" != base:
                        self.assertNotEqual(out, base)

    def test_usage_texts(self):
        t, lock = T1.hex(), L1.hex()
        good = ["--pubkey", KEY.hex(), "--spend", t + ":0"]
        rows = [
            ([], "--to <host:port> is required"),
            (good + ["--to"], "--to <host:port> is required"),
            (["--to", "x:1"], "--pubkey <hex> is required"),
            (["--to", "x:1", "--pubkey"], "--pubkey <hex> is required"),
            (["--to", "x:1", "--pubkey", "abc"], "--pubkey: odd-length hex (3 digits)"),
            (["--to", "x:1", "--pubkey", "zz"], "--pubkey: bad hex digit 'z'"),
            (good + ["--to", "x:1", "--spend"], "--spend needs <txid-hex>:<vout>"),
            (good + ["--to", "x:1", "--spend", "abc"], "--spend abc: expected <txid-hex>:<vout>"),
            (good + ["--to", "x:1", "--spend", "zz:1"], "--spend: bad hex digit 'z'"),
            (good + ["--to", "x:1", "--spend", "aa:1"], "--spend: txid is 1 bytes, expected 32"),
            (good + ["--to", "x:1", "--spend", ":1"], "--spend: txid is 0 bytes, expected 32"),
            (good + ["--to", "x:1", "--spend", t + ":x"], "--spend: bad vout x"),
            (good + ["--to", "x:1", "--spend", t + ":4294967296"], "--spend: bad vout 4294967296"),
            (good + ["--to", "x:1", "--spend", t + ":"], "--spend: bad vout "),
            # Split at the last colon: the txid part keeps the first colon and is no hex.
            (good + ["--to", "x:1", "--spend", t + ":1:2"], "--spend: bad hex digit ':'"),
            (["--to", "x:1", "--pubkey", "00"], "at least one --spend <txid-hex>:<vout> is required"),
            (good + ["--to", "x:1", "--pay"], "--pay needs <script-hash-hex>:<sat>"),
            (good + ["--to", "x:1", "--pay", "abc"], "--pay abc: expected <script-hash-hex>:<sat>"),
            (good + ["--to", "x:1", "--pay", "zz:1"], "--pay: bad hex digit 'z'"),
            (good + ["--to", "x:1", "--pay", "aa:1"], "--pay: script hash is 1 bytes, expected 32"),
            (good + ["--to", "x:1", "--pay", lock + ":x"], "--pay: bad value x"),
            (good + ["--to", "x:1", "--pay", lock + ":18446744073709551616"], "--pay: bad value 18446744073709551616"),
            (good + ["--to", "x:1", "--pay", lock + ":-1"], "--pay: bad value -1"),
            (good + ["--to", "x:1", "--signature", "0"], "--signature: odd-length hex (1 digits)"),
            (good + ["--to", "x:1", "--signature", "zz"], "--signature: bad hex digit 'z'"),
        ]
        for args, text in rows:
            with self.subTest(args=[a[:20] for a in args]):
                self.assertEqual(run("submit-tx", *args), (2, "", "submit-tx: " + text + "\n"))

    def test_unreachable_to(self):
        with Unreachable() as to:
            for target in [to, "127.0.0.1"]:
                with self.subTest(target=target):
                    status, out, err = run("submit-tx", "--to", target, *options([(T1, 0)], [(L1, 5)]),
                                           "--signature", "aabb")
                    self.assertEqual((status, out), (1, ""))
                    self.assertTrue(err.startswith("submit-tx: ") and err.endswith("\n") and err.count("\n") == 1, err)


class Send(unittest.TestCase):
    def setUp(self):
        self.listener = Listener()
        self.addCleanup(self.listener.close)

    def test_one_frame_per_run(self):
        to = self.listener.address
        spends, pays = [(T2, 7), (T1, 1)], [(L2, 1), (L1, 99)]
        sig = os.urandom(3400)
        cases = [
            (options(spends, pays) + ["--signature", sig.hex()], spends, pays, 17828, 1000, sig),
            (options(spends, []) + ["--signature", "0x" + sig.hex(), "--tip", "5"], spends, [], 17828, 5, sig),
            # An empty signature puts empty signatures on every input.
            (options(spends[:1], pays) + ["--signature", "", "--tx-bytes", "+9000"], spends[:1], pays, 9000, 1000,
             b""),
        ]
        for n, (args, s, p, declared, tip, signature) in enumerate(cases, start=1):
            with self.subTest(n=n):
                status, out, err = run("submit-tx", "--to", to, *args)
                canonical = transfer_bytes(s, p, declared, tip, KEY, signature)
                self.assertEqual((status, out, err), (0, "submitted %d bytes to %s%s" % (len(canonical), to, SUFFIX), ""))
                frame = self.listener.wait_for(n)[n - 1]
                self.assertEqual(frame, u32(1 + len(canonical)) + b"\x04" + canonical)

    def test_declared_bytes_below_the_encoding(self):
        to = self.listener.address
        spends, pays = [(T1, 3)], [(L1, 5000)]
        sig = os.urandom(3300)
        length = len(transfer_bytes(spends, pays, 0, 1000, KEY, sig))
        args = options(spends, pays) + ["--signature", sig.hex()]
        self.assertEqual(run("submit-tx", "--to", to, *args, "--tx-bytes", str(length - 1)),
                         (2, "", "submit-tx: --tx-bytes %d is below this transaction's %d-byte encoding; a node would "
                                 "refuse it. Re-run the unsigned step with --tx-bytes %d (or more) and sign that root "
                                 "instead.\n" % (length - 1, length, length)))
        # The default for one input and this key, 9,426, is below the encoding of a longer signature.
        long_sig = os.urandom(6000)
        long_len = len(transfer_bytes(spends, pays, 0, 1000, KEY, long_sig))
        self.assertEqual(run("submit-tx", "--to", to, *options(spends, pays), "--signature", long_sig.hex()),
                         (2, "", "submit-tx: --tx-bytes 9426 is below this transaction's %d-byte encoding; a node "
                                 "would refuse it. Re-run the unsigned step with --tx-bytes %d (or more) and sign that "
                                 "root instead.\n" % (long_len, long_len)))
        # Equal is accepted, and its frame is the first the listener ever received: the refused runs
        # sent nothing.
        status, out, _ = run("submit-tx", "--to", to, *args, "--tx-bytes", str(length))
        self.assertEqual(status, 0)
        self.assertEqual(out, "submitted %d bytes to %s%s" % (length, to, SUFFIX))
        received = self.listener.wait_for(1)
        self.assertEqual(received[0], u32(1 + length) + b"\x04" + transfer_bytes(spends, pays, length, 1000, KEY, sig))


if __name__ == "__main__":
    unittest.main()
