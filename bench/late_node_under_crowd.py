#!/usr/bin/env python3
"""A late node under the crowd attack: how long a node started with an empty data directory takes
to reach the head of the one node it dials while identities that never read their sync answers
crowd that node. The network is tests/e2e/hostile_peers_test.py's (validators A and B, 400 ms
slots); once A holds --blocks blocks, hostile-peer's crowd (--peers identities asking A for a page
8 times a second each and never reading, and one that reads) runs against A, and --warmup seconds
into it an observer with an empty data directory starts, dialling A alone over libp2p. Printed: the
seconds from the observer's start to its head within two slots of A's (or where it was when
--seconds ran out), the get-blocks refusals A wrote, and the crowd's counters. Judges nothing.

    bench/late_node_under_crowd.py [--blocks 300] [--peers 60] [--seconds 120] [--warmup 5] [--quiet]

--quiet runs the observer without the crowd (the figure to compare with). PELUN_BIN_DIR and
PELUN_HOSTILE_BIN choose the binaries as for the hostile-peers test (e.g. a node built from older
code). --peers 60 leaves room in A's 64 inbound connections for B, the reading identity and the
observer."""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("PELUN_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))
import node_process as np  # noqa: E402
import hostile_peers_test as hp  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--blocks", type=int, default=300)
    ap.add_argument("--peers", type=int, default=60)
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--quiet", action="store_true")
    opts = ap.parse_args()
    with np.TempDir() as root:
        a, b = hp.start_network(root)
        obs = crowd = None
        try:
            np.wait_until(lambda: (hp.chain_info(a) or {}).get("slot", 0) >= opts.blocks,
                          "A to hold %d blocks" % opts.blocks, timeout=opts.blocks + 240, every=0.5)
            err_offset = os.path.getsize(a.err_path)
            if not opts.quiet:
                crowd = subprocess.Popen([hp.HOSTILE, "crowd", "--target", np.p2p_addr(a.p2p_port), "--peers",
                                          str(opts.peers), "--seconds", str(opts.seconds + opts.warmup)],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(opts.warmup)
            behind = hp.chain_info(a)["slot"]
            obs = np.Node(os.path.join(root, "late"), a.genesis, rpc_port=np.free_port(), transport="libp2p",
                          p2p_peers=[np.p2p_addr(a.p2p_port, a.peer_id())], name="late")
            t0 = time.monotonic()
            obs.start()
            try:
                np.wait_until(lambda: np.at_head_of(obs, a), "the late node at A's head", timeout=opts.seconds,
                              every=0.2)
                took = "at A's head after %.1f s" % (time.monotonic() - t0)
            except AssertionError:
                took = "not at A's head after %d s (its head at slot %s, A's at %s)" % (
                    opts.seconds, (obs.chain_info() or {}).get("slot"), (hp.chain_info(a) or {}).get("slot"))
            refusals = sum(1 for l in hp.bytes_from(a.err_path, err_offset).splitlines()
                           if l.startswith(b"p2p: refusing get-blocks from "))
            print("late node, %d slots behind, %s: %s; A wrote %d refusal lines" % (
                behind, "no crowd" if opts.quiet else "a crowd of %d" % opts.peers, took, refusals), flush=True)
            if crowd:
                out, _ = crowd.communicate(timeout=opts.seconds + opts.warmup + 60)
                done = [l for l in out.decode().splitlines() if l.startswith('{"event":"done"')]
                print("crowd: %s" % (done[-1] if done else "no counters"), flush=True)
        finally:
            if crowd and crowd.poll() is None:
                crowd.kill()
            if obs:
                obs.stop()
            a.stop()
            b.stop()


if __name__ == "__main__":
    main()
