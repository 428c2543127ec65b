"""Black-box tests of the RPC server that wait out its time-outs: the 30-second request deadline
(for a silent client, a trickling client and a stalled body) and the backend's 10-second wait for an
engine that does not answer. The cases run side by side against one harness.

Load only delays: each time-out is checked to come no earlier than its time, and to come from the
server (our clients would wait ten minutes), never against an upper bound on the wall clock."""
import socket
import time
import unittest

from rpc_support import WAIT, Harness, Response, call, connect, envelope_error, post, read_all, wait_until
from threads import Worker

CLIENT = 600  # our clients' own time-out, far beyond any of the server's
HEAD_TIMEOUT = envelope_error("invalid request: timed out reading the request head")


class Deadlines(unittest.TestCase):
    def test_deadlines_and_engine_wait(self):
        with Harness("--backend", "engine") as h:
            results = {}

            def silent():
                t0 = time.monotonic()
                s = connect(h.rpc, timeout=CLIENT)
                raw, err = read_all(s)
                s.close()
                results["silent"] = (Response(raw), err, time.monotonic() - t0)

            def trickle():
                # One byte a second, never the end of the head: the deadline counts from the accept,
                # so the answer comes while bytes are still arriving.
                t0 = time.monotonic()
                s = connect(h.rpc, timeout=CLIENT)
                data = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
                s.settimeout(1.0)
                sent, raw = 0, b""
                for b in data:
                    try:
                        s.send(bytes([b]))
                    except OSError:
                        break
                    sent += 1
                    try:
                        raw = s.recv(65536)
                    except socket.timeout:
                        continue
                    break  # the answer (or the end)
                s.settimeout(CLIENT)
                rest, err = read_all(s)
                s.close()
                results["trickle"] = (Response(raw + rest), time.monotonic() - t0, sent, len(data))

            def stalled_body():
                s = connect(h.rpc, timeout=CLIENT)
                s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 100\r\n\r\n{\"id\":")
                raw, err = read_all(s)
                s.close()
                results["body"] = (Response(raw), err)

            def engine():
                # The engine takes the forwarded call and never answers it while held.
                h.cmd("engine hold")
                t0 = time.monotonic()
                waiting = {}
                t = Worker(lambda: waiting.update(r=post(h.rpc, b'{"jsonrpc":"2.0","id":4,"method":"getblockcount"}'),
                                                  at=time.monotonic() - t0), name="forwarded call")
                wait_until(lambda: h.cmd("engine parked") == "1", WAIT, "the forwarded call to reach the engine")
                balance = call(h.rpc, "getbalance", ["a1" * 32])["result"]
                results["balance_while_held"] = (balance["utxo_count"], h.cmd("engine parked"))
                t.join(WAIT)
                results["engine"] = (waiting["r"], waiting["at"])
                h.cmd("engine release")

            threads = [Worker(f, name=f.__name__) for f in (silent, trickle, stalled_body, engine)]
            for t in threads:
                t.join(CLIENT)

            r, err, elapsed = results["silent"]
            self.assertEqual((r.status, r.body, err), (408, HEAD_TIMEOUT, None))
            self.assertGreaterEqual(elapsed, 29.0)

            r, elapsed, sent, total = results["trickle"]
            self.assertEqual((r.status, r.body), (408, HEAD_TIMEOUT))
            self.assertGreaterEqual(elapsed, 29.0)
            # At 30 seconds from the accept, not 30 seconds after the last byte: bytes were still coming.
            self.assertLess(sent, total)

            r, err = results["body"]
            self.assertEqual((r.status, r.body, err),
                             (408, envelope_error("invalid request: timed out reading the request body"), None))

            # getbalance is answered from the published state while the engine holds the forwarded call.
            self.assertEqual(results["balance_while_held"], (100, "1"))
            r, at = results["engine"]
            self.assertEqual((r.status, r.body), (200, envelope_error(
                "consensus thread did not answer within 10s", id_="4", code=-32004)))
            self.assertGreaterEqual(at, 9.5)
            # The engine answers again once it is free.
            self.assertEqual(call(h.rpc, "getblockcount")["result"], 7)


if __name__ == "__main__":
    unittest.main(verbosity=2)
