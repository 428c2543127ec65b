"""Node processes for the black-box tests of `pelun-pos run` and the devnet: a test network's files
(keystores from `keygen`, a manifest from `genesis`), one node process with its log, waits on its
lines, JSON-RPC calls made with curl as the README writes them, the metrics page, and readers of
the files a node keeps (blocks.log, the slashing-protection record), written from their layouts."""
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import children
import ports

BIN_DIR = os.environ.get("PELUN_BIN_DIR", "build/bin")
BIN = os.path.join(BIN_DIR, "pelun-pos")
WAIT = 120  # seconds any awaited event may take on a loaded machine
KEYSTORE_VARS = ["PELUN_KEYSTORE_PASSPHRASE_FILE", "PELUN_KEYSTORE_PASSPHRASE", "PELUN_KEYSTORE_ALLOW_PLAINTEXT",
                 "PELUN_NO_DOPPELGANGER", "PELUN_ALLOW_FINALITY_REWIND", "PELUN_RPC_HOST_ALLOWLIST"]
PLAINTEXT = "--allow-plaintext-keystore"


def wait_until(pred, what, timeout=WAIT, every=0.05):
    """The first true value of pred(), polled until the time-out; fails naming what was awaited."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(every)


def at_head_of(node, ref, watch=()):
    """node's chain info when its head slot is within two slots of ref's (both answering RPC), else
    None; fails when node, ref or a node of watch has ended."""
    for n in (node, ref, *watch):
        if n.proc.poll() is not None:
            raise AssertionError("%s ended (status %s): %s" % (n.name, n.proc.returncode, n.stderr()[-3000:]))
    mine, theirs = node.chain_info(), ref.chain_info()
    return mine if mine and theirs and mine["slot"] + 2 >= theirs["slot"] else None


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in KEYSTORE_VARS}
    env.update(extra)
    return env


def free_port():
    """A TCP port for a process the test starts: reserved for as long as the calling test process
    lives, so no other test on the machine is handed it and no ephemeral socket takes it (ports.py)."""
    return ports.port()


def run_cli(*args, env=None, timeout=120):
    """(status, stdout, stderr) of one short command."""
    p = subprocess.run([BIN, *args], env=env if env is not None else clean_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def now_ms():
    return time.time_ns() // 1_000_000


class TempDir:
    """A fresh directory for a test's files, removed when the block ends; kept, and its path printed on
    standard error, when the block ends with an exception other than a skip or keep() was called, so
    that a failing test leaves its nodes' output and data directories behind to be read."""

    def __init__(self):
        self.path = None
        self.kept = False

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="pelun-node-")
        return self.path

    def keep(self):
        self.kept = True

    def __exit__(self, exc_type, *exc):
        if self.kept or (exc_type is not None and not issubclass(exc_type, unittest.SkipTest)):
            sys.stderr.write("kept the test's files (node output, data directories) in %s\n" % self.path)
            sys.stderr.flush()
            return
        shutil.rmtree(self.path, ignore_errors=True)


class KeepsFilesOnFailure:
    """Mixin of a TestCase class whose tests share the TempDir cls.tmp: it is kept once a test of the
    class fails or errs."""

    def run(self, result=None):
        if result is None:
            result = self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        super().run(result)
        if len(result.failures) + len(result.errors) > before:
            type(self).tmp.keep()
        return result


def make_network(root, count=4, slot_ms=500, start_in=0, bind=False):
    """Plaintext keystores key-0..key-{count-1} under root and root/genesis.bin; the manifest path."""
    dirs = []
    for i in range(count):
        d = os.path.join(root, "key-%d" % i)
        status, _, err = run_cli("keygen", "--dir", d, "--index", str(i), PLAINTEXT)
        assert status == 0, err
        dirs.append(d)
    manifest = os.path.join(root, "genesis.bin")
    args = ["genesis", PLAINTEXT, "--keys", ",".join(dirs), "--out", manifest, "--slot-ms", str(slot_ms),
            "--start-in", str(start_in)]
    if bind:
        args.append("--bind-genesis")
    status, _, err = run_cli(*args)
    assert status == 0, err
    return manifest


def install_key(root, index, data_dir):
    """Copies keystore `index` of make_network into data_dir as validator.key (mode 0600)."""
    os.makedirs(data_dir, exist_ok=True)
    dst = os.path.join(data_dir, "validator.key")
    shutil.copyfile(os.path.join(root, "key-%d" % index, "validator.key"), dst)
    os.chmod(dst, 0o600)


def p2p_addr(port, peer_id=None):
    """The libp2p address of a swarm listening on 127.0.0.1:port, with its peer id if given."""
    a = "/ip4/127.0.0.1/tcp/%d" % port
    return a + "/p2p/" + peer_id if peer_id else a


class Node:
    """One `pelun-pos run` process; its standard output and error go to files under the data
    directory's parent and are read back as text. transport "devnet" (the mesh on mesh_port, peers
    as host:port), "libp2p" (the swarm on p2p_port, p2p_peers as multiaddrs) or "dual" (both);
    p2p_listen, when given, are the swarm's listen multiaddrs instead of the one on p2p_port."""

    def __init__(self, data_dir, genesis, mesh_port=None, rpc_port=None, metrics_port=None, peers=(),
                 extra=(), env=None, name=None, transport="devnet", p2p_port=None, p2p_peers=(), p2p_listen=None):
        self.data_dir = data_dir
        self.genesis = genesis
        self.transport = transport
        self.mesh_port = (mesh_port or free_port()) if transport != "libp2p" else None
        self.p2p_port = (p2p_port or free_port()) if transport != "devnet" else None
        self.p2p_peers = list(p2p_peers)
        self.p2p_listen = list(p2p_listen) if p2p_listen is not None else None
        self.rpc_port = rpc_port
        self.metrics_port = metrics_port
        self.peers = list(peers)
        self.extra = list(extra)
        self.env = clean_env(**(env or {}))
        self.name = name or os.path.basename(data_dir)
        base = os.path.dirname(os.path.abspath(data_dir))
        self.out_path = os.path.join(base, self.name + ".out")
        self.err_path = os.path.join(base, self.name + ".err")
        self.proc = None

    def args(self):
        a = [BIN, "run", "--data-dir", self.data_dir, "--genesis", self.genesis, PLAINTEXT]
        if self.transport != "devnet":
            listen = self.p2p_listen if self.p2p_listen is not None else [p2p_addr(self.p2p_port)]
            a += ["--transport", self.transport, "--p2p-listen", ",".join(listen)]
            if self.p2p_peers:  # one comma list: a repeated flag counts once
                a += ["--p2p-peer", ",".join(self.p2p_peers)]
        if self.mesh_port is not None:
            a += ["--listen", str(self.mesh_port)]
        if self.peers:
            a += ["--peers", ",".join(self.peers)]
        a += ["--rpc-port", str(self.rpc_port) if self.rpc_port else "off"]
        if self.metrics_port:
            a += ["--metrics-port", str(self.metrics_port)]
        return a + self.extra

    def start(self):
        self.out_offset = os.path.getsize(self.out_path) if os.path.exists(self.out_path) else 0
        self.err_offset = os.path.getsize(self.err_path) if os.path.exists(self.err_path) else 0
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.proc = children.popen(self.args(), stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=self.env)
        return self

    # ---- output ---------------------------------------------------------------------------------

    def _read(self, path, offset):
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        """Standard output of the current run."""
        return self._read(self.out_path, self.out_offset)

    def stderr(self):
        return self._read(self.err_path, self.err_offset)

    def lines(self):
        return self.stdout().splitlines()

    def wait_for_line(self, pattern, timeout=WAIT, stream="out"):
        """The first match of the regular expression in a line of this run's output."""
        rx = re.compile(pattern)

        def find():
            text = self.stdout() if stream == "out" else self.stderr()
            for line in text.splitlines():
                m = rx.search(line)
                if m:
                    return m
            if self.proc.poll() is not None:
                text = self.stdout() if stream == "out" else self.stderr()
                for line in text.splitlines():
                    m = rx.search(line)
                    if m:
                        return m
                raise AssertionError("%s ended (status %s) before printing %r\nstdout:\n%s\nstderr:\n%s"
                                     % (self.name, self.proc.returncode, pattern, self.stdout()[-3000:],
                                        self.stderr()[-3000:]))
            return None

        return wait_until(find, "%s to print %r" % (self.name, pattern), timeout)

    def peer_id(self, timeout=WAIT):
        """The libp2p peer id of this run's "p2p: node identity" line, once printed."""
        return self.wait_for_line(r"^p2p: node identity (\S+)$", timeout).group(1)

    # ---- process --------------------------------------------------------------------------------

    def wait_exit(self, timeout=WAIT):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def kill(self):
        self.stop(signal.SIGKILL)

    # ---- RPC and metrics ------------------------------------------------------------------------

    def rpc(self, method, params=None, req_id=1):
        """The whole JSON-RPC response envelope, fetched with the README's curl line."""
        body = {"jsonrpc": "2.0", "id": req_id, "method": method}
        if params is not None:
            body["params"] = params
        p = subprocess.run(["curl", "-s", "-H", "Content-Type: application/json", "-d",
                            json.dumps(body, separators=(",", ":")), "http://127.0.0.1:%d/" % self.rpc_port],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if p.returncode != 0 or not p.stdout:
            return None
        return json.loads(p.stdout)

    def result(self, method, params=None):
        r = self.rpc(method, params)
        assert r is not None and "result" in r, "%s %s: %r" % (self.name, method, r)
        return r["result"]

    def chain_info(self):
        r = self.rpc("getchaininfo")
        return r["result"] if r and "result" in r else None

    def http_get(self, path):
        p = subprocess.run(["curl", "-s", "http://127.0.0.1:%d%s" % (self.metrics_port, path)],
                           stdout=subprocess.PIPE, timeout=60)
        return p.stdout.decode()

    # ---- files ----------------------------------------------------------------------------------

    def blocks(self):
        return read_blocks_log(os.path.join(self.data_dir, "blocks.log"))


def read_blocks_log(path):
    """(slot, proposer, envelope bytes) of every whole frame of a blocks.log (u32 length, envelope);
    the header's slot and proposer sit at bytes 100 and 108 of the 304-byte header."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [struct.unpack_from("<QI", env, 100) + (env,) for _, env in frames_of(data)]


def frames_of(data):
    """(offset, envelope) of every whole frame of a blocks.log's bytes (u32 length, envelope)."""
    out, at = [], 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        if at + 4 + n > len(data):
            break
        out.append((at, data[at + 4:at + 4 + n]))
        at += 4 + n
    return out


def slot_of(envelope):
    return struct.unpack_from("<Q", envelope, 100)[0]


BLOCK_TAG = b"PLUN4:BLOCK".ljust(16, b"\0")


def block_id(envelope):
    """A block's id in hex: SHA3-256 of the 16-byte tag and the 304 header bytes."""
    return hashlib.sha3_256(BLOCK_TAG + envelope[:304]).hexdigest()


def parse_metrics(text):
    """name -> value of a Prometheus text page; every non-comment line must be "name value"."""
    values = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name, value = line.split(" ")
        values[name] = int(value)
    return values


class Devnet:
    """Four validators on 127.0.0.1 made and started by the steps of scripts/devnet: keystores from
    keygen, a manifest from genesis, `run` processes each dialling the others over the mesh (or, with
    transport "libp2p", over the swarm) with RPC and metrics ports; a brand-new devnet starts without
    the doppelganger check; with bind, from a version-2 manifest (`genesis --bind-genesis`). A given
    genesis manifest is used instead of a new one; its validators must be the keystores key-0..
    already under root (make_network's layout)."""

    def __init__(self, root, slot_ms=500, start_in=4, count=4, transport="devnet", bind=False, genesis=None):
        self.root = root
        self.genesis = genesis or make_network(root, count=count, slot_ms=slot_ms, start_in=start_in, bind=bind)
        with open(self.genesis, "rb") as f:
            self.genesis_ms, self.slot_ms = struct.unpack_from("<QQ", f.read(24), 8)
        self.nodes = []
        ports = [free_port() for _ in range(count)]
        for k in range(count):
            d = os.path.join(root, "node-%d" % (k + 1))
            install_key(root, k, d)
            others = [p for j, p in enumerate(ports) if j != k]
            if transport == "libp2p":
                node = Node(d, self.genesis, rpc_port=free_port(), metrics_port=free_port(),
                            extra=["--no-doppelganger-check"], transport="libp2p", p2p_port=ports[k],
                            p2p_peers=[p2p_addr(p) for p in others])
            else:
                node = Node(d, self.genesis, mesh_port=ports[k], rpc_port=free_port(), metrics_port=free_port(),
                            peers=["127.0.0.1:%d" % p for p in others], extra=["--no-doppelganger-check"],
                            transport=transport)
            self.nodes.append(node)

    def mesh_peers(self):
        return ["127.0.0.1:%d" % n.mesh_port for n in self.nodes]

    def p2p_peers(self):
        return [p2p_addr(n.p2p_port) for n in self.nodes]

    def start(self):
        for n in self.nodes:
            n.start()
        return self

    def stop(self):
        for n in self.nodes:
            n.stop()

    def wall_slot(self):
        return max(0, now_ms() - self.genesis_ms) // max(1, self.slot_ms)

    def infos(self, nodes=None):
        return [n.chain_info() for n in (nodes or self.nodes)]

    def wait_finalized(self, epoch, nodes=None, timeout=WAIT * 4):
        """Every node (of nodes) reports a finalized epoch of at least `epoch`; their chain infos."""
        def check():
            infos = self.infos(nodes)
            if all(i is not None and i["finalized"]["epoch"] >= epoch for i in infos):
                return infos
            for n in (nodes or self.nodes):
                if n.proc.poll() is not None:
                    raise AssertionError("%s ended (status %s):\n%s\n%s" % (n.name, n.proc.returncode,
                                                                          n.stdout()[-3000:], n.stderr()[-3000:]))
            return None

        return wait_until(check, "finalized epoch %d on every node" % epoch, timeout, every=0.5)


def attestations_of(envelope):
    """(validator, slot, 120 bytes of vote data) of every attestation in an envelope."""
    (s,) = struct.unpack_from("<I", envelope, 304)
    at = 308 + s
    (count,) = struct.unpack_from("<I", envelope, at)
    at += 4
    out = []
    for _ in range(count):
        data = envelope[at:at + 120]
        slot = struct.unpack_from("<Q", data, 0)[0]
        validator, sig_len = struct.unpack_from("<II", envelope, at + 120)
        out.append((validator, slot, data))
        at += 128 + sig_len
    return out
