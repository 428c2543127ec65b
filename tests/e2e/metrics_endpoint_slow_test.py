"""Black-box test of the metrics endpoint that waits out its 10-second limit: an idle client and one
sending a byte every 5 seconds are closed without an answer 10 seconds after the accept, and their
places in the connection count are given back.

Load only delays: each close is checked to come no earlier than 10 seconds, and to come from the
server (our clients would wait ten minutes, and the trickling one still had bytes to send), never
against an upper bound on the wall clock."""
import socket
import time
import unittest

from rpc_support import WAIT, Harness, Response, connect, read_all, unanswered, wait_until
from threads import Worker

CLIENT = 600  # our clients' own time-out, far beyond the server's


class IdleClients(unittest.TestCase):
    def test_closed_ten_seconds_after_accept(self):
        with Harness() as h:
            results = {}

            def idle():
                t0 = time.monotonic()
                s = connect(h.metrics, timeout=CLIENT)
                raw, err = read_all(s)
                s.close()
                results["idle"] = (raw, err, time.monotonic() - t0)

            def trickle():
                # A byte every five seconds, never the end of the request line: the limit counts from
                # the accept, so the close comes while bytes are still to be sent.
                t0 = time.monotonic()
                s = connect(h.metrics, timeout=CLIENT)
                data = b"GET /metrics HTTP/1.1\r\n"
                raw, sent, closed = b"", 0, False
                for b in data:
                    try:
                        s.send(bytes([b]))
                    except OSError:
                        closed = True
                        break
                    sent += 1
                    s.settimeout(5.0)
                    try:
                        chunk = s.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError:
                        closed = True
                        break
                    raw += chunk
                    if not chunk:
                        closed = True
                        break
                s.close()
                results["trickle"] = (raw, closed, time.monotonic() - t0, sent, len(data))

            threads = [Worker(f, name=f.__name__) for f in (idle, trickle)]
            for t in threads:
                t.join(CLIENT)
            raw, err, elapsed = results["idle"]
            self.assertEqual((raw, err), (b"", None))  # the end of the stream, without a word
            self.assertGreaterEqual(elapsed, 9.5)
            raw, closed, elapsed, sent, total = results["trickle"]
            self.assertEqual((raw, closed), (b"", True))
            self.assertLess(sent, total)
            self.assertGreaterEqual(elapsed, 9.5)

            # Both places are free again: sixteen new clients are admitted and the seventeenth is not.
            held = []

            def admitted():
                # Retried until the server has counted both closes (each refused client is answered at once).
                for s in held:
                    s.close()
                held.clear()
                held.extend(connect(h.metrics) for _ in range(16))
                s = connect(h.metrics)
                raw, err = read_all(s)
                s.close()
                if Response(raw).body != b"too many connections":
                    return False
                # The server refuses on its accept thread, in order: a refusal of one of the sixteen
                # was written before the seventeenth's.
                return all(unanswered(s) for s in held)

            try:
                wait_until(admitted, WAIT, "sixteen places free again")
            finally:
                for s in held:
                    s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
