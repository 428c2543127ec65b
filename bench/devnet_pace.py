#!/usr/bin/env python3
"""The pace at which a four-validator devnet finalizes, on each transport, on a quiet machine and
under a CPU hog (one busy loop per core): for each run, the seconds from genesis until every node
reports a finalized epoch of 1, 2, ... --epochs, and those seconds in slots. A node's own pace is
the chain's: blocks every slot, votes of every committee, justification two epochs behind.

Usage: bench/devnet_pace.py [--transports devnet,libp2p,dual] [--epochs 3] [--slot-ms 500]
                            [--hog both|on|off]
The binary comes from build/bin/, or from PELUN_BIN_DIR (to compare two builds, run it twice)."""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("PELUN_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))
import node_process as np  # noqa: E402


def devnet(root, transport, slot_ms):
    """A Devnet on the mesh or the swarm; for dual, each node dials the others on both."""
    if transport != "dual":
        return np.Devnet(root, slot_ms=slot_ms, transport=transport)
    net = np.Devnet(root, slot_ms=slot_ms, transport="devnet")
    mesh = [np.free_port() for _ in net.nodes]
    p2p = [np.free_port() for _ in net.nodes]
    for k, old in enumerate(net.nodes):
        net.nodes[k] = np.Node(old.data_dir, net.genesis, mesh_port=mesh[k], p2p_port=p2p[k],
                               rpc_port=np.free_port(), metrics_port=np.free_port(), transport="dual",
                               peers=["127.0.0.1:%d" % p for j, p in enumerate(mesh) if j != k],
                               p2p_peers=[np.p2p_addr(p) for j, p in enumerate(p2p) if j != k],
                               extra=["--no-doppelganger-check"])
    return net


def run(transport, epochs, slot_ms, hog):
    loops = []
    if hog:
        loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]
    try:
        with np.TempDir() as root:
            net = devnet(root, transport, slot_ms).start()
            try:
                times = []
                for e in range(1, epochs + 1):
                    net.wait_finalized(e, timeout=600)
                    times.append((np.now_ms() - net.genesis_ms) / 1000.0)
                return times
            finally:
                net.stop()
    finally:
        for p in loops:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--transports", default="devnet,libp2p,dual")
    ap.add_argument("--epochs", type=int, default=3)
    ap.add_argument("--slot-ms", type=int, default=500)
    ap.add_argument("--hog", choices=["both", "on", "off"], default="both")
    opts = ap.parse_args()
    hogs = {"both": [False, True], "on": [True], "off": [False]}[opts.hog]
    print("binary: %s" % os.environ["PELUN_BIN_DIR"], flush=True)
    for transport in opts.transports.split(","):
        for hog in hogs:
            started = time.monotonic()
            times = run(transport, opts.epochs, opts.slot_ms, hog)
            slots = ["%.0f" % (t * 1000 / opts.slot_ms) for t in times]
            print("%-7s %-9s finalized epochs 1..%d at %s s from genesis (slots %s); run %.0f s" % (
                transport, "CPU hog" if hog else "quiet", opts.epochs, ", ".join("%.1f" % t for t in times),
                ", ".join(slots), time.monotonic() - started), flush=True)


if __name__ == "__main__":
    main()
