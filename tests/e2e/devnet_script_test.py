#!/usr/bin/env python3
"""scripts/devnet driven as an operator runs it, on temporary directories and ports reserved for this
test: the node lines, "waiting for genesis" before genesis and progress lines with rising head slots
after it, the README's curl line on every printed RPC port, Ctrl-C leaving none of its processes
behind (checked by process id), and a second run that resumes the same devnet with its blocks. Then
what the script refuses (a file as --dir, a directory it did not make, a devnet holding a file it did
not make, a node already running on a data directory) with the directory left as it was; SIGHUP and
SIGKILL of the script ending every node; --fresh on its own devnet, also when its nodes hold the parts
of logs they cut and records of interrupted rewrites; and the script ending with a summary once its
nodes have all ended."""
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import children  # noqa: E402
import ports  # noqa: E402
from node_process import BIN_DIR, WAIT, Node, TempDir, read_blocks_log, wait_until  # noqa: E402
from threads import Worker  # noqa: E402

SOURCE = os.environ.get("PELUN_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
SCRIPT = os.path.join(SOURCE, "scripts", "devnet")
NODE_LINE = re.compile(r"^node (\d): mesh 127\.0\.0\.1:(\d+) rpc 127\.0\.0\.1:(\d+) metrics 127\.0\.0\.1:(\d+) "
                       r"data (\S+)/node-\1 log \S+/node-\1\.log$")
PROGRESS = re.compile(r"^wall slot (\d+) \| (.*)$")
WAITING = re.compile(r"^waiting for genesis \((\d+) s\) \| node 1 running \| node 2 running \| node 3 running \| "
                     r"node 4 running$")
MARKER = ".pelun-devnet"


def child_pids(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            out += [int(x) for x in f.read().split()]
    return out


def alive(pid):
    """Whether any thread of process pid still runs (a process whose first thread is a zombie may
    still have others on their way out, holding its files)."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                if f.read().split(") ")[-1].split()[0] not in ("Z", "X"):
                    return True
        except FileNotFoundError:
            pass
    return False


def lock_is_free(path):
    """Whether the data-directory lock file at path exists and no process holds its flock."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def lock_is_held(path):
    return os.path.exists(path) and not lock_is_free(path)


def tree(d, leave_out=None):
    """Every path under d with the bytes of each file (None for a directory), but for what lies in the
    directory leave_out."""
    out = {}
    for root, dirs, files in os.walk(d):
        if leave_out is not None and os.path.abspath(root) == os.path.abspath(leave_out):
            continue
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), d)] = None
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), d)] = f.read()
    return out


class Script:
    def __init__(self, d, base, *extra):
        env = dict(os.environ, PELUN_BIN_DIR=BIN_DIR)
        self.proc = children.popen([SCRIPT, "--dir", d, "--base-port", str(base), "--slot-ms", "500", *extra],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.pump = Worker(self._pump, name="devnet script output")

    def _pump(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        self.pump.check()
        with self.lock:
            return list(self.lines)

    def wait_line(self, pattern, what):
        rx = re.compile(pattern)

        def find():
            found = [m for m in map(rx.search, self.snapshot()) if m]
            if found:
                return found[0]
            if self.proc.poll() is not None and not self.pump.alive():
                raise AssertionError("the script ended (%s) before %s:\n%s"
                                     % (self.proc.returncode, what, "\n".join(self.snapshot())))
            return None

        return wait_until(find, what)

    def node_lines(self):
        return wait_until(lambda: (lambda ms: ms if len(ms) == 4 else None)(
            [m for m in map(NODE_LINE.match, self.snapshot()) if m]), "the four node lines")

    def node_pids(self):
        """The node processes, once all four have started."""
        self.wait_line(r"^(new|resumed) devnet in ", "the devnet line")
        return child_pids(self.proc.pid)

    def progress(self):
        """(wall slot, {node: head slot or None}) of every progress line so far."""
        out = []
        for line in self.snapshot():
            m = PROGRESS.match(line)
            if m:
                heads = {}
                for part in m.group(2).split(" | "):
                    pm = re.match(r"node (\d) (?:head (\d+) fin e(\d+)|down|exited)$", part)
                    assert pm, line
                    heads[int(pm.group(1))] = int(pm.group(2)) if pm.group(2) else None
                out.append((int(m.group(1)), heads))
        return out

    def end(self, sig=signal.SIGINT):
        """Sends sig and waits for the script's end; (status, its node processes before)."""
        pids = child_pids(self.proc.pid)
        self.proc.send_signal(sig)
        status = self.proc.wait(timeout=WAIT)
        self.pump.join()
        self.proc.stdout.close()
        return status, pids

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_script(d, base, *extra):
    """(status, output) of a run that is expected to end by itself."""
    env = dict(os.environ, PELUN_BIN_DIR=BIN_DIR)
    p = subprocess.run([SCRIPT, "--dir", d, "--base-port", str(base), *extra], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, text=True, timeout=WAIT)
    return p.returncode, p.stdout, p.stderr


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def curl(port):
    p = subprocess.run(["curl", "-s", "-H", "Content-Type: application/json", "-d",
                        '{"jsonrpc":"2.0","id":1,"method":"getchaininfo"}', "http://127.0.0.1:%d/" % port],
                       stdout=subprocess.PIPE, timeout=60)
    return json.loads(p.stdout) if p.stdout else None


class DevnetScript(unittest.TestCase):
    def setUp(self):
        # The script's thirty ports (base to base + 29), held for this test alone.
        self.ports = ports.reserve(30)
        self.addCleanup(self.ports.release)
        self.base = self.ports.ports[0]

    def test_start_interrupt_resume(self):
        with TempDir() as t:
            d = os.path.join(t, "net")
            s = Script(d, self.base)
            try:
                nodes = s.node_lines()
                for k, m in enumerate(nodes, start=1):
                    self.assertEqual([int(m.group(i)) for i in range(1, 5)],
                                     [k, self.base + k - 1, self.base + 10 + k - 1, self.base + 20 + k - 1])
                    self.assertEqual(m.group(5), d)
                rpc_ports = [int(m.group(3)) for m in nodes]
                # A new devnet's genesis is at least ten seconds away: the first line after the node
                # lines says so, and how long.
                first = s.wait_line(r"^(waiting for genesis|wall slot)", "the first monitor line")
                self.assertRegex(first.string, WAITING)
                self.assertGreaterEqual(int(WAITING.match(first.string).group(1)), 1)
                # Head slots rise in the progress lines.
                wait_until(lambda: any(h.get(1) and h[1] >= 8 for _, h in s.progress()), "blocks on node 1",
                           timeout=240)
                first = max(h[1] for _, h in s.progress() if h.get(1) is not None)
                wait_until(lambda: max(h[1] or 0 for _, h in s.progress()) > first, "a later head slot")
                for port in rpc_ports:
                    r = curl(port)
                    self.assertEqual((r["jsonrpc"], r["id"]), ("2.0", 1))
                    self.assertGreater(r["result"]["slot"], 0)
                status, pids = s.end()
            finally:
                s.close()
            self.assertEqual(status, 0, "\n".join(s.snapshot()))
            self.assertEqual(len(pids), 4)
            for pid in pids:
                self.assertFalse(alive(pid), pid)
            kept = read_blocks_log(os.path.join(d, "node-1", "blocks.log"))
            self.assertTrue(kept)
            self.assertEqual(os.stat(os.path.join(d, "passphrase")).st_mode & 0o777, 0o600)
            with open(os.path.join(d, "node-1", "validator.key"), "rb") as f:
                self.assertEqual(f.read(8), b"PNSKKEY2")

            # The second run resumes the same devnet: the blocks are replayed, the window is on.
            s = Script(d, self.base)
            try:
                s.wait_line(r"^resumed devnet in ", "the resume line")
                log1 = os.path.join(d, "node-1.log")
                wait_until(lambda: re.search(r"^replayed %d blocks: " % len(kept), read_text(log1), re.M),
                           "node 1 to replay its blocks")
                wait_until(lambda: "DOPPELGANGER PROTECTION: observing" in read_text(log1), "the window line")
                wait_until(lambda: any(h.get(1) for _, h in s.progress()), "a progress line after the resume")
                status, pids = s.end()
            finally:
                s.close()
            self.assertEqual(status, 0)
            for pid in pids:
                self.assertFalse(alive(pid), pid)
            self.assertEqual(read_blocks_log(os.path.join(d, "node-1", "blocks.log"))[:len(kept)], kept)

    def test_refusals_leave_the_directory_as_it_was(self):
        with TempDir() as t:
            a_file = os.path.join(t, "a-file")
            with open(a_file, "w") as f:
                f.write("not a directory\n")
            foreign = os.path.join(t, "foreign")
            os.makedirs(foreign)
            with open(os.path.join(foreign, "notes.txt"), "w") as f:
                f.write("mine\n")
            # A devnet of the script's making (marker, manifest, keystore, a part of a log its node cut)
            # to which a user added files, one of them named almost like a node's own.
            added = os.path.join(t, "added")
            os.makedirs(os.path.join(added, "node-1"))
            for name, data in [(MARKER, b"made by scripts/devnet\n"), ("genesis.bin", b"PNSKMAN1"),
                               ("passphrase", b"x\n"), ("node-1/validator.key", b"PNSKKEY2"),
                               ("node-1/blocks.log.cut-at-4096", b"\x10\x27\0\0"),
                               ("node-1/blocks.log.cut-at-old", b"mine\n"),
                               ("node-1/notes.txt", b"mine\n"), ("photos", b"mine\n")]:
                with open(os.path.join(added, name), "wb") as f:
                    f.write(data)
            rows = [
                ("--dir names a file", a_file, [], "devnet: --dir %s is not a directory\n" % a_file),
                ("--dir below a file", os.path.join(a_file, "net"), [],
                 "devnet: %s: Not a directory\n" % os.path.join(a_file, "net")),
                ("a directory the script did not make", foreign, [],
                 "devnet: %s is not an empty directory and holds no devnet: %s/notes.txt; choose another --dir\n"
                 % (foreign, foreign)),
                ("--fresh on a directory the script did not make", foreign, ["--fresh"],
                 "devnet: --fresh refuses to delete %s: scripts/devnet did not make it (no .pelun-devnet file in "
                 "it); it holds %s/notes.txt\n" % (foreign, foreign)),
                ("--fresh on a devnet holding files the script did not make", added, ["--fresh"],
                 "devnet: --fresh refuses to delete %s: it holds what scripts/devnet did not make: "
                 "%s/node-1/blocks.log.cut-at-old, %s/node-1/notes.txt, %s/photos\n" % (added, added, added, added)),
            ]
            for case, d, extra, err in rows:
                with self.subTest(case):
                    before = tree(t)
                    status, out, got = run_script(d, self.base, *extra)
                    self.assertEqual((status, out, got), (1, "", err))
                    self.assertEqual(tree(t), before)

    def test_nodes_end_with_the_script(self):
        with TempDir() as t:
            d = os.path.join(t, "net")
            # SIGHUP (the terminal went away): the nodes are stopped in order.
            s = Script(d, self.base)
            try:
                pids = s.node_pids()
                self.assertEqual(len(pids), 4)
                status, _ = s.end(signal.SIGHUP)
            finally:
                s.close()
            self.assertEqual(status, 0, "\n".join(s.snapshot()))
            self.assertEqual(s.snapshot()[-2:], ["stopping the nodes", "stopped"])
            for pid in pids:
                self.assertFalse(alive(pid), pid)

            # SIGKILL, once every node holds its data directory: nothing of the script runs, and the
            # kernel ends the nodes. Their locks are free again.
            s = Script(d, self.base)
            try:
                pids = s.node_pids()
                self.assertEqual(len(pids), 4)
                locks = [os.path.join(d, "node-%d" % k, "LOCK") for k in range(1, 5)]
                wait_until(lambda: all(map(lock_is_held, locks)), "every node to hold its data directory")
                s.end(signal.SIGKILL)
            finally:
                s.close()
            wait_until(lambda: not any(alive(p) for p in pids), "the nodes to end with the script")
            wait_until(lambda: all(map(lock_is_free, locks)), "the kernel to drop the nodes' locks")

            # A node of node-2's data directory that runs on its own: the script names it, with the pid
            # that its lock file holds, and starts nothing; --fresh deletes nothing.
            genesis = os.path.join(d, "genesis.bin")
            other = Node(os.path.join(d, "node-2"), genesis, name="other",
                         env={"PELUN_KEYSTORE_PASSPHRASE_FILE": os.path.join(d, "passphrase")})
            other.out_path, other.err_path = os.path.join(t, "other.out"), os.path.join(t, "other.err")
            other.start()
            try:
                other.wait_for_line(r"^pelun-pos node — ")
                before = tree(d, leave_out=other.data_dir)  # the running node writes there
                busy = ("devnet: node 2's data directory {d}/node-2 is in use by another pelun-pos process (lock "
                        "{d}/node-2/LOCK, pid {pid}); stop it before {doing}\n")
                self.assertEqual(run_script(d, self.base), (1, "", busy.format(d=d, pid=other.proc.pid,
                                                                             doing="resuming")))
                self.assertEqual(run_script(d, self.base, "--fresh"),
                                 (1, "", busy.format(d=d, pid=other.proc.pid, doing="--fresh deletes its data")))
                self.assertEqual(tree(d, leave_out=other.data_dir), before)
                self.assertIsNone(other.proc.poll())
            finally:
                other.stop()

            # --fresh on the script's own devnet, holding what its nodes leave after a log they cut at
            # start-up and an interrupted log rewrite: a new genesis and empty block logs.
            with open(genesis, "rb") as f:
                old_genesis = f.read()
            recovery = ["node-1/blocks.log.cut-at-8192", "node-1/blocks.log.cut-at-8192.1",
                        "node-2/blocks.log.cut-at-300.tmp", "node-3/blocks.rewrite.tmp", "node-3/blocks.rewrite",
                        "node-4/blocks.rewrite.stale"]
            for name in recovery:
                with open(os.path.join(d, name), "wb") as f:
                    f.write(b"\x10\x27\0\0")
            s = Script(d, self.base, "--fresh")
            try:
                pids = s.node_pids()
                self.assertEqual(len(pids), 4)
                with open(genesis, "rb") as f:
                    self.assertNotEqual(f.read(), old_genesis)
                self.assertTrue(os.path.isfile(os.path.join(d, MARKER)))
                for name in recovery:
                    self.assertFalse(os.path.exists(os.path.join(d, name)), name)
                # Every node ends: the script says so, with each status, and ends too.
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                status = s.proc.wait(timeout=WAIT)
                s.pump.join()
            finally:
                s.close()
            self.assertEqual(status, 1)
            self.assertEqual(s.snapshot()[-1], "every node has ended (node 1 was killed by signal 9, node 2 was killed "
                                               "by signal 9, node 3 was killed by signal 9, node 4 was killed by "
                                               "signal 9); their logs are %s/node-1.log to node-4.log" % d)


if __name__ == "__main__":
    unittest.main()
