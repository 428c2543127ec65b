"""A stand-in for a running node's JSON-RPC interface, for black-box tests of the tools that talk to
one: an HTTP/1.1 server on 127.0.0.1 (a port the system chose) answering getchaininfo and getblockbyslot from a chain
described in a dict, in the node's envelope, one request per connection. It records every call, and
a test can replace any answer with raw bytes to play a misbehaving node."""
import json
import threading

from threads import SocketServer


class NodeStub:
    """chain: {"finalized": (epoch, root bytes), "epoch": head epoch,
               "blocks": {slot: {"block_id": bytes, "state_root": bytes, "finalized": bool}}}
    raw: optional function (method, params) -> bytes to send instead of the normal answer, or None.
    envelope_extra: members added to every JSON-RPC response object (e.g. {"error": None})."""

    def __init__(self, chain, raw=None, envelope_extra=None):
        self.chain = chain
        self.raw = raw
        self.envelope_extra = envelope_extra or {}
        self.calls = []
        self.requests = []
        self._lock = threading.Lock()
        self._server = SocketServer(self._handle, per_connection=True, name="node stub")
        self.endpoint = self._server.endpoint

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._server.close()

    def slots_asked(self):
        """The slots of every getblockbyslot call, in order."""
        with self._lock:
            return [p[0] for m, p in self.calls if m == "getblockbyslot"]

    def _handle(self, conn):
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            request = json.loads(body.decode("utf-8"))
            method, params = request.get("method"), request.get("params")
            with self._lock:
                self.calls.append((method, params))
                self.requests.append((head + b"\r\n\r\n", body))
            answer = self.raw(method, params) if self.raw else None
            if answer is None:
                answer = self._http(self._answer(method, params))
            conn.sendall(answer)
        except OSError:
            pass  # the tool under test may close first: that is its business, not the stub's

    def _answer(self, method, params):
        envelope = {"jsonrpc": "2.0", "id": 1}
        envelope.update(self.envelope_extra)
        c = self.chain
        if method == "getchaininfo":
            epoch, root = c["finalized"]
            envelope["result"] = {"epoch": c.get("epoch", epoch), "finalized": {"epoch": epoch, "root": root.hex()}}
        elif method == "getblockbyslot":
            block = c["blocks"].get(params[0])
            if block is None:
                envelope.pop("result", None)
                envelope["error"] = {"code": -32007, "message": "no canonical block at slot %d" % params[0]}
            else:
                envelope["result"] = {"slot": params[0], "block_id": block["block_id"].hex(),
                                      "state_root": block["state_root"].hex(), "finalized": block["finalized"]}
        else:
            envelope["error"] = {"code": -32601, "message": "method not found"}
        return json.dumps(envelope).encode()

    @staticmethod
    def _http(body, status="200 OK"):
        return (b"HTTP/1.1 " + status.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: "
                + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def http_response(body, status="200 OK"):
    """A whole HTTP/1.1 response carrying body (bytes)."""
    return NodeStub._http(body, status)
