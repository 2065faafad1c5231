#!/usr/bin/env python3
"""GET /health throughput and latency while the agent carries a crowd: 1000 idle keep-alive
connections and 200 callers blocked in GET /jobs/{id}?wait=1, against the same run without
the crowd. Blocked handlers run off the I/O threads, so the two should be close.

    bench/httpapi/crowd.py --agent build/release/quorvex_printing_service [--seconds 10]

Prints "key<TAB>value<TAB>unit<TAB>note" lines (see bench/README.md).
"""

from __future__ import annotations

import argparse
import http.client
import json
import shutil
import socket
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from bench_agent import Agent, emit, wrk  # noqa: E402

IDLE, WAITERS = 1000, 200


def request(port: int, method: str, path: str, body: bytes | None = None) -> tuple[int, dict]:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body, {"Content-Type": "application/json"} if body else {})
    r = c.getresponse()
    data = json.loads(r.read() or b"{}")
    c.close()
    return r.status, data


def read_answer(s: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
    while len(rest) < length:
        rest += s.recv(65536)
    return head


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="qvx-crowd-"))
    a = Agent(args.agent, work)
    # A network printer that refuses, a long back-off: the job stays pending and its waiters wait.
    a.env.update({"QVX_PRINTER_STUB_DIR": "", "QVX_TCP_WHITELIST": "127.0.91.0/24", "QVX_MAX_ATTEMPTS": "2",
                  "QVX_BACKOFF_SECONDS": "3600", "QVX_WAIT_RESULT_TIMEOUT_SECONDS": "3600"})
    socks: list[socket.socket] = []
    try:
        a.start()
        url = f"http://127.0.0.1:{a.port}/health"
        wrk(url, 2, 64)
        alone = wrk(url, args.seconds, 64)

        ticket = {"operaciones": [{"nombre": "Iniciar"}, {"nombre": "EscribirTexto", "argumentos": ["x\n"]}],
                  "targetHost": "127.0.91.1"}
        status, job = request(a.port, "POST", "/print", json.dumps(ticket).encode())
        job_id = job["job"]["id"]
        deadline = time.monotonic() + 10
        while request(a.port, "GET", f"/jobs/{job_id}")[1]["job"]["attempts"] < 1 and time.monotonic() < deadline:
            time.sleep(0.1)

        health = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for _ in range(IDLE):
            s = socket.create_connection(("127.0.0.1", a.port))
            s.sendall(health)
            read_answer(s)
            socks.append(s)
        wait = f"GET /jobs/{job_id}?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        for _ in range(WAITERS):
            s = socket.create_connection(("127.0.0.1", a.port))
            s.sendall(wait)
            socks.append(s)
        time.sleep(1)
        crowded = wrk(url, args.seconds, 64)
        emit("crowd_health_rps", crowded["rps"], "req/s",
             f"{IDLE} idle keep-alive + {WAITERS} blocked waiters; alone {alone['rps']:.0f}")
        emit("crowd_health_p99_ms", crowded["p99"], "ms",
             f"alone {alone['p99']:.3f} ms; non-2xx {crowded['non2xx']}")
        emit("crowd_rps_ratio", crowded["rps"] / alone["rps"], "x alone", "GET /health with the crowd vs without")
    finally:
        for s in socks:
            s.close()
        a.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
