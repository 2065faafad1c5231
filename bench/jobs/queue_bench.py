#!/usr/bin/env python3
"""The queue at shop scale, with the defaults and with QVX_PRINT_LANES and QVX_QUEUE_JOURNAL on,
side by side in one run: the agent binary over loopback, network printers faked on 127.x
addresses (port 9100). Prints "key<TAB>value<TAB>unit<TAB>note" lines and the ratios.

  bench/jobs/queue_bench.py --agent build/release/quorvex_printing_service [--quick]
"""

from __future__ import annotations

import argparse
import base64
import faulthandler
import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

NET = f"127.{random.randint(100, 200)}.{random.randint(1, 250)}"


class Printer:
    """sink: reads everything; dead: never accepts, and its full backlog drops every further
    connection attempt, so a connect hangs until the agent's time limit."""

    def __init__(self, host: str, mode: str = "sink"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 9100))
        self.mode, self.held, self.stop = mode, [], threading.Event()
        if mode == "dead":
            self.sock.listen(0)
            for _ in range(2):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex((host, 9100))
                self.held.append(c)
            return
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    @staticmethod
    def _drain(conn):
        with conn:
            conn.settimeout(30)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def close(self):
        self.stop.set()
        for c in self.held:
            c.close()
        self.sock.close()


def ticket(host: str, size: int = 100) -> bytes:
    ops = [{"nombre": "EscribirTexto", "argumentos": ["x" * size]}, {"nombre": "Corte"}]
    return json.dumps({"operaciones": ops, "targetHost": host}).encode()


def rfc3339(t: float) -> str:
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def retained_queue(path: Path, n: int) -> None:
    now = rfc3339(time.time())
    raw = base64.b64encode(bytes(random.getrandbits(8) for _ in range(4096))).decode()
    jobs = [{"id": f"old{i:06d}", "printerName": "Caja", "rawBase64": raw, "status": "done", "attempts": 1,
             "maxAttempts": 4, "createdAt": now, "updatedAt": now, "nextAttemptAt": now} for i in range(n)]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(jobs))


class Agent:
    def __init__(self, binary: str, work: Path, fast: bool, retained: int = 0):
        self.work = work
        work.mkdir(parents=True, exist_ok=True)
        queue = work / "queue" / "print_queue.json"
        if retained:
            retained_queue(queue, retained)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        env = {k: v for k, v in os.environ.items() if not k.startswith("QVX_")}
        env.update({"QVX_HOST": "127.0.0.1", "QVX_PORT": str(self.port), "QVX_TCP_WHITELIST": "127.0.0.0/8",
                    "QVX_QUEUE_FILE": str(queue), "QVX_JOB_RETENTION_MINUTES": "1440",
                    "QVX_PRINT_LANES": "1" if fast else "", "QVX_QUEUE_JOURNAL": "1" if fast else ""})
        self.log = open(work / "agent.log", "ab")
        self.started = time.time()
        self.proc = subprocess.Popen([binary], env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if self.call("GET", "/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.02)
        raise SystemExit("agent did not start")

    def call(self, method, path, body=None, conn=None):
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, path, body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, data

    def compactions(self) -> bool:
        # The snapshot is rewritten only by a compaction while the agent runs.
        snap = Path(self.work) / "queue" / "print_queue.json"
        return snap.stat().st_mtime > self.started

    def wchar(self) -> int:
        for line in Path(f"/proc/{self.proc.pid}/io").read_text().splitlines():
            if line.startswith("wchar:"):
                return int(line.split()[1])
        return 0

    def wait_done(self, ids, limit):
        deadline = time.monotonic() + limit
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        for i in ids:
            # The agent's own wait: answered the moment the job ends.
            while time.monotonic() < deadline:
                st, data = self.call("GET", f"/jobs/{i}?wait=1", conn=conn)
                if st != 200 or json.loads(data)["job"]["status"] in ("done", "error", "canceled"):
                    break
        conn.close()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def job_id(data: bytes) -> str:
    body = json.loads(data)
    return body.get("jobId") or body.get("id") or body.get("job", {}).get("id")


def one_ticket(a: Agent, host: str, n: int) -> float:
    conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
    times = []
    for _ in range(n):
        t = time.perf_counter()
        st, _ = a.call("POST", "/print?wait=1", ticket(host), conn=conn)
        times.append(time.perf_counter() - t)
        if st != 200:
            raise SystemExit(f"wait=1 answered {st}")
    conn.close()
    return statistics.median(times) * 1000


def burst(a: Agent, hosts, n: int) -> float:
    t = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
    ids = [job_id(a.call("POST", "/print", ticket(hosts[i % len(hosts)]), conn=conn)[1]) for i in range(n)]
    conn.close()
    a.wait_done(ids, 120)
    return time.perf_counter() - t


def dead_printer(a: Agent, live: str, dead: str, base_ms: float) -> float:
    for _ in range(5):
        a.call("POST", "/print", ticket(dead))
    time.sleep(0.2)  # the dead printer's first send is under way
    t = time.perf_counter()
    st, _ = a.call("POST", "/print?wait=1", ticket(live))
    took = (time.perf_counter() - t) * 1000
    return took - base_ms if st == 200 else float("inf")


def writes_per_ticket(a: Agent, host: str, n: int) -> float:
    a.wait_done([], 0)
    before = a.wchar()
    conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
    for _ in range(n):
        a.call("POST", "/print?wait=1", ticket(host), conn=conn)
    conn.close()
    return (a.wchar() - before) / n


def enqueue_p99(a: Agent, host: str, clients: int, each: int, size: int = 100) -> float:
    lat, lock = [], threading.Lock()

    def run():
        conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=120)
        for _ in range(each):
            t = time.perf_counter()
            a.call("POST", "/print", ticket(host, size), conn=conn)
            with lock:
                lat.append(time.perf_counter() - t)
        conn.close()

    threads = [threading.Thread(target=run) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lat.sort()
    return lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000


def main():
    faulthandler.dump_traceback_later(300, repeat=True)
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    hosts = [f"{NET}.{i}" for i in range(1, 5)]
    dead = f"{NET}.9"
    printers = [Printer(h) for h in hosts] + [Printer(dead, "dead")]
    results = {}
    root = Path(tempfile.mkdtemp(prefix="qvx-queue-bench-"))
    try:
        for fast in (False, True):
            name = "lanes+journal" if fast else "defaults"
            r = results[name] = {}
            a = Agent(args.agent, root / f"{name}-small", fast)
            try:
                r["ticket_p50_ms"] = one_ticket(a, hosts[0], 20 if args.quick else 50)
                r["burst100_s"] = burst(a, hosts, 100)
                r["dead_added_ms"] = dead_printer(a, hosts[1], dead, r["ticket_p50_ms"])
            finally:
                a.close()
            for retained in (1000, 5000):
                a = Agent(args.agent, root / f"{name}-{retained}", fast, retained)
                try:
                    n = 10 if (retained == 5000 and not fast) or args.quick else 40
                    r[f"bytes_per_ticket_{retained}"] = writes_per_ticket(a, hosts[2], n)
                    if retained == 5000:
                        # With the journal: 3,200 tickets of 16 KiB file about 70 MB of records,
                        # past the 28 MB snapshot, so at least one compaction falls in the run.
                        r["enqueue_p99_ms_4clients"] = (enqueue_p99(a, hosts[3], 4, 800, 16384) if fast
                                                        else enqueue_p99(a, hosts[3], 4, 5))
                        if fast:
                            old = Path(a.work) / "queue" / "print_queue.json.journal.old"
                            r["compacted"] = 1.0 if (old.exists() or a.compactions()) else 0.0
                finally:
                    a.close()
    finally:
        for p in printers:
            p.close()
        shutil.rmtree(root, ignore_errors=True)
    units = {"ticket_p50_ms": "ms", "burst100_s": "s", "dead_added_ms": "ms", "bytes_per_ticket_1000": "B",
             "bytes_per_ticket_5000": "B", "enqueue_p99_ms_4clients": "ms"}
    for key, unit in units.items():
        d, f = results["defaults"][key], results["lanes+journal"][key]
        ratio = d / f if f else float("inf")
        print(f"queue_{key}_defaults\t{d:.2f}\t{unit}\t")
        print(f"queue_{key}_lanes_journal\t{f:.2f}\t{unit}\tdefaults/lanes+journal = {ratio:.1f}x")
    print(f"queue_enqueue_p99_compacted\t{results['lanes+journal'].get('compacted', 0):.0f}\tbool\t"
          "1 when a compaction fell within the lanes+journal p99 run")


if __name__ == "__main__":
    main()
