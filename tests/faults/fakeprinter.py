"""Network printers that misbehave in chosen ways, listening on 127.0.x.y:9100.

Each printer runs one accept loop on a thread of its own and records every connection:
when it was accepted, the bytes that arrived and how it ended.
"""

from __future__ import annotations

import socket
import struct
import threading
import time
from dataclasses import dataclass, field

PORT = 9100


@dataclass
class Connection:
    accepted_at: float
    data: bytearray = field(default_factory=bytearray)
    ended_at: float | None = None
    how: str = ""          # "eof" (sender closed), "reset" (we reset), "dropped" (we gave up),
                           # "peer-reset" (the sender reset)


class FakePrinter:
    """mode:
    sink      read everything until the sender closes
    blackhole accept and never read (tiny receive buffer, so the sender's writes stall)
    reset     read `limit` bytes, then reset the connection
    slow      read `chunk` bytes every `pause` seconds until the sender closes
    stall     read `limit` bytes, read nothing for `pause` seconds (paper out, cover open),
              then read on until the sender closes
    """

    def __init__(self, host: str, mode: str, *, limit: int = 32 * 1024, chunk: int = 16 * 1024,
                 pause: float = 0.02, rcvbuf: int | None = None, hold: float = 30.0):
        self.host, self.mode = host, mode
        self.limit, self.chunk, self.pause, self.hold = limit, chunk, pause, hold
        self.connections: list[Connection] = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf is None and mode in ("blackhole", "reset", "slow", "stall"):
            rcvbuf = 4096
        if rcvbuf:
            # Set before listen so accepted sockets inherit it and the window stays small.
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self._sock.bind((host, PORT))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True)]
        self._threads[0].start()

    def close(self) -> None:
        self._stop.set()
        for t in list(self._threads):
            t.join(timeout=5)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def wait_connections(self, n: int, timeout: float) -> list[Connection]:
        """Waits until `n` connections have ended (or the time runs out)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for c in self.connections if c.ended_at) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self.connections)

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            rec = Connection(accepted_at=time.monotonic())
            with self._cond:
                self.connections.append(rec)
            t = threading.Thread(target=self._serve, args=(conn, rec), daemon=True)
            self._threads.append(t)
            t.start()

    def _end(self, rec: Connection, how: str) -> None:
        with self._cond:
            rec.ended_at = time.monotonic()
            rec.how = how
            self._cond.notify_all()

    def _serve(self, conn: socket.socket, rec: Connection) -> None:
        conn.settimeout(0.2)
        deadline = time.monotonic() + self.hold
        try:
            if self.mode == "blackhole":
                # Never read; notice the sender going away by peeking at nothing.
                while not self._stop.is_set() and time.monotonic() < deadline:
                    time.sleep(0.05)
                    if _peer_gone(conn):
                        self._end(rec, "eof")
                        return
                self._end(rec, "dropped")
                return
            while not self._stop.is_set() and time.monotonic() < deadline:
                want = self.chunk if self.mode == "slow" else 65536
                if self.mode == "reset" or (self.mode == "stall" and len(rec.data) < self.limit):
                    want = min(want, self.limit - len(rec.data))
                try:
                    data = conn.recv(want)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    self._end(rec, "peer-reset")
                    return
                except ConnectionError:
                    self._end(rec, "eof")
                    return
                if not data:
                    self._end(rec, "eof")
                    return
                rec.data += data
                if self.mode == "reset" and len(rec.data) >= self.limit:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    conn.close()
                    self._end(rec, "reset")
                    return
                if self.mode == "slow":
                    time.sleep(self.pause)
                if self.mode == "stall" and len(rec.data) == self.limit:
                    self._stop.wait(self.pause)
            self._end(rec, "dropped")
        finally:
            try:
                conn.close()
            except OSError:
                pass


def _peer_gone(conn: socket.socket) -> bool:
    """True once the peer has closed or reset, even with unread data still queued."""
    try:
        state = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    except OSError:
        return True
    return state not in (_TCP_ESTABLISHED,)


_TCP_ESTABLISHED = 1
