"""Slow and hostile HTTP clients: trickled headers, crowds of idle and waiting connections,
a body sent byte by byte, malformed request lines and oversized headers. The agent must
answer each as it should and keep serving GET /health throughout."""

from __future__ import annotations

import json
import os
import selectors
import signal
import socket
import threading
import time

from agentlib import (AgentTestCase, TERMINAL, payload_of, read_response, read_until_closed,
                      ticket)

HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
LIMIT = 4 * 1024 * 1024


class HealthProbe:
    """Asks GET /health on fresh connections in the background and remembers how it went."""

    def __init__(self, agent, every: float = 0.25):
        self.agent, self.every = agent, every
        self.results: list[tuple[float, float, bool]] = []   # (asked at, took, ok)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)

    def _run(self):
        while not self._stop.wait(self.every):
            t = time.monotonic()
            ok = self.agent.health_ok(timeout=3)
            self.results.append((t, time.monotonic() - t, ok))

    def assert_healthy(self, case, at_least: int):
        failed = [r for r in self.results if not r[2]]
        case.assertEqual(failed, [], "GET /health failed or took over 3 s")
        case.assertGreaterEqual(len(self.results), at_least)


def open_sockets(agent, n: int) -> list[socket.socket]:
    socks = []
    for _ in range(n):
        s = socket.create_connection((agent.host, agent.port), timeout=10)
        socks.append(s)
    return socks


def closed_by_peer(sock: socket.socket) -> bool:
    try:
        sock.setblocking(False)
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


class HostileClients(AgentTestCase):
    def test_trickled_headers_are_cut_off_after_five_seconds(self):
        agent = self.new_agent().start()
        n = 200
        sel = selectors.DefaultSelector()
        opened, closed = {}, {}
        for s in open_sockets(agent, n):
            s.setblocking(False)
            s.send(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            opened[s] = time.monotonic()
            sel.register(s, selectors.EVENT_READ)
        with HealthProbe(agent) as probe:
            deadline = time.monotonic() + 15
            next_drip = time.monotonic()
            while len(closed) < n and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.1):
                    s = key.fileobj
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:       # a timeout answer (if any) has been read; now it is closed
                        closed[s] = time.monotonic()
                        sel.unregister(s)
                if time.monotonic() >= next_drip:
                    next_drip += 0.5
                    for s in opened:
                        if s not in closed:
                            try:
                                s.send(b"a")
                            except OSError:
                                pass
        for s in opened:
            s.close()
        self.assertEqual(len(closed), n, f"{n - len(closed)} trickling connections never cut off")
        lasted = sorted(closed[s] - opened[s] for s in closed)
        self.assertGreaterEqual(lasted[0], 4.5, "cut off before the header time limit")
        self.assertLess(lasted[-1], 9, "cut off long after the header time limit")
        probe.assert_healthy(self, at_least=10)
        self.assertAlive(agent)

    def test_idle_keepalive_crowd_and_waiting_callers(self):
        wait_limit = 8
        agent = self.new_agent(
            QVX_TCP_WHITELIST="127.0.91.0/24",       # 127.0.91.1 refuses: jobs stay pending
            QVX_MAX_ATTEMPTS="2", QVX_BACKOFF_SECONDS="300",
            QVX_WAIT_RESULT_TIMEOUT_SECONDS=str(wait_limit)).start()

        idle = open_sockets(agent, 1000)
        for s in idle:
            s.sendall(HEALTH)
        for s in idle:
            self.assertEqual(read_response(s).status, 200)

        stuck = agent.print_job(ticket(targetHost="127.0.91.1"))
        deadline = time.monotonic() + 10
        while agent.get_job(stuck["id"])["attempts"] < 1 and time.monotonic() < deadline:
            agent.request("GET", f"/jobs/{stuck['id']}?wait=1", timeout=wait_limit + 5)
        self.assertEqual(agent.get_job(stuck["id"])["status"], "pending")

        answers: list[tuple[str, float, int, dict]] = []
        lock = threading.Lock()
        go = threading.Event()

        def caller(kind: str, i: int) -> None:
            s = socket.create_connection((agent.host, agent.port), timeout=10)
            if kind == "get":
                req = f"GET /jobs/{stuck['id']}?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
            else:
                body = json.dumps(ticket(f"w{i}", targetHost="127.0.91.1")).encode()
                req = (f"POST /print?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
            go.wait(10)
            t = time.monotonic()
            try:
                s.sendall(req)
                r = read_response(s, timeout=wait_limit + 30)
                status, body = (r.status, r.json()) if r else (0, {})
            except (OSError, ValueError) as e:
                status, body = -1, {"exception": repr(e)}
            finally:
                s.close()
            with lock:
                answers.append((kind, time.monotonic() - t, status, body))

        callers = [threading.Thread(target=caller, args=("get" if i % 2 else "post", i)) for i in range(300)]
        for t in callers:
            t.start()
        go.set()
        released = time.monotonic()
        # New jobs showing up means the posting callers are past the enqueue and into the wait.
        deadline = time.monotonic() + wait_limit - 2
        while time.monotonic() < deadline:
            if len(agent.request("GET", "/jobs").json()["jobs"]) >= 50:
                break
            time.sleep(0.05)
        for _ in range(20):
            r = agent.request("GET", "/health", timeout=3)
            self.assertEqual(r.status, 200)
        for s in idle[:20]:            # the idle ones answer too
            s.sendall(HEALTH)
            self.assertEqual(read_response(s, timeout=3).status, 200)
        healthy_until = time.monotonic()
        for t in callers:
            t.join(timeout=wait_limit + 40)
        self.assertFalse(any(t.is_alive() for t in callers))
        self.assertLess(healthy_until - released, wait_limit - 1,
                        "GET /health waited for the blocked callers")

        self.assertEqual(len(answers), 300)
        for kind, took, status, body in answers:
            if kind == "get":
                self.assertEqual(status, 200, body)
                self.assertEqual(body["job"]["status"], "pending")
            else:
                self.assertEqual(status, 202, body)
                self.assertTrue(body["created"])
                self.assertNotIn(body["job"]["status"], TERMINAL)
            self.assertGreater(took, wait_limit - 1, "answered before the wait limit")

        # Idle keep-alive connections are not reaped; every one still serves a request.
        dropped = [s for s in idle if closed_by_peer(s)]
        self.assertEqual(len(dropped), 0, "idle keep-alive connections were closed")
        for s in idle:
            s.sendall(HEALTH)
        for s in idle:
            self.assertEqual(read_response(s).status, 200)
            s.close()
        self.assertAlive(agent)

    def test_four_mebibyte_body_one_byte_at_a_time(self):
        agent = self.new_agent().start()
        head = json.dumps(ticket("x")).encode()
        text_len = LIMIT - len(head) - 100
        body = json.dumps(ticket("x" * text_len)).encode()
        body += b" " * (LIMIT - len(body))
        self.assertEqual(len(body), LIMIT)
        s = socket.create_connection((agent.host, agent.port), timeout=10)
        s.sendall((f"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode())
        # Nagle's algorithm stays on, so the kernel may merge bytes; the server still sees
        # a stream that arrives in small and uneven pieces over many seconds.
        with HealthProbe(agent, every=1) as probe:
            view = memoryview(body)
            started = time.monotonic()
            for i in range(len(body)):
                s.send(view[i:i + 1])
                if time.monotonic() - started > 300:
                    self.fail("could not send the body within 300 s")
            r = read_response(s, timeout=60)
        s.close()
        self.assertEqual(r.status, 202, r)
        payload = payload_of(r.json()["job"])
        # Iniciar (2 bytes), the text, Feed 2 (2 bytes), Corte (4 bytes).
        self.assertEqual(len(payload), text_len + 8)
        self.assertEqual(payload[2:2 + text_len], b"x" * text_len)
        probe.assert_healthy(self, at_least=1)
        self.assertAlive(agent)

    def test_pipelined_requests_and_stalled_bodies(self):
        agent = self.new_agent().start()
        # 200 requests in one write: every one answered, in order, on the same connection.
        s = socket.create_connection((agent.host, agent.port), timeout=10)
        paths = [("/health", 200), ("/nope", 404), ("/jobs", 200), ("//health", 301)] * 50
        s.sendall(b"".join(f"GET {p} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode() for p, _ in paths))
        buf = bytearray()
        got = [read_response(s, buf=buf).status for _ in paths]
        s.close()
        self.assertEqual(got, [want for _, want in paths])

        # Bodies that stop arriving hold no handler: printing goes on for everyone else.
        stalled = open_sockets(agent, 300)
        for s in stalled:
            s.sendall(b"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"operaciones\":")
        job = agent.print_job(ticket("entre bloqueados"), query="?wait=1", expect=(200,))
        self.assertEqual(job["status"], "done")
        for s in stalled:
            s.close()
        self.assertEqual(len(agent.request("GET", "/jobs").json()["jobs"]), 1)
        self.assertAlive(agent)

    def test_body_beyond_four_mebibytes_is_cut(self):
        agent = self.new_agent().start()
        doc = json.dumps(ticket("y" * 1000)).encode()
        padded = doc + b" " * (LIMIT - len(doc))
        cases = [
            # (body, expected status, why)
            (padded + b"trailing garbage beyond the limit", 202, "the cut drops what follows"),
            (json.dumps(ticket("z" * LIMIT)).encode(), 400, "the document itself is cut"),
        ]
        for body, want, why in cases:
            with self.subTest(why=why):
                s = socket.create_connection((agent.host, agent.port), timeout=10)
                s.sendall((f"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n").encode())
                try:
                    s.sendall(body)
                except OSError:
                    pass     # the server may stop reading at the limit and close
                r = read_response(s, timeout=30)
                s.close()
                self.assertIsNotNone(r)
                self.assertEqual(r.status, want, r)
                if want == 400:
                    self.assertTrue(r.json()["error"].startswith("json invalido: "), r.json())
        self.assertEqual(len(agent.request("GET", "/jobs").json()["jobs"]), 1)
        self.assertAlive(agent)

    def test_malformed_request_lines(self):
        agent = self.new_agent().start()
        refuse = range(400, 500)
        # Forms that RFC 9112 lets a server either refuse or read leniently.
        lenient = [*refuse, 200, 505]
        cases = [
            (b"GARBAGE\r\n\r\n", refuse),
            (b"GET\r\n\r\n", refuse),
            (b"GET /health\r\n\r\n", refuse),
            (b"GET /health HTTP/9.9\r\nHost: x\r\n\r\n", [*refuse, 505]),
            (b"GET /health HTTP/1.1 extra\r\nHost: x\r\n\r\n", refuse),
            (b"GET  /health  HTTP/1.1\r\nHost: x\r\n\r\n", lenient),
            (b"G\x00T /health HTTP/1.1\r\nHost: x\r\n\r\n", refuse),
            (b"\xff\xfe\xfd\r\n\r\n", refuse),
            (b"\r\n\r\n\r\n\r\n", refuse),
            (b"GET /he alth HTTP/1.1\r\nHost: x\r\n\r\n", refuse),
            (b"GET /health HTTP/1.1\r\nNo colon here\r\n\r\n", refuse),
            (b"GET /health HTTP/1.1\r\n: empty name\r\n\r\n", refuse),
            (b"GET /health HTTP/1.1\r\nHost: x\r\n folded: line\r\n\r\n", lenient),
            (b"GET /health HTTP/1.1\n\n", lenient),
            (b"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", refuse),
            (b"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", refuse),
            (b"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", refuse),
            (b"POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", refuse),
            # Either refused outright or read as an empty chunked body, which is no valid request.
            (b"POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", refuse),
        ]
        for raw, allowed in cases:
            with self.subTest(raw=raw[:60]):
                s = socket.create_connection((agent.host, agent.port), timeout=10)
                s.sendall(raw)
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                data, closed = read_until_closed(s, timeout=10)
                s.close()
                self.assertTrue(closed, "the connection was left open after bad input")
                if data:
                    self.assertTrue(data.startswith(b"HTTP/1."), data[:200])
                    self.assertIn(int(data.split(b" ", 2)[1]), allowed, data[:300])
                self.assertAlive(agent)
        self.assertEqual(agent.request("GET", "/jobs").json()["jobs"], [])

    def test_oversized_headers_get_431(self):
        agent = self.new_agent().start()
        cases = [
            ("one huge header", [("X-Big", "a" * (100 * 1024))], 431),
            ("many headers", [(f"X-H{i}", "b" * 40) for i in range(3000)], 431),
            ("a large but acceptable header", [("X-Ok", "c" * (16 * 1024))], 200),
        ]
        for name, headers, want in cases:
            with self.subTest(name):
                s = socket.create_connection((agent.host, agent.port), timeout=10)
                raw = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                raw += b"".join(f"{k}: {v}\r\n".encode() for k, v in headers) + b"\r\n"
                try:
                    s.sendall(raw)
                except OSError:
                    pass     # the server may answer and close before reading everything
                r = read_response(s, timeout=10)
                s.close()
                self.assertIsNotNone(r, "closed without an answer")
                self.assertEqual(r.status, want, r)
        # A very long request target is refused too, whatever the exact 4xx.
        s = socket.create_connection((agent.host, agent.port), timeout=10)
        try:
            s.sendall(b"GET /health?" + b"q" * (200 * 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        except OSError:
            pass
        r = read_response(s, timeout=10)
        s.close()
        self.assertIsNotNone(r)
        self.assertIn(r.status, (400, 414, 431), r)
        self.assertAlive(agent)


class SilentPrintService:
    """A print service socket (CUPS_SERVER) that accepts every connection and never answers."""

    def __init__(self, path: str):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.held: list[socket.socket] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                continue

    @property
    def accepted(self) -> int:
        return len(self.held)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for s in self.held:
            s.close()
        self.sock.close()


def thread_count(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class StarvingClients(AgentTestCase):
    """Clients that would hold what others need: a body that stops, a listing that hangs, a
    crowd of previews, the framing that must end a connection."""

    def test_a_stalled_body_ends_with_408_and_the_connection(self):
        agent = self.new_agent().start()
        s = socket.create_connection((agent.host, agent.port), timeout=10)
        try:
            s.sendall(b"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 1000\r\n\r\n{\"operaciones\":")
            t = time.monotonic()
            data, closed = read_until_closed(s, 20)
            took = time.monotonic() - t
        finally:
            s.close()
        self.assertTrue(closed, "the connection stays open")
        self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data[:80])
        self.assertGreater(took, 8)
        self.assertLess(took, 13)
        self.assertTrue(agent.health_ok())

    def test_http10_with_transfer_encoding_closes_after_the_answer(self):
        agent = self.new_agent().start()
        for version in (b"1.0", b"1.1"):
            with self.subTest(version=version):
                s = socket.create_connection((agent.host, agent.port), timeout=10)
                try:
                    s.sendall(b"GET /health HTTP/" + version + b"\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HEALTH)
                    data, closed = read_until_closed(s, 3)
                finally:
                    s.close()
                answers = data.count(b"HTTP/1.1 200 ")
                if version == b"1.0":
                    self.assertTrue(closed)
                    self.assertEqual(answers, 1, data)
                    self.assertIn(b"Connection: close", data)
                else:
                    self.assertEqual(answers, 2, data)

    def test_hung_printer_listing_holds_one_thread_not_the_api_nor_the_stop(self):
        sock_path = str(self.tmp / "cups.sock")
        service = SilentPrintService(sock_path)
        self.addCleanup(service.close)
        old = os.environ.get("CUPS_SERVER")
        os.environ["CUPS_SERVER"] = sock_path
        try:
            agent = self.new_agent(QVX_PRINTER_STUB_DIR="", QVX_TCP_WHITELIST="127.0.182.0/24",
                                   QVX_MAX_ATTEMPTS="2", QVX_BACKOFF_SECONDS="300").start()
        finally:
            if old is None:
                os.environ.pop("CUPS_SERVER", None)
            else:
                os.environ["CUPS_SERVER"] = old
        before = thread_count(agent.proc.pid)
        listers = [socket.create_connection((agent.host, agent.port), timeout=10) for _ in range(12)]
        self.addCleanup(lambda: [s.close() for s in listers])
        # One asks on a connection that has served a preview before: whether a request holds
        # the drain is decided for each request anew.
        small = json.dumps(ticket("vista")).encode()
        listers[0].sendall(b"POST /preview HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           b"Content-Length: " + str(len(small)).encode() + b"\r\n\r\n" + small)
        self.assertEqual(read_response(listers[0]).status, 200)
        for s in listers:
            s.sendall(b"GET /printers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        deadline = time.monotonic() + 5
        while service.accepted == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(service.accepted, 1, "the listing never reached the print service")
        time.sleep(0.5)
        for method, path, body in [("GET", "/jobs", None), ("GET", "/health", None),
                                   ("POST", "/print", ticket(targetHost="127.0.182.9"))]:
            t = time.monotonic()
            r = agent.request(method, path, body, timeout=5)
            self.assertIn(r.status, (200, 202), f"{method} {path}")
            self.assertLess(time.monotonic() - t, 1.0, f"{method} {path} waited behind the listing")
        self.assertEqual(service.accepted, 1, "more than one listing ran at once")
        self.assertLessEqual(thread_count(agent.proc.pid), before + 1)
        # Nothing prints: the stop waits for no listing.
        t = time.monotonic()
        agent.proc.send_signal(signal.SIGINT)
        agent.proc.wait(timeout=15)
        self.assertLess(time.monotonic() - t, 3.0, "the stop waited for the listing")
        self.assertEqual(agent.proc.returncode, 0)

    def test_previews_beyond_their_pool_get_503_and_prints_do_not_wait(self):
        agent = self.new_agent().start()
        # Image-form QR codes: tens of milliseconds of drawing each.
        ops = [{"nombre": "ImprimirCodigoQR", "argumentos": [f"https://pos.example/t/{i}" * 4, 6, "H", True]}
               for i in range(48)]
        preview = json.dumps({"operaciones": ops}).encode()
        head = (f"POST /preview HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(preview)}\r\n\r\n").encode()
        crowd = [socket.create_connection((agent.host, agent.port), timeout=30) for _ in range(48)]
        self.addCleanup(lambda: [s.close() for s in crowd])
        for s in crowd:
            s.sendall(head + preview)
        time.sleep(0.2)
        for method, path, body in [("GET", "/jobs", None), ("POST", "/print", ticket())]:
            t = time.monotonic()
            r = agent.request(method, path, body, timeout=10)
            self.assertIn(r.status, (200, 202), f"{method} {path}")
            self.assertLess(time.monotonic() - t, 1.0, f"{method} {path} waited behind the previews")
        statuses = []
        for s in crowd:
            r = read_response(s, timeout=60)
            statuses.append(r.status)
            if r.status == 503:
                self.assertEqual(r.header("Retry-After"), "1")
        self.assertIn(200, statuses)
        self.assertIn(503, statuses)
        self.assertEqual(set(statuses), {200, 503})

