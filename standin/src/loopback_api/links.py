"""A slow link between a client and the loopback API: a TCP proxy on a loopback address that carries what the client
sends at a steady rate (and what the API answers at full speed), for runners whose outputs take long on the wire.

    with LoopbackAPI() as api, ThrottledLink(api.address, bytes_per_second=2 << 20) as link:
        ... a runner with base_url=link.base_url ...
        link.rate = 0          # the link stops carrying the client's bytes (connections stay open)
        link.rate = 1 << 20    # and goes on at 1 MiB/s
        link.limit = link.carried + (1 << 20)  # stops again once it has carried 1 MiB more
        link.limit = None      # and goes on

The rate is that of the whole link: every connection through it shares it. The proxy's sockets keep small
buffers (`buffer_bytes`), so that what the client has written is on its way at the link's rate, not held ahead
of it by the kernel; the client's own socket still holds what its kernel buffers.
"""

from __future__ import annotations

import socket
import threading
import time

# The pieces in which the client's bytes are carried: about a hundredth of a second of the link each.
_SLICES_PER_SECOND = 100


class ThrottledLink:
    """A TCP proxy from a loopback port to `target` ("host:port"), carrying the client's bytes at `bytes_per_second`
    (`rate`, which may be changed at any time; 0 stops the link) and the target's at full speed."""

    def __init__(self, target: str, bytes_per_second: float, *, host: str = "127.0.0.1",
                 buffer_bytes: int = 64 * 1024) -> None:
        target_host, _, target_port = target.rpartition(":")
        self._target = (target_host, int(target_port))
        self._rate = float(bytes_per_second)
        self._buffer_bytes = buffer_bytes
        self._lock = threading.Condition()
        self._budget = 0.0  # bytes the link may carry now, shared by its connections
        self._taken = 0  # bytes taken from the budget and not yet carried (the pieces under way)
        self._budget_at = time.monotonic()
        self._closed = False
        self._sockets: list[socket.socket] = []
        self._limit: int | None = None
        self.carried = 0  # bytes of the client's carried so far
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Set before listen(): an accepted socket takes its buffers (and its advertised window) from here.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer_bytes)
        self._listener.bind((host, 0))
        self._listener.listen(64)
        self.address = f"{host}:{self._listener.getsockname()[1]}"
        self.base_url = f"http://{self.address}"
        self._acceptor = threading.Thread(target=self._accept, name="throttled-link", daemon=True)
        self._acceptor.start()

    @property
    def rate(self) -> float:
        """Bytes a second that the link carries from the client (0: none)."""
        return self._rate

    @rate.setter
    def rate(self, bytes_per_second: float) -> None:
        with self._lock:
            self._refill()
            self._rate = float(bytes_per_second)
            self._lock.notify_all()

    @property
    def limit(self) -> int | None:
        """The count of `carried` at which the link stops, whatever its rate (None: no such count)."""
        return self._limit

    @limit.setter
    def limit(self, carried: int | None) -> None:
        with self._lock:
            self._limit = carried
            self._lock.notify_all()

    def close(self) -> None:
        """Stops the link: no new connection, and the open ones are closed."""
        with self._lock:
            self._closed = True
            self._lock.notify_all()
            sockets = list(self._sockets)
        for s in [self._listener, *sockets]:
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self) -> "ThrottledLink":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _refill(self) -> None:
        now = time.monotonic()
        # At most a slice's worth may gather while nothing is carried: a link that idles does not then burst.
        self._budget = min(self._budget + (now - self._budget_at) * self._rate, self._slice())
        self._budget_at = now

    def _slice(self) -> float:
        return max(self._rate / _SLICES_PER_SECOND, 1.0)

    def _take(self, wanted: int) -> int:
        """Waits until the link may carry some bytes, and takes up to `wanted` of them (0 once closed)."""
        with self._lock:
            while True:
                if self._closed:
                    return 0
                self._refill()
                room = wanted if self._limit is None else min(wanted, self._limit - self.carried - self._taken)
                if self._rate > 0 and self._budget >= 1 and room >= 1:
                    n = int(min(room, self._budget))
                    self._budget -= n
                    self._taken += n
                    return n
                wait = (1 - self._budget) / self._rate if self._rate > 0 and room >= 1 else None
                self._lock.wait(timeout=wait)

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self._target)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self._buffer_bytes)
            with self._lock:
                if self._closed:
                    client.close()
                    server.close()
                    return
                self._sockets += [client, server]
            threading.Thread(target=self._carry, args=(client, server, True), name="throttled-up", daemon=True).start()
            threading.Thread(target=self._carry, args=(server, client, False), name="throttled-down",
                             daemon=True).start()

    def _carry(self, source: socket.socket, sink: socket.socket, throttled: bool) -> None:
        try:
            while True:
                n = self._take(int(self._slice())) if throttled else 1 << 16
                if n == 0:
                    break
                data = source.recv(n)
                if throttled:
                    with self._lock:
                        self._budget += n - len(data)  # what was not there to carry stays for the next piece
                        self._taken -= n
                        self.carried += len(data)
                        self._lock.notify_all()
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
