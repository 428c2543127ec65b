"""Black-box tests of the JSON-RPC HTTP server (the real server in the harness over a scripted or an
engine backend): the failure table and its edge cases over raw sockets, real clients (curl,
http.client), the drain before closing, the connection cap, the Host allowlist and the engine backend
over HTTP."""
import http.client
import json
import os
import socket
import subprocess
import tempfile
import unittest

from rpc_support import (Harness, Response, call, connect, envelope_error, exchange, get, post, read_all,
                         wait_until)
from threads import Worker

BODY = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount"}'
ECHO = b'{"jsonrpc":"2.0","id":1,"result":{"kind":"GetBlockCount"}}'
REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 405: "Method Not Allowed", 408: "Request Timeout",
           411: "Length Required", 413: "Payload Too Large", 415: "Unsupported Media Type",
           431: "Request Header Fields Too Large", 503: "Service Unavailable"}
HOST_REFUSED = ("Host does not match this server's bound address (or its configured allowlist); set "
                "PELUN_RPC_HOST_ALLOWLIST if this Host is expected")
ORIGIN_REFUSED = ("requests carrying an Origin header are refused; this endpoint has no browser-request use case "
                  "to preserve")
TE_REFUSED = "chunked transfer-encoding is not supported; send Content-Length"


def request(port, method="POST", target="/", version="HTTP/1.1", host=None, ctype="application/json",
            length=None, extra=(), body=BODY, before=()):
    """Raw request bytes: the request line, `before` lines, Host, Content-Type, Content-Length, `extra`
    lines, the blank line and the body. None leaves a header out."""
    lines = [f"{method} {target} {version}".encode()]
    lines += [x.encode() if isinstance(x, str) else x for x in before]
    if host is not None:
        lines.append(b"Host: " + host.encode())
    if ctype is not None:
        lines.append(b"Content-Type: " + ctype.encode())
    if length is not None:
        lines.append(b"Content-Length: " + length.encode())
    lines += [x.encode() if isinstance(x, str) else x for x in extra]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def sized_head(port, size):
    """A valid head of exactly `size` bytes (before the blank line) for BODY, padded by one header."""
    base = request(port, host=f"127.0.0.1:{port}", length=str(len(BODY)), body=b"")[:-4]
    pad = size - len(base) - len(b"\r\nX-Pad: ")
    return base + b"\r\nX-Pad: " + b"a" * pad


class HttpTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.addr = cls.h.rpc
        cls.port = cls.addr[1]

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def req(self, **kw):
        kw.setdefault("host", f"127.0.0.1:{self.port}")
        if "length" not in kw:
            kw["length"] = str(len(kw.get("body", BODY)))
        return request(self.port, **kw)

    def check(self, name, data, status, message, shut=False):
        """message: the failure text, or None for a call answered with its echo."""
        with self.subTest(name):
            r = exchange(self.addr, data, shut=shut)
            self.assertEqual(r.status, status, r.raw[:300])
            self.assertEqual(r.reason, REASONS[status])
            self.assertEqual(r.header("Content-Type"), "application/json")
            self.assertEqual(r.header("Content-Length"), str(len(r.body)))
            self.assertEqual(r.header("Connection"), "close")
            self.assertEqual(len(r.headers), 3)
            if message is None:
                self.assertEqual(r.body, ECHO)
            elif isinstance(message, bytes):
                self.assertEqual(r.body, message)
            else:
                self.assertEqual(r.body, envelope_error("invalid request: " + message))

    def test_failure_table_and_edge_cases(self):
        p = self.port
        cl = str(len(BODY))
        rows = [
            # (name, bytes, status, text or None, close the sending side after the bytes)
            ("head ends with the stream", b"POST / HTTP/1.1\r\nHost: x", 400,
             "connection closed before the request head ended", True),
            ("nothing sent at all", b"", 400, "connection closed before the request head ended", True),
            ("16,384 head bytes without the blank line", b"POST / HTTP/1.1\r\nX: " + b"a" * (16384 - 20), 431,
             "request header too large", False),
            ("16,380 head bytes then the blank line", sized_head(p, 16380) + b"\r\n\r\n" + BODY, 200, None, False),
            ("16,381 head bytes then the blank line", sized_head(p, 16381) + b"\r\n\r\n" + BODY, 431,
             "request header too large", False),
            ("head not UTF-8", self.req(extra=[b"X-Bad: \xff"]), 400, "request head is not UTF-8", False),
            ("two spaces after the method", self.req(method="POST ", target="/"), 400, "malformed request line", False),
            ("trailing space", self.req(version="HTTP/1.1 "), 400, "malformed request line", False),
            ("HTTP/2", self.req(version="HTTP/2"), 400, "malformed request line", False),
            ("lower-case version", self.req(version="http/1.1"), 400, "malformed request line", False),
            ("two parts", b"POST /\r\nHost: 127.0.0.1\r\n\r\n", 400, "malformed request line", False),
            ("GET", self.req(method="GET"), 405, "this endpoint accepts POST only", False),
            ("post in lower case", self.req(method="post"), 405, "this endpoint accepts POST only", False),
            ("empty method", self.req(method=""), 405, "this endpoint accepts POST only", False),
            ("POST with a query target and HTTP/1.0", self.req(target="/any/path?x=1&y", version="HTTP/1.0"), 200,
             None, False),
            ("header without a colon", self.req(extra=["X-No-Colon"]), 400, "malformed header field", False),
            ("continuation line", self.req(extra=["X-A: 1", " folded"]), 400, "malformed header field", False),
            ("blank before the colon", self.req(extra=["X-A : 1"]), 400, "malformed header field", False),
            ("control byte in a value", self.req(extra=[b"X-A: a\x01b"]), 400, "malformed header field", False),
            ("DEL in a value", self.req(extra=[b"X-A: \x7f"]), 400, "malformed header field", False),
            ("duplicate Content-Length", self.req(extra=["content-length: " + cl]), 400, "duplicate Content-Length",
             False),
            ("Content-Length +5", self.req(length="+5"), 400, "invalid Content-Length", False),
            ("Content-Length 1 2", self.req(length="1 2"), 400, "invalid Content-Length", False),
            ("Content-Length empty", self.req(length=""), 400, "invalid Content-Length", False),
            ("Content-Length -1", self.req(length="-1"), 400, "invalid Content-Length", False),
            ("Content-Length 2^64", self.req(length="18446744073709551616"), 400, "invalid Content-Length", False),
            ("Content-Length 007", self.req(length="007", body=b'{"a":1}XYZ'), 200,
             envelope_error("invalid request: `method` must be a string"), False),
            ("Content-Length 1048577", self.req(length="1048577", body=b""), 413, "request body too large", False),
            ("Transfer-Encoding identity after a Content-Length", self.req(extra=["Transfer-Encoding: identity"]),
             411, TE_REFUSED, False),
            ("Transfer-Encoding then a malformed line", self.req(before=["Transfer-Encoding: chunked", "bad"]),
             411, TE_REFUSED, False),
            ("a malformed line then Transfer-Encoding", self.req(before=["bad", "Transfer-Encoding: chunked"]),
             400, "malformed header field", False),
            ("duplicate Content-Type", self.req(extra=["Content-Type: application/json"]), 400,
             "duplicate Content-Type", False),
            ("duplicate Host with equal values", self.req(extra=[f"Host: 127.0.0.1:{p}"]), 400, "duplicate Host",
             False),
            ("Host LOCALHOST:16310", self.req(host="LOCALHOST:16310"), 200, None, False),
            ("Host [::1]:16310", self.req(host="[::1]:16310"), 200, None, False),
            ("Host 127.0.0.1", self.req(host="127.0.0.1"), 200, None, False),
            ("Host localhost", self.req(host="localhost"), 200, None, False),
            ("Host 127.0.0.2", self.req(host="127.0.0.2"), 403, HOST_REFUSED, False),
            ("no Host", request(p, host=None, length=cl), 403, HOST_REFUSED, False),
            ("empty Origin", self.req(extra=["Origin:"]), 403, ORIGIN_REFUSED, False),
            ("bad Host and an Origin", self.req(host="127.0.0.2", extra=["Origin: http://x"]), 403, HOST_REFUSED,
             False),
            ("Content-Type with a charset", self.req(ctype="Application/JSON; charset=utf-8"), 200, None, False),
            ("Content-Type text/plain", self.req(ctype="text/plain"), 415, "Content-Type must be application/json",
             False),
            ("no Content-Type", self.req(ctype=None), 415, "Content-Type must be application/json", False),
            ("Content-Type application/json-seq", self.req(ctype="application/json-seq"), 415,
             "Content-Type must be application/json", False),
            ("no Content-Length", request(p, host=f"127.0.0.1:{p}"), 411, "Content-Length is required", False),
            ("short body and a close", self.req(length="100"), 400, "connection closed before the body was complete",
             True),
            ("Content-Length 0", self.req(length="0", body=b""), 200,
             envelope_error("parse error: unexpected end of input", code=-32700), False),
        ]
        for name, data, status, message, shut in rows:
            self.check(name, data, status, message, shut)

    def test_largest_body(self):
        body = BODY + b" " * (1048576 - len(BODY))
        self.check("Content-Length 1048576", self.req(body=body), 200, None)

    def test_json_rpc_over_http(self):
        a = self.addr
        self.assertEqual(post(a, b'{"jsonrpc":"2.0","id":"7","method":"getblockcount"}').body,
                         b'{"jsonrpc":"2.0","id":"7","result":{"kind":"GetBlockCount"}}')
        self.assertEqual(post(a, b'{"id":1.50,"method":"getblockcount"}').body,
                         b'{"jsonrpc":"2.0","id":1.50,"result":{"kind":"GetBlockCount"}}')
        r = post(a, b'[{"jsonrpc":"2.0","id":1,"method":"getblockcount"}]')
        self.assertEqual((r.status, r.body), (200, envelope_error(
            "invalid request: batch requests are not supported; send one call per request")))
        self.assertEqual(post(a, b"42").body, envelope_error("invalid request: a request must be a JSON object"))
        self.assertEqual(post(a, b"\xff").body, envelope_error("parse error: body is not UTF-8", code=-32700))
        self.h.cmd("requests")
        self.assertEqual(post(a, b'{"id":2,"method":"gettransaction","params":"junk"}').json()["error"]["code"],
                         -32005)
        self.assertEqual(self.h.cmd("requests"), "[]")
        self.assertEqual(self.h.cmd('answer {"error":{"code":-32001,"message":"no such validator","data":[1]}}'),
                         "ok")
        try:
            self.assertEqual(post(a, b'{"id":3,"method":"getvalidator","params":[4]}').body,
                             b'{"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"no such validator",'
                             b'"data":[1]}}')
        finally:
            self.h.cmd("answer echo")
        self.assertEqual(json.loads(self.h.cmd("requests")), [{"kind": "GetValidator", "index": 4}])


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def curl(self, *args):
        p = subprocess.run(["curl", "-s", "-i", "--max-time", "60", *args], stdout=subprocess.PIPE, timeout=90)
        self.assertEqual(p.returncode, 0)
        return Response(p.stdout)

    def test_curl_and_http_client(self):
        url = f"http://{self.h.rpc_text}/"
        r = self.curl("-H", "Content-Type: application/json", "-d",
                      '{"jsonrpc":"2.0","id":1,"method":"getblockcount"}', url)
        self.assertEqual((r.status, r.body), (200, ECHO))
        self.assertEqual(r.header("Content-Length"), str(len(ECHO)))
        self.assertEqual(r.header("Connection"), "close")

        conn = http.client.HTTPConnection(*self.h.rpc, timeout=60)
        conn.request("POST", "/", body='{"jsonrpc":"2.0","id":1,"method":"getblockcount"}',
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.getheader("Content-Length"), resp.getheader("Connection")),
                         (200, str(len(ECHO)), "close"))
        self.assertEqual(resp.read(), ECHO)
        conn.close()

        r = self.curl("-d", '{"jsonrpc":"2.0","id":1,"method":"getblockcount"}', url)
        self.assertEqual((r.status, r.body),
                         (415, envelope_error("invalid request: Content-Type must be application/json")))

        with tempfile.NamedTemporaryFile() as f:
            f.write(BODY + b" " * (1048576 - 600 - len(BODY)))
            f.flush()
            r = self.curl("-H", "Content-Type: application/json", "--data-binary", "@" + f.name, url)
            self.assertEqual((r.status, r.body), (200, ECHO))

    def test_curl_metrics(self):
        base = f"http://{self.h.metrics_text}"
        r = self.curl(base + "/metrics")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertTrue(r.body.startswith(b"# HELP pelun_pos_process_starts_total "))
        r = self.curl(base + "/health")
        self.assertEqual((r.status, r.header("Content-Type")), (503, "application/json"))
        self.assertTrue(r.body.startswith(b'{"status":"starting",'))
        p = subprocess.run(["curl", "-s", "-I", "--max-time", "60", base + "/metrics"], stdout=subprocess.PIPE,
                           timeout=90)
        self.assertTrue(p.stdout.startswith(b"HTTP/1.1 405 Method Not Allowed\r\n"), p.stdout)


class DrainAndClose(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def keep_writing(self, head, total):
        """Sends the head and the body in one stream while a reader takes the response; the server
        answers after the head, so body bytes are still arriving when it finishes."""
        s = connect(self.h.rpc)
        got = {}

        def reader():
            got["raw"], got["err"] = read_all(s)

        t = Worker(reader, name="response reader")
        data = memoryview(head + b"x" * total)
        sent = 0
        try:
            while sent < len(data):
                sent += s.send(data[sent:sent + 65536])
        except OSError:
            pass  # the server stops reading once it has drained its share
        t.join(60)
        s.close()
        return got

    def test_too_large_body_keeps_its_response(self):
        port = self.h.rpc[1]
        head = request(port, host=f"127.0.0.1:{port}", length="2000000", body=b"")
        got = self.keep_writing(head, 2_000_000)
        r = Response(got["raw"])
        self.assertEqual((r.status, r.body), (413, envelope_error("invalid request: request body too large")))
        self.assertIsNone(got["err"])

    def test_wrong_method_keeps_its_response(self):
        port = self.h.rpc[1]
        head = request(port, method="GET", host=f"127.0.0.1:{port}", length="2000000", body=b"")
        got = self.keep_writing(head, 2_000_000)
        r = Response(got["raw"])
        self.assertEqual((r.status, r.body),
                         (405, envelope_error("invalid request: this endpoint accepts POST only")))
        self.assertIsNone(got["err"])

    def test_clients_that_leave_at_once(self):
        port = self.h.rpc[1]
        rpc_req = request(port, host=f"127.0.0.1:{port}", length=str(len(BODY)))
        for i in range(30):
            for addr, data in ((self.h.rpc, rpc_req), (self.h.metrics, b"GET /metrics HTTP/1.1\r\n\r\n")):
                s = connect(addr)
                s.sendall(data)
                if i % 2:  # leave with a reset
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
        # A place held by a client that left is given back once its connection thread has finished
        # (after the drain), so a call may first meet the cap: both servers must serve again.
        def rpc_served():
            r = post(self.h.rpc, BODY)
            return r.status == 200 and r

        def metrics_served():
            r = get(self.h.metrics, "/metrics")
            return r.status == 200 and r
        self.assertEqual(wait_until(rpc_served, 60, "the RPC server to serve").body, ECHO)
        wait_until(metrics_served, 60, "the metrics server to serve")
        self.assertEqual(self.h.proc.poll(), None)


class ConnectionCap(unittest.TestCase):
    def test_65th_connection(self):
        with Harness() as h:
            held = [connect(h.rpc) for _ in range(64)]
            try:
                s = connect(h.rpc)
                raw, err = read_all(s)
                s.close()
                r = Response(raw)
                self.assertEqual((r.status, r.reason), (503, "Service Unavailable"))
                self.assertEqual(r.body, b'{"error":"too many connections"}')
                self.assertEqual(len(r.body), 32)
                self.assertEqual(r.header("Content-Length"), "32")
                held.pop().close()

                def served():
                    r = post(h.rpc, BODY)
                    return r.status == 200 and r
                self.assertEqual(wait_until(served, 25, "a free place").body, ECHO)
            finally:
                for s in held:
                    s.close()


class Allowlist(unittest.TestCase):
    def test_environment_entries(self):
        with Harness(env={"PELUN_RPC_HOST_ALLOWLIST": " , Node-A, ,,10.0.0.5"}) as h:
            port = h.rpc[1]
            for host, status in (("node-a:16310", 200), ("NODE-A", 200), ("10.0.0.5", 200), ("node-b", 403),
                                 ("localhost", 200), ("", 403)):
                with self.subTest(host):
                    r = exchange(h.rpc, request(port, host=host, length=str(len(BODY))))
                    self.assertEqual(r.status, status)

    def test_ipv6_loopback(self):
        with Harness("--rpc-bind", "::1", "--metrics-bind", "::1") as h:
            self.assertRegex(h.rpc_text, r"^\[::1\]:\d+$")
            self.assertRegex(h.metrics_text, r"^\[::1\]:\d+$")
            r = exchange(h.rpc, request(h.rpc[1], host=f"[::1]:{h.rpc[1]}", length=str(len(BODY))))
            self.assertEqual((r.status, r.body), (200, ECHO))
            self.assertEqual(get(h.metrics, "/metrics").status, 200)


class EngineBackend(unittest.TestCase):
    A = "a1" * 32
    B = "b2" * 32

    def test_state_queries_and_forwarded_calls(self):
        with Harness("--backend", "engine", "--utxos", "100") as h:
            a = h.rpc
            # 100 outputs of 1,000 + i sat; three of 2^63.
            self.assertEqual(post(a, '{"id":1,"method":"getbalance","params":["%s"]}' % self.A).body,
                             b'{"jsonrpc":"2.0","id":1,"result":{"script_hash":"%s","balance_sat":"104950",'
                             b'"utxo_count":100}}' % self.A.encode())
            res = call(a, "getbalance", {"script_hash": self.B})["result"]
            self.assertEqual(res["balance_sat"], str(3 * 2 ** 63))
            page = call(a, "listunspent", [self.A, 2])["result"]
            self.assertEqual((page["total"], page["returned"], page["truncated"]), (100, 2, True))
            self.assertEqual(page["utxos"][0], {"txid": "0000" + "10" * 30, "vout": 0, "value_sat": "1000",
                                                "script_hash": self.A})
            self.assertEqual(call(a, "getblockcount")["result"], 7)

            h.cmd("engine error on")
            self.assertEqual(post(a, b'{"jsonrpc":"2.0","id":5,"method":"getvalidator","params":[1]}').body,
                             b'{"jsonrpc":"2.0","id":5,"error":{"code":-32009,"message":"this node\'s proposer '
                             b'already had the transition refuse this transaction, so it is barred until slot 99",'
                             b'"data":{"retryable":true,"until_slot":99}}}')
            h.cmd("engine error off")

            # With the engine busy, state queries on two script hashes are answered while a forwarded
            # call still waits.
            h.cmd("engine busy 6000")
            waiting = {}
            t = Worker(lambda: waiting.update(r=call(a, "getblockcount")), name="forwarded call")
            answers = {}

            def utxos(name, script_hash):
                answers[name] = call(a, "getutxos", [script_hash, 1000])["result"]
            pair = [Worker(utxos, n, s, name="getutxos " + n) for n, s in (("a", self.A), ("b", self.B))]
            for x in pair:
                x.join(30)
            self.assertTrue(t.alive(), "the forwarded call should still be waiting for the engine")
            self.assertEqual((answers["a"]["returned"], answers["b"]["returned"]), (100, 3))
            t.join(30)
            self.assertEqual(waiting["r"]["result"], 7)

            h.cmd("engine stop")
            self.assertEqual(post(a, b'{"id":9,"method":"getblockcount"}').body,
                             envelope_error("node is shutting down", id_="9", code=-32004))
            self.assertEqual(call(a, "getbalance", [self.A])["result"]["utxo_count"], 100)


if __name__ == "__main__":
    unittest.main(verbosity=2)
