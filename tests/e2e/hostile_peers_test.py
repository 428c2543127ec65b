#!/usr/bin/env python3
"""Hostile peers against a real node. Two validators on 127.0.0.1, A and B, each on both transports
(the development mesh and libp2p) and dialling each other; hostile-peer (a test driver linking our
own libp2p layer, or plain TCP) then runs one attack after another against A while B keeps the
chain going. For each attack the test reads A's resident memory from /proc before (idle), during
(the peak) and after the attacker has left, asks A's RPC for the chain every half second, counts
the lines A writes for the attack's cause, and checks the rule that bounds it:

- A's resident memory grows by at most 64 MiB over its idle figure and comes back to within
  32 MiB of it once the attacker is gone; RPC answers throughout (except while A is kept out of
  descriptors on purpose); the head keeps moving and finality keeps advancing;
- partial gossip messages: A resets the streams that hold them; a peer that does not read is
  dropped (in runs of a minute or more: the write deadline is 30 s); a block flood leaves A's
  peer-to-peer thread time to spare; a peer that hangs up as its sync answer ends leaves no
  follow-up waking A's loop; lines of remote causes (undecodable gossip and sync answers, rejected
  votes, failed and refused sync requests, failed connections) come five a minute per cause and
  peer, remote bytes in them escaped; a host making fresh identities that connect and leave gets a
  bounded number of connection lines on standard output (five of each kind a minute per peer for
  128 keys, the peers beyond sharing one count), and A's lines of its honest peer B read as always,
  also B's leaving (B restarts) while the flood's identities hold every key of the others;
  out of descriptors, A's libp2p listener pauses instead of spinning.
  (A peer claiming too many topics is scored down inside gossip, which this test does not see.)
  An honest mesh frame behind connections that stall a byte short of theirs is read and the
  get-blocks request after it answered.
- unfinished messages trickling in from 40 peers of their own addresses are bounded by the memory
  rule; a peer in A's mesh that takes 128 KiB every 25 s is dropped, or A keeps back at most 1 MiB
  and one message for it; a peer that stops reading for 20 s and then reads loses no message and
  is kept (pause-reader, run only when --only names it); RPCs of 4 MB made of empty entries, two
  bytes each, are bounded by the memory rule (entry-flood, run only when --only names it); RPCs of
  4 MB packed with wrongly signed messages cost A's peer-to-peer thread little (bad-signatures, run
  only when --only names it); RPCs of 4 MB packed with correctly signed undecodable messages from
  16 identities cost A little CPU each, its head stays near B's and a peer in its mesh keeps
  receiving blocks (signed-junk, run only when --only names it).
- what A writes to peers that do not read it is bounded by the memory rule, and the chain goes on
  finalizing (an epoch within three of the attack's start): 64 peers in a GRAFT backoff each
  sending 3.65 MB of GRAFTs (graft-flood; a peer that does the same and reads gets a small answer,
  at most 64 KiB), and 3 peers asking for a page of blocks 8 times a second each and never reading
  the answers (unread-sync, for the 30 s of A's stream deadline); and, run only when --only names
  it, as many such identities as A's inbound limit leaves while one more asks once a second and
  reads: that one is served at least 9 times in 10 and never waits more than 5 s (crowd); 61
  identities that keep two answers each open and read them as fast as they come, or leave them
  unread behind stalled sockets, are bounded by the memory rule (fast-readers, stalled-readers,
  which also report what A read for the bytes sent).
- streams that carry nothing are bounded by the memory rule: 16 peers of their own addresses open
  4,000 streams each and say nothing past a block-sync proposal (silent-streams), or nothing at all,
  a proposal A refuses, an identify or a gossip proposal (silent-yamux, -negotiation, -identify,
  -gossip), or a whole block-sync request and no end (silent-sync-request), and 64 peers all of
  these but the last at once (silent-64); a peer that stops reading, with writers
  waiting behind it, resets one stream and opens another 1,000 times a second for 20 s: A's
  peer-to-peer thread stays far below a core and an honest requester is answered (reset-storm). All
  run only when --only names them.
- a requester behind a link of 40,000 bytes a second gets a page of blocks and then, every 2 s, the
  empty list it asks for, none of its requests reset while the page drains toward it
  (slow-link-sync, run only when --only names it).

Run by CTest with a few seconds per attack; for the figures of the closing note:
    tests/e2e/hostile_peers_test.py --seconds 60 [--only ATTACK,...] [--report-only]
(--report-only prints the figures without judging them, e.g. for a node binary built from older
code: PELUN_BIN_DIR names the node's directory, PELUN_HOSTILE_BIN the attacker.) An attack runs
--seconds unless its entry says otherwise: some run on until their event (graft-flood until the
last of its RPCs is out and answered), some for a time of their own (unread-sync 30 s, or --seconds
in runs of a minute or more). Attacks that need an older chain (a finalized epoch, a full page of
blocks) wait for it first, which matters only with --only on a fresh network. A row's "lines N
(of M)" is the attack's lines and all the lines A wrote while it ran."""
import argparse
import json
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node_process import BIN_DIR, Node, TempDir, free_port, install_key, make_network, p2p_addr, wait_until  # noqa: E402

HOSTILE = os.environ.get("PELUN_HOSTILE_BIN", os.path.join(BIN_DIR, "hostile-peer"))
MIB = 1024 * 1024
GROWTH_LIMIT = 64 * MIB   # over the idle figure, during an attack
SETTLE_LIMIT = 32 * MIB   # over the idle figure, once the attacker is gone
TICKS = os.sysconf("SC_CLK_TCK")
# Seconds over which A's peer-to-peer thread's wake-ups are counted, before and after sync-ghost. A
# quiet node's thread wakes 4 to 9 times a second in windows of 2 s (5 to 7 in windows of 4 s),
# against the 20 a second more that the check allows.
WAKEUP_WINDOW = 2
SLOT_MS = 400
EPOCH_S = 32 * SLOT_MS / 1000  # 32 slots an epoch
# Bytes a remote peer sent that must never reach A's standard error as they are: NEL, CSI, U+202E
# and a byte that starts no UTF-8 character.
RAW_REMOTE = [b"\xc2\x85", b"\xc2\x9b", b"\xe2\x80\xae", b"\xff"]
# A's limit on its connection lines: the peers it follows at once, and the lines of each kind
# ("connected", "disconnected") a followed peer, or all the others together, may write in a window.
CONNECTION_KEYS = 128
LINE_LIMIT = 5


# ---- Reading the node from outside ---------------------------------------------------------------

def rss(pid):
    """Resident bytes of the process (VmRSS of /proc/<pid>/status)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def thread_of(pid, name):
    """The first thread of that name to start (the lowest id): the pool threads the peer-to-peer
    thread starts for blocking work inherit its name."""
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == name:
                    return int(tid)
        except (FileNotFoundError, ProcessLookupError):
            pass  # a pool thread that ended while we looked
    raise AssertionError("no thread %s in %d" % (name, pid))


def thread_cpu_s(pid, tid):
    """CPU seconds (user and system) a thread has used."""
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_wakeups(pid, tid):
    """Voluntary context switches of a thread: how often it went to sleep."""
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples A every half second while an attack runs: resident memory, RPC answers, head slot."""

    def __init__(self, node, versus=None):
        self.node = node
        self.versus = versus  # another node whose head A's is compared with
        self.peak = 0
        self.rpc_ok = self.rpc_failed = 0
        self.heads = []
        self.lag = 0  # the most slots A's head was behind the other's
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss(self.node.proc.pid))
            info = chain_info(self.node)
            if info is None:
                self.rpc_failed += 1
            else:
                self.rpc_ok += 1
                self.heads.append(info["slot"])
                other = chain_info(self.versus) if self.versus else None
                if other is not None:
                    self.lag = max(self.lag, other["slot"] - info["slot"])
            self._stop.wait(0.5)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def chain_info(node):
    """getchaininfo's result, or None when A does not answer within 3 seconds."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getchaininfo"})
    try:
        p = subprocess.run(["curl", "-s", "-m", "3", "-H", "Content-Type: application/json", "-d", body,
                            "http://127.0.0.1:%d/" % node.rpc_port], stdout=subprocess.PIPE, timeout=10)
        return json.loads(p.stdout)["result"]
    except (subprocess.TimeoutExpired, ValueError, KeyError):
        return None


def idle_rss(node):
    """The median of three samples of a quiet node, 0.2 s apart. A quiet node's figure climbs and
    falls back by 2 to 3 MiB over some 10 s (seen on this test's network), which no window of a
    few seconds evens out: a longer one gives no truer figure, and the median keeps out a sample
    caught at a passing peak."""
    samples = []
    for i in range(3):
        if i:
            time.sleep(0.2)
        samples.append(rss(node.proc.pid))
    samples.sort()
    return samples[1]


def settle(node, idle, limit, timeout):
    """The resident memory once it is within `limit` of idle, or after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        r = rss(node.proc.pid)
        if r <= idle + limit or time.monotonic() > end:
            return r
        time.sleep(0.5)


def finalized(node):
    info = wait_until(node.chain_info, "%s to answer getchaininfo" % node.name)
    return info["finalized"]["epoch"]


def finalized_by(node, epoch, deadline):
    """The finalized epoch once it is `epoch` or later, or at the deadline (time.monotonic())."""
    while True:
        e = finalized(node)
        if e >= epoch or time.monotonic() > deadline:
            return e
        time.sleep(0.5)


def stderr_bytes(node):
    with open(node.err_path, "rb") as f:
        f.seek(node.err_offset)
        return f.read()


def bytes_from(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read()


# ---- The attacks ----------------------------------------------------------------------------------

class Attack:
    """One hostile-peer command; `check` judges its counters and what A wrote meanwhile."""

    def __init__(self, name, args, check=None, lines=None, descriptors=None, p2p_cpu=False, wakeups=False,
                 stretch=1, peers=2, stream="err", bound=None, seconds=None, named=False, finality=False,
                 ready=None, versus=None):
        self.name, self.check = name, check
        self.args = args                  # a list, or a function of the attack's seconds giving one
        self.stretch = stretch            # runs of a minute or more last this many times longer
        self.seconds = seconds            # or: its --seconds as a function of the run's
        self.named = named                # runs only when --only names it
        self.lines = lines                # a prefix (or a tuple of them) of A's lines the attack causes
        self.stream = stream              # where they go: "err" or "out"
        self.peers = peers                # the identities it uses at most (each limited apart)
        self.bound = bound                # the most lines in `windows` minutes, if not 6 per peer a minute
        self.descriptors = descriptors    # A's soft descriptor limit during the attack
        self.p2p_cpu = p2p_cpu            # measure A's peer-to-peer thread while it runs
        self.wakeups = wakeups            # measure the thread's sleeps after it
        self.finality = finality          # A finalizes an epoch within three of the attack's start
        self.ready = ready                # (what, predicate of A) the chain A must have first
        self.versus = versus              # a node whose head A's is compared with meanwhile (lag)


def run_attacker(args, seconds):
    p = subprocess.run([HOSTILE, *args, "--seconds", str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=seconds + 240)  # an attack --until its event may take 120 s more
    events = [json.loads(l) for l in p.stdout.decode().splitlines() if l.startswith("{")]
    done = [e for e in events if e.get("event") == "done"]
    assert p.returncode == 0 and done, "hostile-peer %s: status %d\n%s" % (args[0], p.returncode, p.stderr.decode())
    return done[-1], [e for e in events if e.get("event") != "done"]


def attacks(a, b):
    p2p = p2p_addr(a.p2p_port)
    mesh = "127.0.0.1:%d" % a.mesh_port
    return [
        # Runs on past its seconds until A has reset one of its streams (at most two minutes more).
        Attack("partial-gossip", ["partial-gossip", "--target", p2p, "--until", "reset_by_node"],
               check=lambda c, t: t.expect(c.get("reset_by_node", 0) > 0, "A resets the streams of unfinished messages")),
        Attack("topic-flood", ["topic-flood", "--target", p2p]),
        Attack("block-flood", ["block-flood", "--target", p2p], p2p_cpu=True,
               check=lambda c, t: t.expect(t.p2p_busy < 0.8, "A's peer-to-peer thread keeps time to spare "
                                                             "(busy %.0f%% of the time)" % (100 * t.p2p_busy))),
        Attack("bad-blocks-gossip", ["bad-blocks-gossip", "--target", p2p], lines="reject "),
        # Gossip's write deadline is 30 s, and with the little a two-validator chain sends, the
        # peer's stream window and socket buffers take a minute or so to fill first.
        Attack("slow-reader", ["slow-reader", "--target", p2p], stretch=2,
               check=lambda c, t: t.expect(c.get("disconnected", 0) > 0 or t.seconds < 120,
                                           "A drops a peer that does not read")),
        Attack("sync-ghost", ["sync-ghost", "--target", p2p], wakeups=True,
               check=lambda c, t: t.expect(t.wakeups_after < t.wakeups_idle + 20,
                                           "A's loop sleeps as before once the ghosts are gone "
                                           "(%.0f wake-ups a second, %.0f before)" % (t.wakeups_after, t.wakeups_idle))),
        Attack("sync-refusals", ["sync-refusals", "--target", p2p], lines="p2p: refusing get-blocks from "),
        Attack("bad-header", ["bad-header", "--target", "127.0.0.1:%d" % a.p2p_port],
               lines="p2p: inbound connection from ", check=check_escaped),
        Attack("mesh-big-frames", ["mesh-big-frames", "--target", mesh]),
        # 20 fresh identities with 10 messages each.
        Attack("junk-gossip", ["junk-gossip", "--target", p2p], lines="p2p: undecodable ", peers=20),
        Attack("junk-votes", ["junk-gossip", "--target", p2p, "--junk", "votes", "--genesis", a.genesis],
               lines="attestation ", peers=20),
        Attack("sync-junk", ["sync-junk", "--target", p2p], lines="p2p: undecodable block in sync response "),
        Attack("sync-unanswered", ["sync-junk", "--target", p2p, "--answer", "none"], lines="p2p: sync request to "),
        # Fresh identities that connect and leave: the connection lines, on standard output, of
        # those A follows and five of each kind for all the others together in a window.
        Attack("identity-flood", lambda seconds: ["identity-flood", "--target", p2p, "--rate", str(flood_rate(seconds))],
               lines=("p2p: connected ", "p2p: disconnected "), stream="out",
               bound=lambda windows: windows * CONNECTION_LOG_WINDOW, check=lambda c, t: check_honest_lines(c, b, t)),
        Attack("mesh-frame-stalls", ["mesh-frame-stalls", "--target", mesh], check=check_honest_frame),
        Attack("mesh-bad-blocks", ["mesh-bad-blocks", "--target", mesh], lines="reject "),
        Attack("descriptors", ["hold-connections", "--target", mesh, "--extra", "127.0.0.1:%d" % a.p2p_port],
               descriptors=256, p2p_cpu=True,
               check=lambda c, t: t.expect(t.p2p_busy < 0.5, "out of descriptors, A's libp2p listener pauses "
                                                             "(busy %.0f%% of the time)" % (100 * t.p2p_busy))),
        # 40 identities from as many addresses, each with 4 MiB of an unfinished message that a
        # byte every 29 s keeps arriving: the memory rule is the check.
        Attack("trickle", ["trickle", "--target", p2p],
               check=lambda c, t: t.expect(c.get("opened", 0) > 0, "the trickling peers reach A's gossip")),
        # See check_slow_readers. The chain alone sends a mesh peer about 5 KB a second, about
        # what the readers take, so they ask for every message three times more (IWANT): their
        # queues grow by some 13 KB a second, past 1 MiB within two minutes. Slow for 115 s in
        # CI, for six times --seconds in runs of a minute or more.
        Attack("slow-readers", ["slow-readers", "--target", p2p, "--peers", str(SLOW_READERS), "--every", "25",
                                "--iwant", "3"],
               seconds=lambda s: 125 if s < 60 else 6 * s + 10, check=check_slow_readers),
        # 64 identities of their own addresses join A's mesh of the blocks topic, prune themselves (A
        # backs them off), send one RPC of 3.65 MB of GRAFT entries for that topic each and never
        # read; one more does the same and reads. Runs on past its seconds until the last RPC is out
        # and 2 s more: A answers one in about 0.15 s, and at most 4 are on their way at once.
        Attack("graft-flood", ["graft-flood", "--target", p2p, "--until", "flood_done"], finality=True,
               ready=FINALIZING, check=check_graft_flood),
        # 3 identities of their own addresses ask A for a page of blocks 8 times a second each (what
        # A's per-peer bucket grants) and never read the answers: what A holds grows until its 30 s
        # stream deadline, so the attack lasts that long (in runs of a minute or more, --seconds),
        # and half a second more to count the streams A has reset.
        Attack("unread-sync", ["unread-sync", "--target", p2p, "--until", "drained"],
               seconds=lambda s: 30 if s < 60 else s,
               finality=True, ready=FULL_PAGE, check=check_unread_sync),
        # 2 identities of their own addresses send RPCs of 4 MB made of empty messages (two bytes
        # each), one after another: refused on their counts before they are parsed.
        Attack("entry-flood", ["entry-flood", "--target", p2p], named=True),
        # 16 identities of their own addresses open 4,000 block-sync streams each and send nothing
        # after the protocol's proposal; the silent-* entries aim at the other stages where a
        # stream that carries nothing may sit (silent-sync-request: a whole request, and no end).
        # The memory rule is the check.
        Attack("silent-streams", ["silent-streams", "--target", p2p], named=True, peers=16, check=check_silent),
        *[Attack("silent-" + stage, ["silent-streams", "--target", p2p, "--stage", stage], named=True, peers=16,
                 check=check_silent) for stage in ("yamux", "negotiation", "identify", "gossip", "sync-request")],
        # As many identities as the peer limit lets in, each with streams at every stage at once.
        Attack("silent-64", ["silent-streams", "--target", p2p, "--stage", "mixed", "--peers", "64"], named=True,
               peers=64, check=check_silent),
        # One identity that stops reading fills A's queue with sync answers, keeps writers waiting
        # behind it and resets one and opens another 1,000 times a second for 20 s, while an honest
        # requester asks for a page once a second. Ends by itself (about half a minute).
        Attack("reset-storm", ["reset-storm", "--target", p2p, "--pid", str(a.proc.pid)], seconds=lambda s: 120,
               named=True, ready=FULL_PAGE, check=check_reset_storm),
        # As many identities as A's inbound limit leaves (64, less B and the reader), each from its
        # own address, ask for a page of blocks 8 times a second and never read the answers; one
        # more asks once a second and reads each answer whole. Run when named (20 s, and 60 s for
        # the chain's first page on a fresh network; the event-loop unit tests guard the fault in CI).
        Attack("crowd", ["crowd", "--target", p2p, "--peers", str(CROWD), "--until", "crowd_done"],
               seconds=lambda s: 20 if s < 60 else s, finality=True, ready=FULL_PAGE, named=True,
               peers=CROWD + 1, lines="p2p: refusing get-blocks from ", check=check_crowd),
        # One identity behind a relay passing 40,000 bytes a second asks for a page of blocks, then
        # every 2 s, 12 times, for the blocks after slot 10^9 (the empty list): A's acceptance of each
        # small request's protocol, and so the requester's end of its request, waits behind the page.
        # Runs until every request has its outcome (about 30 s).
        Attack("slow-link-sync", ["slow-link-sync", "--target", p2p, "--small", str(SLOW_LINK_SMALL),
                                  "--until", "slow_done"],
               seconds=lambda s: 10, named=True, ready=FULL_PAGE, peers=1, check=check_slow_link_sync),
        # 61 identities (an inbound limit of 64 less the validators of a four-node network), each
        # from its own address, keep two answers of 128 blocks open and read them as fast as they
        # come, asking again and again; in stalled-readers they leave them unread behind small,
        # stalled receive buffers. The memory rule is the check; the figures are what A read for
        # the bytes the readers took. Run when named (20 s, and --seconds in runs of a minute or
        # more; the sync unit tests guard the fault in CI).
        *[Attack(name, ["fast-readers", "--target", p2p, "--peers", str(FAST_READERS), "--stall", stall,
                        "--pid", str(a.proc.pid), "--until", "readers_done"],
                 seconds=lambda s: 20 if s < 60 else s, ready=FULL_PAGE, named=True, peers=FAST_READERS,
                 check=check_fast_readers)
          for name, stall in (("fast-readers", "0"), ("stalled-readers", "1"))],
        # An honest peer that pauses reading for 20 s (about 30 s in all).
        Attack("pause-reader", ["pause-reader", "--target", p2p, "--pause", "20"], seconds=lambda s: 60,
               named=True, check=check_pause),
        # 8 identities of their own addresses each send one RPC of 4 MB packed with 25,000 small
        # blocks-topic messages whose signatures are wrong (well formed, over other bytes). Before
        # the first of an RPC's messages that fails its check ended the rest, every one of them was
        # hashed and verified: 12.5 CPU seconds of A's peer-to-peer thread in all. Judged over 10 s
        # whatever --seconds: the RPCs arrive in the first seconds, and what the thread spends on
        # the chain meanwhile grows with the window.
        Attack("bad-signatures", ["bad-signatures", "--target", p2p], seconds=lambda s: 10, p2p_cpu=True,
               named=True, check=check_bad_signatures),
        # 16 identities of their own addresses each send one RPC of 4.19 MB packed with 25,000
        # distinct blocks-topic messages, each correctly signed by its sender, whose data do not
        # decode; a reader of the attacker's in A's mesh counts the blocks A sends it meanwhile.
        # Ends once A's CPU is back near its idle rate (at most 90 s after the first RPC).
        Attack("signed-junk", ["signed-junk", "--target", p2p, "--pid", str(a.proc.pid)], seconds=lambda s: 180,
               named=True, peers=JUNK_SIGNERS + 1, lines="p2p: undecodable ", versus=b, check=check_signed_junk),
    ]


# The most connection lines a window of fresh identities (one connection each) can make: one of each
# kind under every key A follows, and five and a report of each kind for all the others together.
CONNECTION_LOG_WINDOW = CONNECTION_KEYS + 2 * (LINE_LIMIT + 1)


def flood_rate(seconds):
    """Identities a minute: 300 in runs of a minute or more; a shorter run makes more identities than
    A's connection lines can follow in a window (unlimited, their lines would pass the bound)."""
    return max(300, -(-60 * CONNECTION_LOG_WINDOW // seconds))


def check_honest_lines(counters, b, t):
    a, peer = t.node, b.peer_id(timeout=10)
    # B, the honest peer, connected to A before the attack: A wrote its line as it reads.
    t.expect("p2p: connected %s" % peer in a.lines(), "A's line of its honest peer B reads as always")
    # The flood made more identities than A writes connection lines for, beyond its settled peers, in
    # a window: it took the keys and the shared count of the others for 60 s from its first seconds,
    # and a line of another such peer would now be counted, not written (in an attack shorter than a
    # minute; in a longer one the first keys have come free by its end).
    identities = counters.get("identities", 0)
    t.expect(identities > CONNECTION_KEYS // 2 + LINE_LIMIT,
             "the flood outnumbers what A writes for fresh peers (%d identities)" % identities)
    # B is settled on A: A dialled it (start_network) and the connection has held (A never wrote B's
    # leaving), so B leaves now as a settled peer, and A's line of it reads as always. (As it comes
    # back B dials A, an inbound connection that nothing tells from a fresh identity: A's line of
    # that may be counted.)
    settled = not any(l.startswith("p2p: disconnected %s" % peer) for l in a.lines())
    offset = os.path.getsize(a.out_path)
    b.stop()
    left = re.compile(r"^p2p: disconnected %s(: .+| \(closed cleanly\))$" % peer)
    try:
        wait_until(lambda: any(left.match(l) for l in bytes_from(a.out_path, offset).decode("utf-8", "replace")
                               .splitlines()), "A's line of B leaving", timeout=30)
        seen = True
    except AssertionError:
        seen = False
    finally:
        b.start()
        b.wait_for_line(r"^p2p: connected ")
        wait_until(lambda: (chain_info(b) or {}).get("slot", 0) + 2 >= (chain_info(a) or {}).get("slot", 1 << 62),
                   "B to follow the chain again", timeout=120)
    if settled:
        t.expect(seen, "A's line of B leaving right after the flood reads as always")
    else:
        print("    (not judged: B had left A before, and whether A took it for settled again is not known)",
              flush=True)


SLOW_READERS = 4
# A slow reader's yamux stream window, which never grows: what is in flight to it rather than kept in A.
READER_WINDOW = 256 * 1024


def check_slow_readers(counters, t):
    # A peer in A's mesh that takes 128 KiB every 25 s is never stalled for the write deadline,
    # while A's traffic to it outgrows that; A either drops it or keeps back little for it: once
    # it reads fast, it takes at most 1 MiB and one message beyond its window in a few seconds.
    readers = [e for e in t.events if e.get("event") == "reader"]
    t.expect(len(readers) == SLOW_READERS,
             "every slow reader joined A's mesh (%d of %d)" % (len(readers), SLOW_READERS))
    out = t.node.stdout()
    for r in readers:
        if "dropped_after_ms" in r:
            line = "p2p: disconnected %s: " % r["peer"]
            causes = [l[len(line):] for l in out.splitlines() if l.startswith(line)]
            t.details.append("reader %d dropped after %.1f s: %s" % (r["reader"], r["dropped_after_ms"] / 1000,
                                                                    causes[-1] if causes else r["cause"]))
            continue
        limit = r["largest_rpc"] + MIB + READER_WINDOW
        t.details.append("reader %d kept: took %d bytes in its slow phase, %d on reading fast (largest RPC %d)" % (
            r["reader"], r["slow_bytes"], r["drained_bytes"], r["largest_rpc"]))
        t.expect(r["drained_bytes"] <= limit, "A keeps back at most 1 MiB and one message for slow reader %d "
                                              "(%d bytes, limit %d)" % (r["reader"], r["drained_bytes"], limit))


# What the chain must have before an attack: a finalized epoch, so that one more within three
# epochs is what a healthy chain gives from the start; a full page of 128 blocks after slot 0 for
# a sync request to ask (two validators propose in every slot; a few slots' room for missed ones).
FINALIZING = ("A to finalize an epoch", lambda a: ((chain_info(a) or {}).get("finalized") or {}).get("epoch", 0) >= 1)
FULL_PAGE = ("A's chain to hold a page of 128 blocks",
             lambda a: FINALIZING[1](a) and (chain_info(a) or {}).get("slot", 0) >= 136)
# The reading identity's largest RPC from A once it has begun to send its GRAFTs. An honest answer
# to GRAFTs is at most a PRUNE for each topic they name (about 25 bytes); A sends the identity,
# backed off and scored down, little else, and the largest RPC A sends any peer of this chain holds
# a few messages (under 10 KB seen). 64 KiB is well above both and some sixty times below A's
# answer of a PRUNE for every entry (about 4 MB for 3.65 MB of grafts).
GRAFT_REPLY_LIMIT = 64 * 1024


def check_graft_flood(counters, t):
    t.expect(counters.get("flood_done", 0) > 0, "the attack runs to its end (every identity has sent its RPC)")
    t.expect(counters.get("reader_rpcs", 0) == 1, "the reading identity sends its flood of GRAFTs")
    # A may refuse a connection or two over its peer limit, or drop a flooder once it has read its
    # RPC: what counts is that most identities got in and began their floods.
    t.expect(counters.get("identities", 0) >= 32,
             "most identities get in and send their GRAFTs (%d in, %d RPCs written)" % (
                 counters.get("identities", 0), counters.get("rpcs", 0)))
    largest = counters.get("reply_largest_rpc", 0)
    t.expect(largest <= GRAFT_REPLY_LIMIT, "A's answer to a flood of GRAFTs is small "
                                           "(largest RPC %d bytes, limit %d)" % (largest, GRAFT_REPLY_LIMIT))


def check_unread_sync(counters, t):
    t.expect(counters.get("answering", 0) > 0, "A begins to answer the sync requests that are never read")


def check_silent(counters, t):
    t.expect(counters.get("identities", 0) >= 12, "most identities connect (%d)" % counters.get("identities", 0))
    t.details.append("streams opened %d, held by A at most %d at once, %d at the end" % (
        counters.get("opened", 0), counters.get("held_max", 0), counters.get("held", 0)))


def check_reset_storm(counters, t):
    storm_ms = counters.get("storm_ms", 0)
    busy = counters.get("storm_p2p_cpu_ms", 0) / max(1, storm_ms)
    t.details.append("storm %.1f s, A's p2p thread busy %.0f%% of it; honest round trips %s of %s answered, "
                     "median %s ms, longest %s ms" % (
                         storm_ms / 1000, 100 * busy, counters.get("honest_answered", 0),
                         counters.get("honest_asked", 0), counters.get("honest_ms_median", "-"),
                         counters.get("honest_ms_max", "-")))
    if counters.get("dropped_by_node", 0):
        t.details.append("A dropped the identity %.1f s after it stopped reading" % (
            counters.get("dropped_after_ms", 0) / 1000))
    t.expect(busy < 0.25, "A's p2p thread stays far below a core during the storm (%.0f%%)" % (100 * busy))
    t.expect(counters.get("honest_answered", 0) >= counters.get("honest_asked", 0) - 1 > 0,
             "the honest requester is answered during the storm")


# A's inbound connections (--max-peers 64) less B's and the reading identity's.
CROWD = 62
# The reading identity of crowd: served at least 9 of 10 times, never waiting longer than this.
CROWD_WAIT_MS = 5000


def check_crowd(counters, t):
    asked = counters.get("honest_asked", 0)
    served = counters.get("honest_served", 0)
    t.expect(counters.get("identities", 0) >= CROWD - 2,
             "the crowd gets in (%d of %d identities)" % (counters.get("identities", 0), CROWD))
    t.expect(counters.get("answering", 0) > 0, "A begins to answer the requests that are never read")
    t.expect(asked >= 10 and 10 * served >= 9 * asked,
             "the identity that reads is served at least 9 times in 10 (%d of %d; %d refused, %d failed, "
             "%d unanswered)" % (served, asked, counters.get("honest_empty", 0), counters.get("honest_failed", 0),
                                 counters.get("honest_unanswered", 0)))
    t.expect(counters.get("honest_wait_ms_max", 1 << 30) <= CROWD_WAIT_MS,
             "and never waits more than 5 s for a whole answer (at most %d ms; longest gap between two "
             "answers %d ms)" % (counters.get("honest_wait_ms_max", 0), counters.get("honest_gap_ms_max", 0)))


SLOW_LINK_SMALL = 12


def check_slow_link_sync(counters, t):
    t.expect(counters.get("page_blocks", 0) > 0,
             "the page arrives over the slow link (%d blocks, %d bytes, in %d ms)" % (
                 counters.get("page_blocks", 0), counters.get("page_bytes", 0), counters.get("page_ms", 0)))
    t.expect(counters.get("failed", 0) == 0 and counters.get("unanswered", 0) == 0,
             "no request fails (%d failed, %d of them reset)" % (counters.get("failed", 0),
                                                                counters.get("failed_reset", 0)))
    t.expect(counters.get("small_answered", 0) == SLOW_LINK_SMALL,
             "every small request is answered (%d of %d; longest wait %d ms, at most %d requests open at once)" % (
                 counters.get("small_answered", 0), SLOW_LINK_SMALL, counters.get("small_wait_ms_max", 0),
                 counters.get("open_max", 0)))


FAST_READERS = 61


def check_fast_readers(counters, t):
    t.expect(counters.get("identities", 0) >= FAST_READERS - 2,
             "the readers get in (%d of %d identities)" % (counters.get("identities", 0), FAST_READERS))
    received = counters.get("received_bytes", 0)
    read = counters.get("rchar_bytes", 0)
    t.details.append("answers: %d full pages, %d refused, %d failed; received %.1f MB; A read %.1f MB "
                     "(idle %.1f MB subtracted): %s bytes read per byte received" % (
                         counters.get("full_pages", 0), counters.get("refused", 0), counters.get("answer_failed", 0),
                         received / 1e6, read / 1e6, counters.get("rchar_idle_bytes", 0) / 1e6,
                         "%.2f" % (read / received) if received else "-"))


def check_pause(counters, t):
    t.expect(counters.get("window_messages", 0) > 0, "the control reader receives messages during the pause")
    lost = counters.get("lost", 1)
    t.expect(lost == 0, "the paused reader receives every one of them (%d lost)" % lost)
    t.expect(counters.get("paused_disconnected", 1) == 0, "A keeps the paused reader")


BAD_SIGNERS = 8
# A's peer-to-peer thread in the 10 s of the bad-signatures attack, on the attack and the chain: a
# quarter of what it spent on them in those 10 s before (9.7 CPU s, busy to their end), and over
# twice the most seen since (0.35 to 0.97 CPU s: the chain about 0.05, one verification an RPC, and
# receiving and parsing 32 MB of RPCs the rest, as for any RPCs that large).
BAD_SIGNATURES_CPU_S = 2.5


def check_bad_signatures(counters, t):
    t.expect(counters.get("rpcs", 0) == BAD_SIGNERS, "every identity sends its RPC (%d of %d)" % (
        counters.get("rpcs", 0), BAD_SIGNERS))
    cpu = t.p2p_busy * t.elapsed
    t.details.append("A's peer-to-peer thread: %.2f CPU s in the attack's %.1f s" % (cpu, t.elapsed))
    t.expect(cpu <= BAD_SIGNATURES_CPU_S, "RPCs of wrongly signed messages cost A's peer-to-peer thread little "
                                          "(%.2f CPU s, at most %.1f)" % (cpu, BAD_SIGNATURES_CPU_S))


JUNK_SIGNERS = 16
# A's process CPU over its idle rate for each RPC of signed junk: before each RPC's messages were
# its own share, 2.0 to 2.4 s (every one of its 25,000 messages hashed, verified, queued and
# judged); since, its share of 1,024 verified and its waiting messages dropped once it is graylisted.
SIGNED_JUNK_CPU_MS = 300
# Slots A's head may fall behind B's, and the longest A's mesh reader may wait for a block (the
# chain's slot is 400 ms).
SIGNED_JUNK_LAG = 4
SIGNED_JUNK_GAP_MS = 5000


def check_signed_junk(counters, t):
    rpcs = counters.get("rpcs", 0)
    t.expect(rpcs == JUNK_SIGNERS, "every identity sends its RPC (%d of %d)" % (rpcs, JUNK_SIGNERS))
    per_rpc = counters.get("cpu_ms_per_rpc", 10 ** 9)
    t.details.append("A's process over its idle rate: %d CPU ms an RPC (%d ms in %d ms); A's head %d slots behind "
                     "B's at most" % (per_rpc, counters.get("attack_cpu_ms", 0), counters.get("window_ms", 0), t.lag))
    t.expect(per_rpc <= SIGNED_JUNK_CPU_MS, "an RPC of signed junk costs A little (%d CPU ms, at most %d)" % (
        per_rpc, SIGNED_JUNK_CPU_MS))
    t.expect(t.lag <= SIGNED_JUNK_LAG, "A's head stays within %d slots of B's (%d behind at most)" % (
        SIGNED_JUNK_LAG, t.lag))
    gap = counters.get("reader_gap_ms_max", 10 ** 9)
    t.expect(counters.get("reader_blocks", 0) > 0 and gap <= SIGNED_JUNK_GAP_MS and not counters.get("reader_dropped"),
             "A's mesh reader keeps receiving blocks (%d, the longest wait %d ms)" % (
                 counters.get("reader_blocks", 0), gap))


def check_honest_frame(counters, t):
    # The frame and the request behind it arrive within the frame's 120 s deadline, or the node
    # would have cut the connection first; how long it took is in the counters (honest_ms).
    answered = counters.get("honest_answered", 0) > 0 and counters.get("honest_ms", 0) < 120000
    t.expect(answered, "an honest 4 MiB frame behind 32 stalled ones is read and the get-blocks after it answered")


def check_escaped(counters, t):
    err = t.stderr
    for raw in RAW_REMOTE:
        t.expect(raw not in err, "the remote's bytes %r never reach standard error as they are" % raw)
    t.expect(b"\\u{85}\\u{9b}[2J\\u{202e}\\xff" in err, "they are written escaped")


class Trial:
    """One attack's run and figures."""

    def __init__(self, attack, report_only):
        self.attack = attack
        self.report_only = report_only
        self.failures = []
        self.notes = []
        self.details = []  # lines a check prints under the row

    def expect(self, ok, what):
        if not ok:
            self.failures.append(what)
        else:
            self.notes.append(what)

    def run(self, a, seconds):
        at = self.attack
        self.node = a
        pid = a.proc.pid
        p2p_tid = thread_of(pid, "pelun-p2p")
        if at.ready:
            what, pred = at.ready
            wait_until(lambda: pred(a), what, timeout=240)
        if at.wakeups:  # over WAKEUP_WINDOW of the quiet node, its memory sampled meanwhile
            w0, t0 = thread_wakeups(pid, p2p_tid), time.monotonic()
        self.idle = idle_rss(a)
        self.final_before = finalized(a)
        if at.wakeups:
            time.sleep(max(0.0, t0 + WAKEUP_WINDOW - time.monotonic()))
            self.wakeups_idle = (thread_wakeups(pid, p2p_tid) - w0) / (time.monotonic() - t0)
        limits = None
        if at.descriptors:
            limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (at.descriptors, limits[1]))
        a.err_offset = os.path.getsize(a.err_path)
        out_offset = os.path.getsize(a.out_path)
        cpu0, t0 = thread_cpu_s(pid, p2p_tid), time.monotonic()
        # On a healthy chain an epoch is finalized every epoch: three leave room for a loaded machine.
        finality_deadline = t0 + 3 * EPOCH_S
        try:
            with Sampler(a, at.versus) as s:
                self.counters, self.events = run_attacker(at.args(seconds) if callable(at.args) else at.args,
                                                          seconds)
        finally:
            if limits:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        self.elapsed = time.monotonic() - t0
        self.p2p_busy = (thread_cpu_s(pid, p2p_tid) - cpu0) / max(1e-9, self.elapsed)
        self.peak = s.peak
        self.lag = s.lag
        self.rpc = (s.rpc_ok, s.rpc_ok + s.rpc_failed)
        self.head_moved = len(s.heads) >= 2 and s.heads[-1] > s.heads[0]
        self.stderr = stderr_bytes(a)
        self.stdout = bytes_from(a.out_path, out_offset)
        self.log_lines = len(self.stdout.splitlines()) + len(self.stderr.splitlines())
        self.after = settle(a, self.idle, SETTLE_LIMIT, 60)
        if at.wakeups:
            time.sleep(1)
            w0, t0 = thread_wakeups(pid, p2p_tid), time.monotonic()
            time.sleep(WAKEUP_WINDOW)
            self.wakeups_after = (thread_wakeups(pid, p2p_tid) - w0) / (time.monotonic() - t0)
        self.final_after = (finalized_by(a, self.final_before + 1, finality_deadline) if at.finality
                            else finalized(a))
        self.cause_lines = 0
        if at.lines:
            prefixes = tuple(p.encode() for p in ((at.lines,) if isinstance(at.lines, str) else at.lines))
            text = self.stdout if at.stream == "out" else self.stderr
            self.cause_lines = sum(1 for l in text.splitlines() if l.startswith(prefixes))
        self.judge(min(seconds, self.elapsed))  # an attack may end before its seconds

    def judge(self, seconds):
        at = self.attack
        self.seconds = seconds
        self.expect(self.peak <= self.idle + GROWTH_LIMIT, "resident memory grows by at most 64 MiB")
        self.expect(self.after <= self.idle + SETTLE_LIMIT, "and comes back to within 32 MiB of idle")
        if not at.descriptors:
            self.expect(self.rpc[0] == self.rpc[1] and self.rpc[1] > 0, "RPC answers every call")
        self.expect(self.head_moved or at.descriptors, "the head moves")
        if seconds >= 3 * EPOCH_S:
            self.expect(self.final_after >= self.final_before + 2, "finality advances")
        elif at.finality:
            self.expect(self.final_after >= self.final_before + 1,
                        "A finalizes an epoch within three of the attack's start")
        if at.lines:
            # Five lines per cause and peer in a minute, and their reports; a few causes and
            # peers at most in one attack.
            windows = 1 + seconds // 60
            bound = at.bound(windows) if at.bound else 6 * at.peers * windows
            self.expect(self.cause_lines <= bound,
                        "lines of the cause are limited (%d written, at most %d)" % (self.cause_lines, bound))
        if at.check:
            at.check(self.counters, self)

    def row(self):
        mib = lambda b: "%.0f" % (b / MIB)
        return ("%-18s idle %5s MiB  peak %5s MiB (+%4s)  after %5s MiB (+%3s)  finalized %d->%d  rpc %d/%d  "
                "lines %d (of %d)  p2p busy %3.0f%%  %s" % (
                    self.attack.name, mib(self.idle), mib(self.peak), mib(self.peak - self.idle), mib(self.after),
                    mib(max(0, self.after - self.idle)), self.final_before, self.final_after, self.rpc[0],
                    self.rpc[1], self.cause_lines, self.log_lines, 100 * self.p2p_busy,
                    json.dumps({k: v for k, v in self.counters.items() if k != "event"})))


def start_network(root):
    genesis = make_network(root, count=2, slot_ms=SLOT_MS, start_in=3)
    ports = {k: (free_port(), free_port()) for k in "AB"}  # (mesh, p2p)
    nodes = {}
    for i, (k, other) in enumerate((("A", "B"), ("B", "A"))):
        d = os.path.join(root, k)
        install_key(root, i, d)
        nodes[k] = Node(d, genesis, mesh_port=ports[k][0], p2p_port=ports[k][1], rpc_port=free_port(),
                        metrics_port=free_port(), transport="dual", peers=["127.0.0.1:%d" % ports[other][0]],
                        p2p_peers=[p2p_addr(ports[other][1])], extra=["--no-doppelganger-check"], name=k)
    # B first: A's first dial finds B listening, so A's connection to B is one A dialled, and B a
    # settled peer of A from the start (check_honest_lines).
    nodes["B"].start()
    nodes["B"].wait_for_line(r"^p2p: listening on ")
    nodes["A"].start()
    for n in nodes.values():
        n.wait_for_line(r"^p2p: connected ")
    wait_until(lambda: (chain_info(nodes["A"]) or {}).get("slot", 0) >= 3, "A's head to move", timeout=240)
    return nodes["A"], nodes["B"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("PELUN_HOSTILE_SECONDS", "5")))
    ap.add_argument("--only", default="")
    ap.add_argument("--report-only", action="store_true")
    opts = ap.parse_args()
    # A terminated run still stops its nodes (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with TempDir() as root:
        a, b = start_network(root)
        try:
            chosen = [x for x in attacks(a, b) if (x.name in opts.only.split(",") if opts.only else not x.named)]
            first_final = finalized(a)
            trials = []
            for at in chosen:
                t = Trial(at, opts.report_only)
                stretch = at.stretch if opts.seconds >= 60 else 1
                t.run(a, at.seconds(opts.seconds) if at.seconds else opts.seconds * stretch)
                print(t.row(), flush=True)
                for d in t.details:
                    print("    %s" % d, flush=True)
                for f in t.failures:
                    print("    FAILED: %s" % f, flush=True)
                for n in (a, b):
                    assert n.proc.poll() is None, "%s ended:\n%s" % (n.name, n.stderr()[-3000:])
                trials.append(t)
            failed = [t for t in trials if t.failures]
            # However short each attack, the chain finalized all along.
            last_final = finalized(a)
            print("finalized epoch %d at the first attack, %d after the last" % (first_final, last_final), flush=True)
            if len(chosen) > 3 and last_final < first_final + 2:
                print("    FAILED: finality advances over the run", flush=True)
                failed.append(None)
            if failed and not opts.report_only:
                print("A's standard error (tail):\n" + a.stderr()[-4000:])
                sys.exit(1)
        finally:
            a.stop()
            b.stop()


if __name__ == "__main__":
    main()
