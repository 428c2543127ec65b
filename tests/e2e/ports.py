"""TCP ports for the processes a test starts, reserved across every test process on the machine.

A port that the kernel hands out for port 0 and that the test then releases is free only for a
moment: any other socket (another test's listener, or the local end of any outgoing connection) can
take it before the node it was meant for binds it. Ports here come instead from outside the kernel's
ephemeral range (/proc/sys/net/ipv4/ip_local_port_range), which neither port 0 nor an outgoing
connection ever uses, in blocks of BLOCK ports. A process owns a block while it holds an exclusive
flock on the block's lock file in LOCK_DIR; the kernel drops the lock when the process ends, however
it ends, so a killed test leaves nothing reserved behind.

    port()                 one port, reserved for as long as the calling process lives
    reserve(n)             n consecutive ports, reserved until the reservation is released

Every port handed out was found free on 127.0.0.1 (bound and closed again, without SO_REUSEADDR)
while its block was held, so a port that some program outside this scheme uses, or that a test of an
earlier owner left behind, is skipped. PELUN_PORT_LOCK_DIR names another lock directory (every test
process that must not collide has to use the same one)."""
import errno
import fcntl
import os
import random
import socket
import threading

BLOCK = 32
LOWEST = 20000  # the ports below stay with services and with scripts/devnet's defaults (17100 on)
LOCK_DIR = os.environ.get("PELUN_PORT_LOCK_DIR") or "/tmp/pelun-test-ports"
EPHEMERAL_RANGE = "/proc/sys/net/ipv4/ip_local_port_range"


def ephemeral_range():
    """(first, last) of the kernel's ephemeral ports."""
    with open(EPHEMERAL_RANGE) as f:
        first, last = (int(x) for x in f.read().split())
    return first, last


def windows():
    """The (first, end) port windows, end exclusive, that lie outside the ephemeral range and at or
    above LOWEST, each cut to whole blocks."""
    first, last = ephemeral_range()
    out = []
    for lo, hi in ((LOWEST, first), (max(LOWEST, last + 1), 65536)):
        n = (hi - lo) // BLOCK if hi > lo else 0
        if n > 0:
            out.append((lo, lo + n * BLOCK))
    if not out:
        raise RuntimeError("no port outside the ephemeral range %d-%d (%s) and above %d to reserve for tests"
                           % (first, last, EPHEMERAL_RANGE, LOWEST))
    return out


def block_starts():
    return [p for lo, hi in windows() for p in range(lo, hi, BLOCK)]


def is_free(port):
    """True when 127.0.0.1:port can be bound right now (no listener, no other socket on it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _lock_dir():
    try:
        os.mkdir(LOCK_DIR, 0o777)
        os.chmod(LOCK_DIR, 0o1777)  # shared by every user's tests, like /tmp itself
    except FileExistsError:
        pass
    return LOCK_DIR


def _try_lock(start):
    """An open descriptor holding the lock of the block at start, or None when another process holds it."""
    path = os.path.join(_lock_dir(), "block-%d.lock" % start)
    fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        raise
    return fd


class Reservation:
    """Consecutive ports of one or more adjacent locked blocks; release() (or the end of the process,
    or a with block) gives them back."""

    def __init__(self, ports, fds):
        self.ports = ports
        self._fds = fds

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    def release(self):
        for fd in self._fds:
            os.close(fd)  # closing the last descriptor of the open file drops its flock
        self._fds = []


def _candidates(count):
    """Starts of runs of adjacent blocks long enough for count ports, from a random place onwards, so
    that processes starting together mostly try different blocks first."""
    need = -(-count // BLOCK)
    runs = []
    for lo, hi in windows():
        runs += [s for s in range(lo, hi - need * BLOCK + 1, BLOCK)]
    if not runs:
        raise RuntimeError("no %d consecutive ports outside the ephemeral range" % count)
    at = random.randrange(len(runs))
    return (runs[at:] + runs[:at]), need


def reserve(count):
    """A Reservation of `count` consecutive ports, every one free on 127.0.0.1 when it was taken."""
    if count < 1:
        raise ValueError("count must be at least 1")
    starts, need = _candidates(count)
    for start in starts:
        fds = []
        for b in range(need):
            fd = _try_lock(start + b * BLOCK)
            if fd is None:
                break
            fds.append(fd)
        if len(fds) == need:
            free = [p for p in range(start, start + count) if is_free(p)]
            if len(free) == count:
                return Reservation(list(range(start, start + count)), fds)
        for fd in fds:
            os.close(fd)
    raise RuntimeError("no %d consecutive free ports in an unlocked block under %s" % (count, LOCK_DIR))


class _Pool:
    """The ports of blocks this process keeps until it ends, handed out one at a time, never twice."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pid = None
        self._left = []
        self._held = []

    def take(self):
        with self._lock:
            if self._pid != os.getpid():  # a forked child owns none of its parent's locks
                self._pid, self._left, self._held = os.getpid(), [], []
            while True:
                while self._left:
                    p = self._left.pop(0)
                    if is_free(p):
                        return p
                r = reserve(1)
                r.ports = list(range(r.ports[0], r.ports[0] + BLOCK))
                self._held.append(r)
                self._left = r.ports


_POOL = _Pool()


def port():
    """One TCP port for a process the caller starts, reserved for as long as the calling process
    lives: no other test process on the machine is handed it, and no ephemeral socket takes it."""
    return _POOL.take()
