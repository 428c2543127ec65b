#!/usr/bin/env python3
"""The reserved-port allocator of the black-box tests (ports.py), driven from several processes at
once as parallel tests drive it: no port is handed to two processes, none lies in the kernel's
ephemeral range, a run of consecutive ports is consecutive, and a killed process's blocks are free
again."""
import fcntl
import json
import os
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ports  # noqa: E402
from node_process import free_port  # noqa: E402

# A child: takes `singles` ports one by one (free_port, as the node tests do) and one run of `run`
# consecutive ports, prints them as one JSON line and holds them until its standard input closes.
CHILD = """
import json, sys
sys.path.insert(0, %r)
import ports
from node_process import free_port
singles = [free_port() for _ in range(int(sys.argv[1]))]
run = ports.reserve(int(sys.argv[2]))
print(json.dumps({"singles": singles, "run": run.ports}), flush=True)
sys.stdin.read()
""" % HERE


def start_child(singles, run):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(singles), str(run)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


def ephemeral():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first, last = (int(x) for x in f.read().split())
    return first, last


class Allocator(unittest.TestCase):
    def test_processes_at_once_never_share_a_port(self):
        # Sixteen processes, each with more single ports than one block holds and a devnet's run of
        # thirty, all holding what they took at the same time.
        children = [start_child(ports.BLOCK + 8, 30) for _ in range(16)]
        try:
            taken = []
            for c in children:
                line = c.stdout.readline()
                self.assertTrue(line, "a child ended without its ports")
                taken.append(json.loads(line))
            mine = [free_port() for _ in range(3)]
        finally:
            for c in children:
                c.stdin.close()
                c.wait(timeout=60)
                c.stdout.close()
        every = mine + [p for t in taken for p in t["singles"] + t["run"]]
        self.assertEqual(len(every), len(set(every)), "a port was handed out twice")
        first, last = ephemeral()
        for p in every:
            self.assertFalse(first <= p <= last, "port %d is in the ephemeral range %d-%d" % (p, first, last))
            self.assertTrue(ports.LOWEST <= p <= 65535, p)
        for t in taken:
            run = t["run"]
            self.assertEqual(run, list(range(run[0], run[0] + 30)))
            self.assertEqual(len(set(t["singles"])), len(t["singles"]))

    def test_a_killed_process_leaves_its_blocks_free(self):
        child = start_child(1, ports.BLOCK)
        try:
            run = json.loads(child.stdout.readline())["run"]
            lock = os.path.join(ports.LOCK_DIR, "block-%d.lock" % run[0])
            fd = os.open(lock, os.O_RDONLY)
            try:
                with self.assertRaises(BlockingIOError):  # held by the child
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                child.send_signal(signal.SIGKILL)
                child.wait(timeout=60)
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the kernel dropped it with the process
            finally:
                os.close(fd)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdin.close()
            child.stdout.close()

    def test_a_released_reservation_is_free_again(self):
        r = ports.reserve(3)
        lock = os.path.join(ports.LOCK_DIR, "block-%d.lock" % r.ports[0])
        fd = os.open(lock, os.O_RDONLY)
        try:
            # A second descriptor of this process is a second holder as far as flock goes.
            with self.assertRaises(BlockingIOError):
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r.release()
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)


if __name__ == "__main__":
    unittest.main()
