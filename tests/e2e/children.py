"""Long-lived child processes of the tests (nodes, harnesses, js peers, scripts) that end with the
test process, however it ends.

A test that ends through its own clean-up stops what it started. One that is killed (a time-out
of a runner that kills only it, the OOM killer, a crash of the interpreter) would leave its nodes
running with parent 1, holding their ports, CPU and disk. popen() therefore starts the program as

    setpriv --pdeathsig KILL -- sh -c '[ "$PPID" = "$0" ] && exec "$@"; exit 125' <test pid> program args...

setpriv (util-linux) asks the kernel for SIGKILL when the parent dies, a request that survives the
execs; the shell then checks that its parent is still the test process, so a test that died
before the request was made leaves nothing behind either, and execs the program (same pid). No
Python code runs between fork and exec (preexec_fn, which may deadlock with threads in the parent,
is not used).

The kernel ties the signal to the thread that started the child: a child started by a thread that
ends is killed then, though the test goes on. Start long-lived children from the main thread, or
from a thread that outlives them."""
import errno
import os
import shutil
import subprocess

GUARD = '[ "$PPID" = "$0" ] && exec "$@"; exit 125'


def command(args):
    """args (the program first) as a command that dies with the calling process."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise FileNotFoundError(errno.ENOENT, "setpriv (util-linux) is needed to tie test processes to the test",
                                "setpriv")
    program = args[0]
    found = os.access(program, os.X_OK) if os.sep in program else shutil.which(program) is not None
    if not found:  # said here: the shell's exec would only end the child with status 127
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), program)
    return [setpriv, "--pdeathsig", "KILL", "--", "/bin/sh", "-c", GUARD, str(os.getpid()), *args]


def popen(args, **kwargs):
    """subprocess.Popen(args, **kwargs) for a child that the kernel kills when this process ends."""
    return subprocess.Popen(command(list(args)), **kwargs)
