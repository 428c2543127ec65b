#!/usr/bin/env python3
"""What a test starts ends with the test, however it ends: a test process (a child of this one, as
ctest starts tests) starts a node, an RPC harness and a mesh harness through the shared helpers and
is then killed with SIGKILL, which no clean-up survives; every process it started ends too (the
harnesses would also end at the end of their input, the node would not). A test process that died
before its child asked to die with it leaves nothing running either."""
import json
import os
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import children  # noqa: E402
from node_process import WAIT, TempDir, wait_until  # noqa: E402

# A test process: a node (an observer of a one-validator network), an RPC harness and a mesh
# harness, each started as the tests start them; their pids as one JSON line, then it waits.
TEST_PROCESS = """
import json, os, sys
sys.path.insert(0, %r)
from node_process import Node, make_network
from rpc_support import Harness
from net_mesh_test import Harness as MeshHarness
root = sys.argv[1]
node = Node(os.path.join(root, "observer"), make_network(root, count=1, slot_ms=500)).start()
node.wait_for_line(r"^observer mode: ")
rpc = Harness()
os.makedirs(os.path.join(root, "mesh"))
mesh = MeshHarness(os.path.join(root, "mesh"))
print(json.dumps([node.proc.pid, rpc.proc.pid, mesh.p.pid]), flush=True)
sys.stdin.read()
""" % HERE


def start_time(pid):
    """The start time of process pid (field 22 of its stat), or None once it has ended (or is a zombie
    waiting to be reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def program(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return os.path.basename(f.read().split(b"\0")[0].decode())


class DieWithTheTest(unittest.TestCase):
    def kill_and_watch(self, test, names):
        """Reads the started pids from the test process, checks they run `names` (the exec is done),
        kills the test process and waits for each of them to end."""
        try:
            line = test.stdout.readline()
            self.assertTrue(line, "the test process ended before starting its children")
            pids = json.loads(line)
            self.assertEqual([program(p) for p in pids], names)
            started = {p: start_time(p) for p in pids}
            self.assertTrue(all(started.values()))
            test.send_signal(signal.SIGKILL)
            test.wait(timeout=WAIT)
            # A pid taken again by an unrelated process has another start time.
            wait_until(lambda: all(start_time(p) != t for p, t in started.items()),
                       "the children of the killed test to end")
        finally:
            if test.poll() is None:
                test.kill()
                test.wait()
            test.stdin.close()
            test.stdout.close()

    def test_python_helpers(self):
        with TempDir() as root:
            test = subprocess.Popen([sys.executable, "-c", TEST_PROCESS, root], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
            self.kill_and_watch(test, ["pelun-pos", "rpc_harness", "mesh-harness"])

    def test_no_start_once_the_parent_is_gone(self):
        # The check that covers a test killed between its fork and the child's request: a child
        # whose parent is not the process that meant to start it runs nothing.
        cmd = children.command(["/bin/echo", "started"])
        cmd[cmd.index(str(os.getpid()))] = "1"
        p = subprocess.run(cmd, stdout=subprocess.PIPE, timeout=WAIT)
        self.assertEqual((p.returncode, p.stdout), (125, b""))


if __name__ == "__main__":
    unittest.main()
