"""Crowds as a hostile local client would bring them, with the agent started under the open-file
limit a service manager gives by default: ten thousand callers waiting on one job, stalled
uploads, idle keep-alive connections, and a hard limit far below the crowd. Throughout, GET
/health, GET /jobs and POST /print answer within a second, waiters are answered at their
deadline, and an orderly stop keeps to the drain.

Thread count and resident memory of the agent are printed for each crowd."""

from __future__ import annotations

import base64
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import tempfile
import threading
import time
from pathlib import Path

from agentlib import AgentTestCase, big_ticket, read_until_closed, ticket
from fakeprinter import FakePrinter

REFUSING = "127.0.181.2"      # whitelisted, nobody listens: jobs fail and wait 300 s for a retry
BLACKHOLE = "127.0.181.1"     # accepts and never reads


def soft_limit(n: int):
    def set_limit():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))
    return set_limit


def hard_limit(n: int):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return set_limit


def proc_status(pid: int) -> tuple[int, int]:
    """(threads, resident KiB) of a process."""
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, rss


def thread_names(pid: int) -> dict[str, int]:
    """How many threads of the process bear each name, the main thread left out."""
    names: dict[str, int] = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        if int(task.name) == pid:
            continue
        try:
            name = (task / "comm").read_text().strip()
        except FileNotFoundError:  # ended meanwhile
            continue
        name = name.rstrip("0123456789-") or name  # numbered pool threads count as one name
        names[name] = names.get(name, 0) + 1
    return names


def request_bytes(method: str, path: str, body: bytes | None = None) -> bytes:
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + (body or b"")


class Crowd:
    """Many non-blocking client sockets driven by one selector: each sends its bytes once and
    collects one answer (status, time it came)."""

    def __init__(self, agent):
        self.agent = agent
        self.sel = selectors.DefaultSelector()
        self.conns: dict[socket.socket, dict] = {}

    def add(self, data: bytes, tag=None) -> None:
        s = socket.create_connection((self.agent.host, self.agent.port), timeout=10)
        s.sendall(data)
        s.setblocking(False)
        self.conns[s] = {"sent": time.monotonic(), "buf": b"", "status": None, "at": None, "tag": tag}
        self.sel.register(s, selectors.EVENT_READ)

    def pump(self, until: float) -> None:
        while time.monotonic() < until and any(c["status"] is None for c in self.conns.values()):
            for key, _ in self.sel.select(timeout=max(0.0, min(0.2, until - time.monotonic()))):
                s = key.fileobj
                c = self.conns[s]
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.sel.unregister(s)
                    if c["status"] is None:
                        c["status"], c["at"] = -1, time.monotonic()
                    continue
                c["buf"] += chunk
                head, sep, rest = c["buf"].partition(b"\r\n\r\n")
                if not sep:
                    continue
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(rest) >= length and c["status"] is None:
                    c["status"], c["at"] = int(head.split()[1]), time.monotonic()

    def answered(self) -> list[dict]:
        return [c for c in self.conns.values() if c["status"] is not None]

    def close(self) -> None:
        for s in self.conns:
            try:
                self.sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()
        self.conns.clear()
        self.sel.close()


class CrowdCase(AgentTestCase):
    def start_agent(self, preexec, **settings):
        # The queue on a memory file system: thousands of snapshot writes are not what is tried.
        shm = tempfile.mkdtemp(prefix="qvx-crowd-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.addCleanup(lambda: __import__("shutil").rmtree(shm, ignore_errors=True))
        settings.setdefault("QVX_QUEUE_FILE", os.path.join(shm, "print_queue.json"))
        settings.setdefault("QVX_PRINTER_STUB_DIR", "")
        return self.new_agent(**settings).start(preexec=preexec)

    def assert_serving(self, agent, label: str) -> None:
        """GET /health, GET /jobs and POST /print each answer within one second."""
        for method, path, body in [("GET", "/health", None), ("GET", "/jobs", None),
                                   ("POST", "/print", ticket(targetHost=REFUSING))]:
            t = time.monotonic()
            r = agent.request(method, path, body, timeout=5)
            took = time.monotonic() - t
            self.assertIn(r.status, (200, 202), f"{label}: {method} {path}")
            self.assertLess(took, 1.0, f"{label}: {method} {path} took {took:.2f} s")
        threads, rss = proc_status(agent.proc.pid)
        names = thread_names(agent.proc.pid)
        shown = " ".join(f"{n}:{c}" for n, c in sorted(names.items()))
        print(f"\n  [{label}] agent threads={threads} rss={rss // 1024} MiB ({shown})", flush=True)
        # A thread named for its work is one a technician can tell apart in `top -H` or gdb.
        self.assertEqual([n for n in names if not n.startswith("qvx-")], [], f"{label}: unnamed threads")

    def assert_orderly_stop(self, agent, limit: float) -> None:
        t = time.monotonic()
        agent.stop(timeout=limit + 5)
        took = time.monotonic() - t
        self.assertEqual(agent.proc.returncode, 0)
        self.assertLess(took, limit, f"orderly stop took {took:.1f} s")


class Crowds(CrowdCase):
    def test_ten_thousand_waiters_on_one_job_and_a_thousand_on_others(self):
        wait = 12
        with FakePrinter(BLACKHOLE, "blackhole", hold=120):
            agent = self.start_agent(
                soft_limit(1024), QVX_TCP_WHITELIST="127.0.181.0/24", QVX_MAX_ATTEMPTS="2",
                QVX_BACKOFF_SECONDS="300", QVX_PRINT_TCP_TIMEOUT_SECONDS="60",
                QVX_WAIT_RESULT_TIMEOUT_SECONDS=str(wait))
            # The worker sits on a print the printer never reads; everything behind it stays pending.
            agent.print_job(big_ticket(512 * 1024, targetHost=BLACKHOLE))
            one = agent.print_job(ticket("one", targetHost=REFUSING))
            others = [agent.print_job(ticket(f"o{i}", targetHost=REFUSING)) for i in range(1000)]
            crowd = Crowd(agent)
            try:
                for i in range(10000):
                    crowd.add(request_bytes("GET", f"/jobs/{one['id']}?wait=1"), "one")
                for job in others:
                    crowd.add(request_bytes("GET", f"/jobs/{job['id']}?wait=1"), "other")
                crowd.pump(time.monotonic() + 0.5)
                self.assertEqual(crowd.answered(), [], "a waiter was answered before its deadline")
                self.assert_serving(agent, "11,000 waiters")
                last_sent = max(c["sent"] for c in crowd.conns.values())
                crowd.pump(last_sent + wait + 5)
                answers = crowd.answered()
                self.assertEqual(len(answers), 11000)
                late = [c["at"] - c["sent"] for c in answers if abs(c["at"] - c["sent"] - wait) > 1.0]
                self.assertEqual(late[:5], [], f"{len(late)} waiters not answered at their deadline")
                self.assertTrue(all(c["status"] == 200 for c in answers))
                # Waiting again, then stopping: the drain ends the waits' connections within
                # its 10 s; the print in progress ends at its own I/O deadline.
                for i in range(2000):
                    crowd.add(request_bytes("GET", f"/jobs/{one['id']}?wait=1"), "again")
                self.assert_orderly_stop(agent, 10 + 60 + 3)
            finally:
                crowd.close()

    def test_two_thousand_stalled_uploads(self):
        agent = self.start_agent(soft_limit(1024), QVX_TCP_WHITELIST="127.0.181.0/24",
                                 QVX_MAX_ATTEMPTS="2", QVX_BACKOFF_SECONDS="300")
        body = json.dumps(ticket("stalled", targetHost=REFUSING)).encode()
        crowd = Crowd(agent)
        try:
            for _ in range(2000):
                head = request_bytes("POST", "/print", body)
                crowd.add(head[: len(head) - len(body) // 2])
            crowd.pump(time.monotonic() + 0.5)
            self.assert_serving(agent, "2,000 stalled uploads")
            self.assertEqual(crowd.answered(), [])
            # Stalled uploads are requests in progress: the drain waits for them, no longer.
            self.assert_orderly_stop(agent, 10 + 3)
        finally:
            crowd.close()

    def test_three_thousand_idle_keepalive_connections(self):
        agent = self.start_agent(soft_limit(1024), QVX_TCP_WHITELIST="127.0.181.0/24",
                                 QVX_MAX_ATTEMPTS="2", QVX_BACKOFF_SECONDS="300")
        crowd = Crowd(agent)
        try:
            for _ in range(3000):
                crowd.add(request_bytes("GET", "/health"))
            crowd.pump(time.monotonic() + 20)
            self.assertEqual(sum(1 for c in crowd.answered() if c["status"] == 200), 3000)
            self.assert_serving(agent, "3,000 idle keep-alive")
            self.assert_orderly_stop(agent, 3)
        finally:
            crowd.close()

    def test_hard_limit_256_with_a_thousand_clients(self):
        agent = self.start_agent(hard_limit(256), QVX_TCP_WHITELIST="127.0.181.0/24",
                                 QVX_MAX_ATTEMPTS="2", QVX_BACKOFF_SECONDS="300")
        # A print whose body is half sent when the crowd arrives: its connection is accepted and
        # in progress (idle ones make room for new clients at the cap).
        body = json.dumps(ticket("reserve", targetHost=REFUSING)).encode()
        whole = request_bytes("POST", "/print", body)
        early = socket.create_connection((agent.host, agent.port), timeout=10)
        early.sendall(whole[:-10])
        time.sleep(0.3)
        holders = []
        try:
            for _ in range(1000):
                holders.append(socket.create_connection((agent.host, agent.port), timeout=10))
            time.sleep(1)
            # Its print is still filed: the snapshot write finds a descriptor.
            early.sendall(whole[-10:])
            answer = early.recv(65536)
            self.assertIn(b" 202 ", answer.split(b"\r\n")[0])
            self.assertTrue(agent.alive())
        finally:
            for s in holders:
                s.close()
            early.close()
        # Once the crowd has gone, everything answers at once.
        deadline = time.monotonic() + 5
        while not agent.health_ok(timeout=1) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assert_serving(agent, "after 1,000 clients at hard limit 256")
        self.assert_orderly_stop(agent, 3)


class Starvation(CrowdCase):
    """What a careless or hostile crowd would hold for ever: the body budget, abandoned posts,
    answers nobody reads, the descriptor cap, and the stop."""

    def test_uploads_one_byte_short_leave_room_for_a_ticket_and_end_with_408(self):
        agent = self.start_agent(soft_limit(1024), QVX_TCP_WHITELIST="127.0.181.0/24",
                                 QVX_MAX_ATTEMPTS="2", QVX_BACKOFF_SECONDS="300")
        limit = 4 * 1024 * 1024
        chunk = b" " * (1 << 20)
        stalled = []
        try:
            for _ in range(64):
                s = socket.create_connection((agent.host, agent.port), timeout=30)
                s.sendall(f"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {limit}\r\n\r\n".encode())
                stalled.append(s)

            # Sent from threads: the agent stops reading those past the budget.
            def fill(s):
                try:
                    left = limit - 1
                    while left > 0:
                        left -= s.send(chunk[: min(left, len(chunk))])
                except OSError:
                    pass

            senders = [threading.Thread(target=fill, args=(s,), daemon=True) for s in stalled]
            for t in senders:
                t.start()
            time.sleep(2)
            t0 = time.monotonic()
            r = agent.request("POST", "/print", big_ticket(8700, targetHost=REFUSING), timeout=5)
            self.assertEqual(r.status, 202)
            self.assertLess(time.monotonic() - t0, 1.0, "the ticket waited behind the uploads")
            self.assert_serving(agent, "64 uploads one byte short of 4 MiB")
            # No progress for 10 s: each upload ends with 408 and its connection.
            answers = []
            for s in stalled:
                data, closed = read_until_closed(s, 40)
                answers.append((data[:12], closed))
            self.assertEqual(set(answers), {(b"HTTP/1.1 408", True)})
        finally:
            for s in stalled:
                s.close()

    def test_abandoned_posts_are_noticed_at_the_descriptor_limit(self):
        agent = self.start_agent(hard_limit(1024), QVX_TCP_WHITELIST="127.0.181.0/24",
                                 QVX_MAX_ATTEMPTS="2", QVX_BACKOFF_SECONDS="300",
                                 QVX_WAIT_RESULT_TIMEOUT_SECONDS="120")
        job = agent.print_job(ticket("nunca", targetHost=REFUSING))
        wait = request_bytes("GET", f"/jobs/{job['id']}?wait=1")
        big = json.dumps(big_ticket(2 << 20, targetHost=REFUSING)).encode()
        part = request_bytes("POST", "/print", big)[: 200 * 1024]
        for round_ in range(2):
            socks = []
            for i in range(900):
                s = socket.create_connection((agent.host, agent.port), timeout=10)
                s.sendall(wait if i % 2 else part)
                socks.append(s)
            time.sleep(0.5)
            for s in socks:
                s.close()
            # Their descriptors come back: the next crowd and /health get in.
            deadline = time.monotonic() + 5
            while not agent.health_ok(timeout=1) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assert_serving(agent, f"after 900 abandoned posts, round {round_ + 1}")
        self.assert_orderly_stop(agent, 3)

    def big_jobs_agent(self):
        """An agent whose GET /jobs answer is about 107 MB: five jobs of 16 MiB."""
        shm = tempfile.mkdtemp(prefix="qvx-crowd-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.addCleanup(lambda: shutil.rmtree(shm, ignore_errors=True))
        queue = os.path.join(shm, "print_queue.json")
        raw = base64.b64encode(os.urandom(16 << 20)).decode()
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        jobs = [{"id": f"job_{i:016x}", "requestId": "", "printerName": "Caja", "source": "t",
                 "rawBase64": raw, "status": "done", "attempts": 1, "maxAttempts": 4,
                 "createdAt": stamp, "updatedAt": stamp, "nextAttemptAt": stamp} for i in range(5)]
        with open(queue, "w") as f:
            json.dump(jobs, f)
        del raw, jobs
        agent = self.start_agent(soft_limit(1024), QVX_QUEUE_FILE=queue, QVX_JOB_RETENTION_MINUTES="600")
        self.assertEqual(len(agent.request("GET", "/jobs").json()["jobs"]), 5)
        return agent

    def never_reading(self, agent, n: int) -> list[socket.socket]:
        readers = []
        for _ in range(n):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((agent.host, agent.port))
            s.sendall(request_bytes("GET", "/jobs"))
            readers.append(s)
        self.addCleanup(lambda: [s.close() for s in readers])
        return readers

    def test_readers_that_never_read_hold_a_bounded_amount_of_memory(self):
        agent = self.big_jobs_agent()
        time.sleep(0.5)
        _, before = proc_status(agent.proc.pid)
        self.never_reading(agent, 12)
        time.sleep(4)
        _, after = proc_status(agent.proc.pid)
        grown = (after - before) // 1024
        print(f"\n  [12 readers of 107 MB answers that never read] rss grew {grown} MiB", flush=True)
        self.assertLess(grown, 450, "answers nobody reads pile up")
        self.assertTrue(agent.health_ok(timeout=2))

    def test_an_answer_not_taken_for_30_seconds_ends_its_connection(self):
        agent = self.big_jobs_agent()
        self.never_reading(agent, 2)   # they hold the answers budget between them
        time.sleep(1)
        t = time.monotonic()
        r = agent.request("GET", "/jobs", timeout=60)
        took = time.monotonic() - t
        self.assertEqual(r.status, 200)
        self.assertEqual(len(r.json()["jobs"]), 5)
        # Its turn came when the write deadline closed the two that never read.
        self.assertGreater(took, 25)
        self.assertLess(took, 40)

    def test_fifteen_hundred_connections_at_the_cap_are_served_at_once(self):
        agent = self.start_agent(hard_limit(1024))
        crowd = Crowd(agent)
        try:
            t = time.monotonic()
            for _ in range(1500):
                crowd.add(request_bytes("GET", "/health"))
                crowd.pump(time.monotonic())
            crowd.pump(time.monotonic() + 10)
            took = time.monotonic() - t
            served = sum(1 for c in crowd.answered() if c["status"] == 200)
            self.assertEqual(served, 1500)
            self.assertLess(took, 5.0, f"1,500 connections took {took:.1f} s")
        finally:
            crowd.close()
        self.assert_orderly_stop(agent, 3)

    def test_callers_waiting_at_the_end_of_the_drain_get_their_job_as_it_stands(self):
        with FakePrinter(BLACKHOLE, "blackhole", hold=60):
            agent = self.start_agent(soft_limit(1024), QVX_TCP_WHITELIST="127.0.181.0/24",
                                     QVX_PRINT_TCP_TIMEOUT_SECONDS="14", QVX_WAIT_RESULT_TIMEOUT_SECONDS="60")
            crowd = Crowd(agent)
            try:
                body = json.dumps(big_ticket(3_900_000, targetHost=BLACKHOLE)).encode()
                crowd.add(request_bytes("POST", "/print?wait=1", body))
                crowd.pump(time.monotonic() + 1)
                t = time.monotonic()
                agent.proc.send_signal(signal.SIGINT)
                crowd.pump(time.monotonic() + 13)
                answered = crowd.answered()
                self.assertEqual([c["status"] for c in answered], [202])
                self.assertGreater(answered[0]["at"] - t, 9)
                self.assertLess(answered[0]["at"] - t, 12)
                rest = answered[0]["buf"].partition(b"\r\n\r\n")[2]
                self.assertIn(json.loads(rest)["job"]["status"], ("printing", "pending"))
                agent.proc.wait(timeout=20)
            finally:
                crowd.close()
