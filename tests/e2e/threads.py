"""Threads of the black-box tests: a worker that never dies silently, and a TCP server on 127.0.0.1
whose accept thread is woken, joined and only then closed.

Closing a listening socket does not wake a thread blocked in accept() on Linux, and its descriptor
number is free again at once: the next socket a test opens may get it. A signal that interrupts the
stale accept (a child's SIGCHLD, say) makes the kernel restart it on the same number, now the new
socket, and the stale thread takes a connection meant for another listener. SocketServer.close()
therefore shuts the socket down (which does wake accept), joins the thread, and closes last."""
import socket
import sys
import threading
import traceback


class Worker:
    """A daemon thread running target(*args). An exception ends it with its traceback printed to
    standard error and kept: check() and join() raise it again in the waiting thread."""

    def __init__(self, target, *args, name=None):
        self._target = target
        self._args = args
        self.error = None
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self._target(*self._args)
        except BaseException as e:  # noqa: BLE001 (kept for the waiting thread)
            self.error = e
            print("thread %s failed:\n%s" % (self.thread.name, traceback.format_exc()), file=sys.stderr, flush=True)

    def alive(self):
        return self.thread.is_alive()

    def check(self):
        """Raises the exception that ended the thread, if one did."""
        if self.error is not None:
            raise AssertionError("thread %s failed: %r" % (self.thread.name, self.error)) from self.error

    def join(self, timeout=120):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("thread %s still running after %s s" % (self.thread.name, timeout))
        self.check()


class SocketServer:
    """A TCP listener on 127.0.0.1 (a port the system chose; the socket stays bound while the server
    lives) whose accept thread calls handle(conn) for each connection. With per_connection, each
    connection gets a Worker of its own; otherwise connections are handled one after the other on the
    accept thread. close() wakes and joins every thread, then closes the sockets, and raises what a
    thread raised; a with block closes the server."""

    def __init__(self, handle, backlog=64, per_connection=False, name="server"):
        self._handle = handle
        self._per_connection = per_connection
        self._lock = threading.Lock()
        self._open = set()
        self._workers = []
        self._closing = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.endpoint = "127.0.0.1:%d" % self.port
        self._accepter = Worker(self._accept_loop, name=name + " accept")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                with self._lock:
                    if self._closing:
                        return
                raise
            with self._lock:
                if self._closing:
                    conn.close()
                    return
                self._open.add(conn)
            if self._per_connection:
                w = Worker(self._serve, conn, name=self._accepter.thread.name.replace(" accept", " connection"))
                with self._lock:
                    self._workers.append(w)
            else:
                self._serve(conn)

    def _serve(self, conn):
        try:
            self._handle(conn)
        except OSError:
            with self._lock:
                if not self._closing:
                    raise
        finally:
            with self._lock:
                self._open.discard(conn)
            conn.close()

    def check(self):
        """Raises what a thread of this server raised so far."""
        self._accepter.check()
        with self._lock:
            workers = list(self._workers)
        for w in workers:
            w.check()

    def close(self):
        with self._lock:
            if self._closing:
                return
            self._closing = True
            conns = list(self._open)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept thread
        except OSError:
            pass
        for c in conns:  # and every handler blocked in a read
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            self._accepter.join()
            with self._lock:
                workers = list(self._workers)
            for w in workers:
                w.join()
        finally:
            self.sock.close()
