"""Black-box test of the metrics endpoint that waits out its 10-second limit: an idle client and one
sending a byte every 5 seconds are closed without an answer 10 seconds after the accept, and their
places in the connection count are given back."""
import socket
import time
import unittest

from rpc_support import Harness, Response, connect, read_all
from threads import Worker


class IdleClients(unittest.TestCase):
    def test_closed_ten_seconds_after_accept(self):
        with Harness() as h:
            results = {}

            def idle():
                t0 = time.monotonic()
                s = connect(h.metrics, timeout=60)
                raw, err = read_all(s)
                s.close()
                results["idle"] = (raw, time.monotonic() - t0)

            def trickle():
                s = connect(h.metrics, timeout=60)
                t0 = time.monotonic()
                raw = b""
                for b in b"GET /metrics HTTP/1.1\r\n":
                    try:
                        s.send(bytes([b]))
                    except OSError:
                        break
                    s.settimeout(5.0)
                    try:
                        chunk = s.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                    raw += chunk
                    if not chunk:
                        break
                s.close()
                results["trickle"] = (raw, time.monotonic() - t0)

            threads = [Worker(f, name=f.__name__) for f in (idle, trickle)]
            for t in threads:
                t.join(60)
            for name in ("idle", "trickle"):
                raw, elapsed = results[name]
                self.assertEqual(raw, b"", name)
                self.assertGreaterEqual(elapsed, 9.5, name)
                self.assertLess(elapsed, 16.0, name)

            # Both places are free again: sixteen new clients are admitted and the seventeenth is not.
            held = []

            def admitted():
                # Retry until the server has counted both closes (each refused client is answered at once).
                for s in held:
                    s.close()
                held.clear()
                held.extend(connect(h.metrics) for _ in range(16))
                s = connect(h.metrics)
                raw, err = read_all(s)
                s.close()
                if Response(raw).body != b"too many connections":
                    return False
                for s in held:
                    s.setblocking(False)
                    try:
                        if s.recv(1):
                            return False  # this one was refused
                    except BlockingIOError:
                        pass
                    s.setblocking(True)
                return True

            deadline = time.monotonic() + 8
            ok = False
            while not ok and time.monotonic() < deadline:
                ok = admitted()
            for s in held:
                s.close()
            self.assertTrue(ok)


if __name__ == "__main__":
    unittest.main(verbosity=2)
