#!/usr/bin/env python3
"""Resident memory of the node binary, read from /proc/PID/status (VmRSS now, VmHWM the peak):

  replay   `pelun-pos run` (an observer, no peers) over a data directory holding the first N blocks
           of bench/node_replay_sync.py's 20,000-block fixture, for N = 2,000, 10,000 and 20,000:
           the memory once the replay is done and the node answers RPC. Goal: the 20,000-block
           figure within 64 MiB of the 2,000-block figure.
  devnet   a four-validator devnet at 200 ms slots for an hour (--minutes): every node's memory
           and head slot each minute (--every seconds), then the growth per 1,000 blocks.

Usage: bench/node_memory.py [--only replay,devnet] [--fixture DIR] [--minutes M] [--every S]
The binary comes from build/bin/, or from PELUN_BIN_DIR."""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
os.environ.setdefault("PELUN_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))
import node_process as np  # noqa: E402
import node_replay_sync as fixture_tool  # noqa: E402

MIB = 1024 * 1024


def memory(pid):
    """(VmRSS, VmHWM) in bytes of a live process."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


def first_frames(src, dst, count):
    """Copies the first `count` whole frames of the log src to dst."""
    with open(src, "rb") as f:
        data = f.read()
    at = 0
    for _ in range(count):
        n = int.from_bytes(data[at:at + 4], "little")
        at += 4 + n
    with open(dst, "wb") as f:
        f.write(data[:at])


def replay_memory(fix, root, count):
    d = os.path.join(root, "replay-%d" % count)
    os.makedirs(d)
    first_frames(os.path.join(fix, "blocks.log"), os.path.join(d, "blocks.log"), count)
    node = np.Node(d, os.path.join(fix, "genesis.bin"), rpc_port=np.free_port(), name="replay-%d" % count)
    t0 = time.monotonic()
    node.start()
    try:
        node.wait_for_line(r"^replayed %d blocks" % count, timeout=3600)
        secs = time.monotonic() - t0
        np.wait_until(lambda: node.chain_info() is not None, "RPC to answer", timeout=600)
        rss, hwm = memory(node.proc.pid)
    finally:
        node.stop()
        shutil.rmtree(d, ignore_errors=True)
    return rss, hwm, secs


def bench_replay(args, root):
    ns = argparse.Namespace(fixture=args.fixture, fresh=False, blocks=20000, slot_ms=1000)
    fix = fixture_tool.fixture(ns)
    print("\n== resident memory after the start-up replay of N blocks (observer, no peers)", flush=True)
    figures = {}
    for count in (2000, 10000, 20000):
        rss, hwm, secs = replay_memory(fix, root, count)
        figures[count] = rss
        print("%6d blocks: VmRSS %7.1f MiB, VmHWM %7.1f MiB (start-up to replayed line %.1f s)" % (
            count, rss / MIB, hwm / MIB, secs), flush=True)
    print("20,000 minus 2,000 blocks: %.1f MiB (goal: within 64 MiB)" % ((figures[20000] - figures[2000]) / MIB),
          flush=True)


def bench_devnet(args, root):
    print("\n== four-node devnet at 200 ms slots for %g minutes: VmRSS of each node" % args.minutes, flush=True)
    net = np.Devnet(os.path.join(root, "devnet"), slot_ms=200, start_in=10).start()
    try:
        first = {}
        end = time.monotonic() + args.minutes * 60
        while True:
            row = []
            for node in net.nodes:
                if node.proc.poll() is not None:
                    raise SystemExit("%s ended (status %s):\n%s" % (node.name, node.proc.returncode,
                                                                    node.stderr()[-3000:]))
                info = node.chain_info()
                head = info["height"] if info else -1
                rss, hwm = memory(node.proc.pid)
                row.append((node.name, head, rss, hwm))
                if head > 0 and node.name not in first:
                    first[node.name] = (head, rss)
            print("wall slot %6d | %s" % (net.wall_slot(), " | ".join(
                "%s height %d VmRSS %.1f MiB" % (name, head, rss / MIB) for name, head, rss, _ in row)), flush=True)
            if time.monotonic() >= end:
                break
            time.sleep(min(args.every, max(0.0, end - time.monotonic())))
        for name, head, rss, hwm in row:
            h0, r0 = first.get(name, (0, rss))
            per = (rss - r0) / MIB / max(1, head - h0) * 1000
            print("%s: height %d, VmRSS %.1f MiB (peak %.1f MiB); %.2f MiB per 1,000 blocks since height %d" % (
                name, head, rss / MIB, hwm / MIB, per, h0), flush=True)
    finally:
        net.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixture", default=os.path.join(tempfile.gettempdir(), "pelun-bench-chain-20000"))
    ap.add_argument("--only", default="replay,devnet")
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--every", type=float, default=60)
    args = ap.parse_args()
    parts = args.only.split(",")
    fixture_tool.load("before the run")
    root = tempfile.mkdtemp(prefix="pelun-memory-bench-")
    try:
        if "replay" in parts:
            bench_replay(args, root)
        if "devnet" in parts:
            bench_devnet(args, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    fixture_tool.load("after the run")


if __name__ == "__main__":
    main()
