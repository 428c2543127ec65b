"""What the black-box tests of the RPC server and the metrics endpoint share: the harness process
(the real servers over a scripted or engine backend and the process's metrics table), raw HTTP over
sockets on 127.0.0.1, and a parser of the responses written from HTTP/1.1."""
import json
import os
import socket
import subprocess
import threading
import time

import children

HARNESS = os.path.join(os.environ.get("PELUN_TEST_BIN_DIR", "build/tests"), "rpc_harness")


class Harness:
    """One harness process; its RPC and metrics addresses as (host, port)."""

    def __init__(self, *args, env=None):
        e = dict(os.environ)
        e.pop("PELUN_RPC_HOST_ALLOWLIST", None)
        if env:
            e.update(env)
        self.proc = children.popen([HARNESS, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=e)
        self.lock = threading.Lock()
        lines = {}
        while True:
            line = self.proc.stdout.readline().decode().strip()
            if not line:
                raise RuntimeError("harness ended: " + self.proc.stderr.read().decode())
            if line == "ready":
                break
            name, addr = line.split(" ", 1)
            lines[name] = addr
        self.rpc_text = lines["rpc"]
        self.metrics_text = lines["metrics"]
        self.rpc = split_addr(self.rpc_text)
        self.metrics = split_addr(self.metrics_text)

    def cmd(self, line):
        with self.lock:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
            return self.proc.stdout.readline().decode().rstrip("\n")

    def slots(self, values):
        for i, v in values.items():
            assert self.cmd(f"slot {i} {v}") == "ok"

    def close(self):
        try:
            self.cmd("quit")
        except (BrokenPipeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def split_addr(text):
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


def connect(addr, timeout=60):
    family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(addr)
    return s


def unanswered(s):
    """True while the server has neither written to nor closed the connection (nothing to read yet)."""
    timeout = s.gettimeout()
    s.setblocking(False)
    try:
        s.recv(1)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False  # reset
    finally:
        s.settimeout(timeout)


def read_all(s):
    """Everything until end of stream; (bytes, the error that ended the read or None)."""
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError as e:
            return out, e
        if not chunk:
            return out, None
        out += chunk


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        assert sep, f"no blank line in {raw[:200]!r}"
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        version, status, self.reason = lines[0].split(" ", 2)
        assert version == "HTTP/1.1", lines[0]
        self.status = int(status)
        self.headers = [tuple(x.split(": ", 1)) for x in lines[1:]]

    def header(self, name):
        vals = [v for k, v in self.headers if k.lower() == name.lower()]
        assert len(vals) == 1, (name, self.headers)
        return vals[0]

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def exchange(addr, data, shut=False, timeout=60):
    """Sends the bytes (closing the sending side when shut), reads the response to its end."""
    s = connect(addr, timeout)
    try:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        raw, err = read_all(s)
        assert err is None, err
        return Response(raw)
    finally:
        s.close()


def post(addr, body, headers=None, target="/", version="HTTP/1.1"):
    if isinstance(body, str):
        body = body.encode()
    if headers is None:
        headers = [("Host", f"127.0.0.1:{addr[1]}"), ("Content-Type", "application/json"),
                   ("Content-Length", str(len(body)))]
    head = f"POST {target} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return exchange(addr, head.encode() + body)


def call(addr, method, params=None, id_=1):
    req = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        req["params"] = params
    r = post(addr, json.dumps(req))
    assert r.status == 200, r.raw
    return r.json()


def get(addr, target, method="GET"):
    return exchange(addr, f"{method} {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())


def envelope_error(message, id_="null", code=-32600):
    """The error envelope as the server writes it (compact, members in order)."""
    return ('{"jsonrpc":"2.0","id":%s,"error":{"code":%d,"message":%s}}'
            % (id_, code, json.dumps(message, ensure_ascii=False))).encode()


WAIT = 120  # seconds any awaited event may take on a loaded machine


def wait_until(predicate, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)
