"""Black-box tests of the RPC server that wait out its time-outs: the 30-second request deadline
(for a silent client, a trickling client and a stalled body) and the backend's 10-second wait for a
busy engine. The cases run side by side against one harness."""
import json
import socket
import time
import unittest

from rpc_support import Harness, Response, call, connect, envelope_error, post, read_all
from threads import Worker

BODY = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'


class Deadlines(unittest.TestCase):
    def test_deadlines_and_engine_wait(self):
        with Harness("--backend", "engine") as h:
            port = h.rpc[1]
            results = {}

            def silent():
                t0 = time.monotonic()
                s = connect(h.rpc, timeout=90)
                raw, err = read_all(s)
                s.close()
                results["silent"] = (Response(raw), time.monotonic() - t0)

            def trickle():
                s = connect(h.rpc, timeout=90)
                t0 = time.monotonic()
                data = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
                s.settimeout(1.0)
                raw = b""
                for b in data:
                    try:
                        s.send(bytes([b]))
                    except OSError:
                        break
                    try:
                        chunk = s.recv(65536)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    raw += chunk
                s.settimeout(90)
                rest, err = read_all(s)
                s.close()
                results["trickle"] = (Response(raw + rest), time.monotonic() - t0)

            def stalled_body():
                s = connect(h.rpc, timeout=90)
                s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 100\r\n\r\n{\"id\":")
                raw, err = read_all(s)
                s.close()
                results["body"] = Response(raw)

            def engine():
                h.cmd("engine busy 11000")
                t0 = time.monotonic()
                waiting = {}
                t = Worker(lambda: waiting.update(r=post(h.rpc, b'{"jsonrpc":"2.0","id":4,"method":"getblockcount"}'),
                                                  at=time.monotonic() - t0), name="forwarded call")
                balance = call(h.rpc, "getbalance", ["a1" * 32])["result"]
                results["balance_while_busy"] = (balance["utxo_count"], t.alive())
                t.join(60)
                results["engine"] = (waiting["r"], waiting["at"])

            threads = [Worker(f, name=f.__name__) for f in (silent, trickle, stalled_body, engine)]
            for t in threads:
                t.join(120)

            r, elapsed = results["silent"]
            self.assertEqual((r.status, r.body), (408, envelope_error("invalid request: timed out reading the request head")))
            self.assertGreaterEqual(elapsed, 29.0)

            r, elapsed = results["trickle"]
            self.assertEqual((r.status, r.body), (408, envelope_error("invalid request: timed out reading the request head")))
            # At 30 seconds from the accept, not 30 seconds after the last byte.
            self.assertGreaterEqual(elapsed, 29.0)
            self.assertLess(elapsed, 40.0)

            r = results["body"]
            self.assertEqual((r.status, r.body), (408, envelope_error("invalid request: timed out reading the request body")))

            self.assertEqual(results["balance_while_busy"], (100, True))
            r, at = results["engine"]
            self.assertEqual((r.status, r.body), (200, envelope_error(
                "consensus thread did not answer within 10s", id_="4", code=-32004)))
            self.assertGreaterEqual(at, 9.5)
            # The engine answers again once it is free.
            self.assertEqual(call(h.rpc, "getblockcount")["result"], 7)


if __name__ == "__main__":
    unittest.main(verbosity=2)
