#!/usr/bin/env python3
"""Process-level benchmarks of the node binary over one chain of 20,000 blocks (four validators,
every vote, real signatures) written by build/bin/chain_fixture with its genesis 20,000 slot
lengths before now, so the weak-subjectivity gate admits it:

  replay   the whole start-up of `pelun-pos run --stop-at-slot 1` over a data directory holding the
           log (read, replay, then the loop's first pass stops it), against the in-process replay
           of the same log through the block road (`chain_fixture replay`); target 0.9.
  sync     an observer syncing the 20,000 blocks from an observer that holds them, over libp2p and
           over the development mesh, against the serving node's replay of them from its own log
           at its start-up; target 0.8 over libp2p.
  finality a four-validator devnet (1,000 ms slots): time from genesis to the first
           "*** FINALIZED" line of any node.

Usage: bench/node_replay_sync.py [--fixture DIR] [--rounds N] [--only replay,sync,finality]
The fixture directory is kept and reused while its genesis lies inside the gate's window (pass
--fresh to write a new one). The machine's load is printed with the figures: other work on the
machine makes them noisy."""
import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("PELUN_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))
import node_process as np  # noqa: E402

WS_WINDOW_SLOTS = 2016 * 32


def load(when):
    with open("/proc/loadavg") as f:
        l1, l5, l15 = f.read().split()[:3]
    print("load average %s: %s %s %s on %d processors" % (when, l1, l5, l15, os.cpu_count()), flush=True)


def manifest_times(path):
    with open(path, "rb") as f:
        return struct.unpack_from("<QQ", f.read(24), 8)


def fixture(args):
    """The fixture directory, written anew when missing, stale or asked for."""
    d = args.fixture
    g = os.path.join(d, "genesis.bin")
    if not args.fresh and os.path.exists(g) and os.path.exists(os.path.join(d, "blocks.log")):
        genesis_ms, slot_ms = manifest_times(g)
        age_slots = (np.now_ms() - genesis_ms) // slot_ms
        count = len(np.read_blocks_log(os.path.join(d, "blocks.log")))
        # Well inside the window, and the log still about as long as the wall slot.
        if count == args.blocks and age_slots < WS_WINDOW_SLOTS // 2:
            print("fixture %s: %d blocks, wall slot %d" % (d, count, age_slots), flush=True)
            return d
    os.makedirs(d, exist_ok=True)
    print("writing the fixture (a few minutes) ...", flush=True)
    subprocess.run([os.path.join(np.BIN_DIR, "chain_fixture"), "write", d, str(args.blocks), str(args.slot_ms)],
                   check=True)
    return d


def copy_log(fix, data_dir):
    os.makedirs(data_dir, exist_ok=True)
    shutil.copyfile(os.path.join(fix, "blocks.log"), os.path.join(data_dir, "blocks.log"))


def in_process_replay(fix):
    out = subprocess.run([os.path.join(np.BIN_DIR, "chain_fixture"), "replay", fix], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    m = re.search(r"replay: (\d+) blocks, ([\d.]+) s, ([\d.]+) blocks/s \(decode ([\d.]+) s\)", out)
    return int(m.group(1)), float(m.group(2)), float(m.group(4))


def binary_replay(fix, root, n):
    """Seconds of the whole run of the binary (process start to exit) over a copy of the log."""
    d = os.path.join(root, "replay-%d" % time.monotonic_ns())
    copy_log(fix, d)
    node = np.Node(d, os.path.join(fix, "genesis.bin"), extra=["--stop-at-slot", "1"])
    t0 = time.monotonic()
    node.start()
    status = node.wait_exit(timeout=3600)
    secs = time.monotonic() - t0
    out = node.stdout()
    if status != 0 or ("replayed %d blocks" % n) not in out or "STOP at slot 1" not in out:
        raise SystemExit("the binary's replay failed (status %s):\n%s\n%s" % (status, out[-2000:], node.stderr()[-2000:]))
    shutil.rmtree(d, ignore_errors=True)
    return secs


def bench_replay(fix, root, rounds):
    print("\n== start-up replay: the binary's whole start-up against the in-process replay", flush=True)
    ratios = []
    for r in range(rounds):
        n, inproc, decode = in_process_replay(fix)
        whole = binary_replay(fix, root, n)
        ratio = inproc / whole
        ratios.append(ratio)
        print("round %d: in process %.2f s (%.0f blocks/s, decode %.2f s more); binary start-up to exit %.2f s "
              "(%.0f blocks/s); ratio %.2f (target 0.9)" % (r + 1, inproc, n / inproc, decode, whole, n / whole, ratio),
              flush=True)
    print("replay ratio median %.2f (lowest %.2f)" % (statistics.median(ratios), min(ratios)), flush=True)


def frames_in(path):
    """The number of whole frames in a blocks.log (its length words only)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0
    at = count = 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        if at + 4 + n > len(data):
            break
        at += 4 + n
        count += 1
    return count


def bench_sync(fix, root, transport, n, observer_base=None):
    """(serving node's replay seconds, observer's sync seconds, blocks the observer's queue budget shed)."""
    genesis = os.path.join(fix, "genesis.bin")
    src = os.path.join(root, "serve-%s" % transport)
    copy_log(fix, src)
    if transport == "libp2p":
        server = np.Node(src, genesis, transport="libp2p", name="serve-" + transport)
    else:
        server = np.Node(src, genesis, name="serve-" + transport)
    t0 = time.monotonic()
    server.start()
    try:
        server.wait_for_line(r"^replayed %d blocks" % n, timeout=3600, stream="out")
        replay_s = time.monotonic() - t0
        if transport == "libp2p":
            server.wait_for_line(r"^p2p: listening on ", stream="out")
        # The observer's data directory (on tmpfs when asked: there the fdatasync after each append
        # costs nothing, which separates the disk's share of the sync time).
        dst = tempfile.mkdtemp(prefix="sync-%s-" % transport, dir=observer_base or root)
        if transport == "libp2p":
            obs = np.Node(dst, genesis, transport="libp2p", p2p_peers=[np.p2p_addr(server.p2p_port)],
                          name="sync-" + transport, metrics_port=np.free_port())
        else:
            obs = np.Node(dst, genesis, peers=["127.0.0.1:%d" % server.mesh_port], name="sync-" + transport,
                          metrics_port=np.free_port())
        t1 = time.monotonic()
        obs.start()
        try:
            log = os.path.join(dst, "blocks.log")

            def done():
                if obs.proc.poll() is not None:
                    raise SystemExit("the observer ended:\n%s\n%s" % (obs.stdout()[-2000:], obs.stderr()[-2000:]))
                return frames_in(log) >= n

            np.wait_until(done, "the observer's log to hold %d blocks" % n, timeout=3600, every=0.02)
            sync_s = time.monotonic() - t1
            shed = re.search(r"^(\S*shed_blocks\S*) (\d+)$", obs.http_get("/metrics"), re.M)
            shed = int(shed.group(2)) if shed else -1
            with open(log, "rb") as a, open(os.path.join(fix, "blocks.log"), "rb") as b:
                if a.read() != b.read():
                    raise SystemExit("the synced log differs from the source")
        finally:
            obs.stop()
            if observer_base:
                shutil.rmtree(dst, ignore_errors=True)
    finally:
        server.stop()
    return replay_s, sync_s, shed


def bench_syncs(fix, root, rounds):
    n = frames_in(os.path.join(fix, "blocks.log"))
    for transport, base in (("libp2p", None), ("libp2p", "/dev/shm"), ("devnet", None)):
        if base and not os.path.isdir(base):
            continue
        print("\n== sync of %d blocks over %s%s: the observer against the serving node's replay" % (
            n, transport, ", the observer's data directory on tmpfs (%s)" % base if base else ""), flush=True)
        for r in range(rounds):
            sub = tempfile.mkdtemp(prefix="sync-", dir=root)
            replay_s, sync_s, shed = bench_sync(fix, sub, transport, n, base)
            shutil.rmtree(sub, ignore_errors=True)
            print("round %d: serving node's start-up replay %.2f s (%.0f blocks/s); observer synced in %.2f s "
                  "(%.0f blocks/s, %.1f MB/s, %d blocks shed by its queue budget); ratio %.2f%s" % (
                      r + 1, replay_s, n / replay_s, sync_s, n / sync_s,
                      os.path.getsize(os.path.join(fix, "blocks.log")) / sync_s / 1e6, shed, replay_s / sync_s,
                      " (target 0.8)" if transport == "libp2p" else ""), flush=True)


def bench_finality(root, slot_ms):
    print("\n== genesis to the first \"*** FINALIZED\" on a four-node devnet (%d ms slots)" % slot_ms, flush=True)
    net = np.Devnet(os.path.join(root, "devnet"), slot_ms=slot_ms, start_in=6).start()
    try:
        def first():
            for node in net.nodes:
                if node.proc.poll() is not None:
                    raise SystemExit("%s ended:\n%s" % (node.name, node.stderr()[-2000:]))
                m = re.search(r"\*\*\* FINALIZED epoch (\d+)", node.stdout())
                if m:
                    return node.name, int(m.group(1))
            return None

        name, epoch = np.wait_until(first, "a FINALIZED line", timeout=1800, every=0.05)
        secs = np.now_ms() / 1000 - net.genesis_ms / 1000
        print("first \"*** FINALIZED epoch %d\" on %s %.1f s after genesis (wall slot %d)" % (
            epoch, name, secs, net.wall_slot()), flush=True)
    finally:
        net.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixture", default=os.path.join(tempfile.gettempdir(), "pelun-bench-chain-20000"))
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--blocks", type=int, default=20000)
    ap.add_argument("--slot-ms", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--only", default="replay,sync,finality")
    args = ap.parse_args()
    parts = args.only.split(",")
    load("before the run")
    fix = fixture(args) if ("replay" in parts or "sync" in parts) else None
    root = tempfile.mkdtemp(prefix="pelun-node-bench-")
    try:
        if "replay" in parts:
            bench_replay(fix, root, args.rounds)
            load("after the replay")
        if "sync" in parts:
            bench_syncs(fix, root, args.rounds)
            load("after the syncs")
        if "finality" in parts:
            bench_finality(root, 1000)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    load("after the run")


if __name__ == "__main__":
    main()
