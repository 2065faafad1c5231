#!/usr/bin/env python3
"""Process-level benchmarks of the agent binary: start-up time, idle and loaded memory, GET
/health with wrk beside nginx serving a file of the same size, and POST /print (the enqueue
path) with 100 and with 5,000 jobs retained, from a small client of its own.

    scripts/bench_agent.py --agent build/release/quorvex_printing_service [--seconds 10]

Prints one line per figure as "key<TAB>value<TAB>unit<TAB>note" for scripts/bench-all.sh.
Everything listens on 127.0.0.1 and ends by itself.
"""

from __future__ import annotations

import argparse
import base64
import datetime as dt
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SETTINGS = (
    "QVX_HOST", "QVX_PORT", "QVX_TOKEN", "QVX_ALLOWED_ORIGINS", "QVX_TCP_WHITELIST",
    "QVX_PRINTER_STUB_DIR", "QVX_QUEUE_FILE", "QVX_MAX_ATTEMPTS", "QVX_BACKOFF_SECONDS",
    "QVX_JOB_RETENTION_MINUTES", "QVX_JOB_CLEANUP_EVERY_MINUTES",
    "QVX_PRINT_TCP_TIMEOUT_SECONDS", "QVX_WAIT_RESULT_TIMEOUT_SECONDS",
)


def emit(key: str, value, unit: str = "", note: str = "") -> None:
    if isinstance(value, float):
        value = f"{value:.3g}" if abs(value) < 100 else f"{value:.0f}"
    print(f"{key}\t{value}\t{unit}\t{note}", flush=True)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid: int, field: str = "VmRSS") -> int:
    """A field of /proc/PID/status (VmRSS, VmHWM, RssAnon) or, for Pss, of smaps_rollup."""
    source = "smaps_rollup" if field == "Pss" else "status"
    for line in Path(f"/proc/{pid}/{source}").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def exec_baseline(runs: int) -> float:
    """Seconds to start and reap /bin/true: what any process start costs on this machine."""
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(["/bin/true"], check=True)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


class Agent:
    def __init__(self, binary: str, work: Path, queue_file: Path | None = None):
        self.binary, self.work = str(Path(binary).resolve()), work
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
        env.update({k: "" for k in SETTINGS})
        env.update({
            "QVX_HOST": "127.0.0.1", "QVX_PORT": str(self.port),
            "QVX_PRINTER_STUB_DIR": str(work / "tickets"),
            "QVX_QUEUE_FILE": str(queue_file or work / "print_queue.json"),
        })
        self.env = env
        self.proc: subprocess.Popen | None = None

    def start(self) -> float:
        """Starts the agent; returns the seconds from exec to the first answered GET /health."""
        self.work.mkdir(parents=True, exist_ok=True)
        log = open(self.work / "agent.log", "ab")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([self.binary], env=self.env, cwd=self.work,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = t0 + 15
        while time.perf_counter() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"agent exited: {(self.work / 'agent.log').read_text()}")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    took = time.perf_counter() - t0
                    c.close()
                    return took
                c.close()
            except OSError:
                time.sleep(0.0005)
        self.stop()
        raise RuntimeError("agent did not answer within 15 s")

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


def wrk(url: str, seconds: int, connections: int, script: Path | None = None) -> dict:
    cmd = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "10s"]
    if script:
        cmd += ["-s", str(script)]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    res = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out)[1]), "raw": out}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        res[f"p{pct}"] = float(m[1]) * unit[m[2]] if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    res["non2xx"] = int(m[1]) if m else 0
    return res


def post_burst(port: int, body: bytes, total: int, clients: int) -> dict:
    """`total` POST /print requests from `clients` keep-alive connections at once; requests per
    second over the whole burst and the latency of each request."""
    latencies: list[float] = []
    bad = 0
    lock = threading.Lock()
    share = [total // clients + (1 if i < total % clients else 0) for i in range(clients)]

    def client(n: int) -> None:
        nonlocal bad
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine = []
        for _ in range(n):
            t = time.perf_counter()
            c.request("POST", "/print", body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            mine.append(time.perf_counter() - t)
            if r.status != 202:
                with lock:
                    bad += 1
        c.close()
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=client, args=(n,)) for n in share]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    elapsed = time.perf_counter() - t0
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1e3
    return {"rps": len(latencies) / elapsed, "p50": pick(0.50), "p99": pick(0.99), "bad": bad}


def ticket_body(size: int = 1024) -> bytes:
    """A typical receipt of about `size` bytes of JSON."""
    ops = [{"nombre": "Iniciar"}, {"nombre": "EstablecerAlineacion", "argumentos": [1]},
           {"nombre": "EstablecerEnfatizado", "argumentos": [True]},
           {"nombre": "EscribirTexto", "argumentos": ["COMERCIAL EL PUERTO S.A.\n"]},
           {"nombre": "EstablecerEnfatizado", "argumentos": [False]},
           {"nombre": "EstablecerAlineacion", "argumentos": [0]}]
    body = {"operaciones": ops, "nombreImpresora": "Caja 1", "source": "bench"}
    n = 1
    while len(json.dumps(body)) < size - 80:
        ops.append({"nombre": "EscribirTexto", "argumentos": [f"{n:2d} x Articulo {n:03d}      $ {n * 1250:>9}\n"]})
        n += 1
    ops += [{"nombre": "Feed", "argumentos": [3]}, {"nombre": "Corte"}]
    return json.dumps(body).encode()


def retained_snapshot(path: Path, count: int) -> None:
    """A queue file holding `count` finished jobs of about 1 KiB each, as a day of work leaves it."""
    now = dt.datetime.now(dt.timezone.utc)
    raw = base64.b64encode(b"\x1b@" + b"linea de ticket\n" * 60 + b"\x1dVA\x00").decode()
    jobs = []
    for i in range(count):
        t = (now - dt.timedelta(seconds=count - i)).isoformat().replace("+00:00", "Z")
        jobs.append({"id": f"job_{i:016x}", "requestId": "", "printerName": "Caja 1", "source": "bench",
                     "rawBase64": raw, "status": "done", "attempts": 1, "maxAttempts": 4,
                     "createdAt": t, "updatedAt": t, "nextAttemptAt": t})
    path.write_text(json.dumps(jobs, indent=2))


def cpu_seconds(pids: list[int]) -> float:
    """User plus system CPU time so far of the processes, all threads."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / tick


def children_of(pid: int) -> list[int]:
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        kids = (task / "children").read_text().split()
        out += [int(k) for k in kids]
    return out


def wrk_with_cpu(url: str, seconds: int, pids) -> dict:
    """wrk, and the CPU the server processes spent per request meanwhile."""
    before = cpu_seconds(pids())
    res = wrk(url, seconds, 64)
    spent = cpu_seconds(pids()) - before
    requests = res["rps"] * seconds
    res["cpu_us"] = spent / requests * 1e6 if requests else float("nan")
    return res


def gray_png(width: int, height: int) -> bytes:
    """A grayscale PNG with a gradient and noise, which dithering cannot shortcut."""
    import random
    import struct
    import zlib
    rnd = random.Random(7)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        rows += bytes((x * 255 // width + rnd.randrange(64)) & 0xFF for x in range(width))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def jobs_latency(port: int, seconds: float, stop: threading.Event | None = None) -> list[float]:
    """GET /jobs one after another on one keep-alive connection; each latency in ms."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    out = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t = time.perf_counter()
        c.request("GET", "/jobs")
        r = c.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1e3)
    c.close()
    return sorted(out)


def jobs_under_load(binary: str, work: Path, seconds: float, rounds: int = 3) -> dict:
    """GET /jobs p99 alone, then while 8 clients ask previews of a 576x2000 image without pause
    and 4 ask GET /printers of a print service that accepts and never answers; `rounds` times
    in turn in one agent, so that a lucky or unlucky moment of the machine weighs on one round
    only. Medians over the rounds, from a Python client and from wrk on one connection."""
    import socket as socketmod
    sock_path = str(work / "cups.sock")
    silent = socketmod.socket(socketmod.AF_UNIX, socketmod.SOCK_STREAM)
    silent.bind(sock_path)
    silent.listen(64)
    held = []
    halt = threading.Event()

    def accept():
        silent.settimeout(0.2)
        while not halt.is_set():
            try:
                held.append(silent.accept()[0])
            except OSError:
                pass
    threading.Thread(target=accept, daemon=True).start()
    a = Agent(binary, work / "load")
    a.env["CUPS_SERVER"] = sock_path
    a.env["QVX_PRINTER_STUB_DIR"] = ""
    a.start()
    pick = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))]
    # wrk on one connection: a probe without an interpreter's own pauses, which hide part of
    # what the agent adds.
    probe = shutil.which("wrk") is not None
    url = f"http://127.0.0.1:{a.port}/jobs"
    phases = {"alone": [], "loaded": [], "wrk_alone": [], "wrk_loaded": []}
    counts = {"alone": 0, "loaded": 0}
    load = []
    try:
        c = http.client.HTTPConnection("127.0.0.1", a.port, timeout=10)
        for i in range(20):   # a few jobs in the list; they fail at once (no such printer)
            c.request("POST", "/print", body=ticket_body(), headers={"Content-Type": "application/json"})
            c.getresponse().read()
        c.close()
        jobs_latency(a.port, 1)
        image = base64.b64encode(gray_png(576, 2000)).decode()
        preview = json.dumps({"operaciones": [{"nombre": "ImprimirImagenEnBase64", "argumentos": [image]}]}).encode()
        import multiprocessing
        ctx = multiprocessing.get_context("fork")
        rendered = ctx.Value("i", 0)
        stop_load = ctx.Event()
        go = ctx.Event()

        def previewer():
            pc = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
            try:
                while not stop_load.is_set():
                    if not go.wait(0.2):
                        continue
                    pc.request("POST", "/preview", body=preview, headers={"Content-Type": "application/json"})
                    r = pc.getresponse()
                    r.read()
                    with rendered.get_lock():
                        rendered.value += r.status == 200
            except OSError:
                pass

        def lister():
            while not stop_load.is_set():
                if not go.wait(0.2):
                    continue
                lc = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
                try:
                    lc.request("GET", "/printers")
                    lc.getresponse().read()
                except OSError:
                    pass
                lc.close()
        # Processes, not threads: the load must not share an interpreter lock with the probe.
        load = [ctx.Process(target=previewer, daemon=True) for _ in range(8)]
        load += [ctx.Process(target=lister, daemon=True) for _ in range(4)]
        for p in load:
            p.start()
        for _ in range(rounds):
            go.clear()
            time.sleep(0.5)   # the previews under way end (a listing may stay hung: it costs no CPU)
            xs = jobs_latency(a.port, seconds)
            phases["alone"].append(pick(xs, 0.99))
            counts["alone"] += len(xs)
            if probe:
                phases["wrk_alone"].append(wrk(url, int(seconds), 1)["p99"])
            go.set()
            time.sleep(1)
            xs = jobs_latency(a.port, seconds)
            phases["loaded"].append(pick(xs, 0.99))
            counts["loaded"] += len(xs)
            if probe:
                phases["wrk_loaded"].append(wrk(url, int(seconds), 1)["p99"])
        done = rendered.value
        stop_load.set()
    finally:
        for p in load:
            p.join(timeout=1)
            if p.is_alive():
                p.kill()
        halt.set()
        a.proc.kill()
        a.proc.wait()
        for s in held:
            s.close()
        silent.close()
    med = {k: (statistics.median(v) if v else None) for k, v in phases.items()}
    return {**med, "rounds": phases, "previews": done, "n_alone": counts["alone"], "n_loaded": counts["loaded"]}


def nginx_side(work: Path, size: int, seconds: int) -> dict:
    root = work / "nginx"
    (root / "html").mkdir(parents=True)
    (root / "html" / "health").write_bytes(b"x" * (size - 1) + b"\n")
    port = free_port()
    conf = root / "nginx.conf"
    conf.write_text(f"""
worker_processes auto;
daemon off;
user root;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  default_type application/json;
  server {{
    listen 127.0.0.1:{port};
    root {root}/html;
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(root)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        wrk(f"http://127.0.0.1:{port}/health", 2, 64)
        return wrk_with_cpu(f"http://127.0.0.1:{port}/health", seconds, lambda: [proc.pid] + children_of(proc.pid))
    finally:
        proc.send_signal(signal.SIGQUIT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
    ap.add_argument("--starts", type=int, default=15, help="cold starts for start-up time and idle memory")
    ap.add_argument("--enqueues", type=int, default=200, help="posts per enqueue run")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="qvx-bench-"))
    os.chmod(work, 0o755)
    try:
        # Start-up and idle memory.
        starts, idle, anon, pss = [], [], [], []
        for i in range(args.starts):
            a = Agent(args.agent, work / f"start{i}")
            starts.append(a.start())
            time.sleep(0.3)
            idle.append(rss_kib(a.proc.pid))
            anon.append(rss_kib(a.proc.pid, "RssAnon"))
            pss.append(rss_kib(a.proc.pid, "Pss"))
            a.stop()
        emit("startup_ms", statistics.median(starts) * 1e3, "ms",
             f"exec to first GET /health, median of {args.starts}; max {max(starts) * 1e3:.1f}")
        emit("exec_baseline_ms", exec_baseline(args.starts) * 1e3, "ms",
             "start and reap /bin/true: the machine's own cost of a process start")
        emit("idle_rss_mib", statistics.median(idle) / 1024, "MiB", "VmRSS right after start, median")
        emit("idle_anon_mib", statistics.median(anon) / 1024, "MiB",
             "RssAnon: the agent's own memory; the rest of VmRSS is shared library pages")
        emit("idle_pss_mib", statistics.median(pss) / 1024, "MiB", "Pss: shared pages divided among their users")

        # GET /health beside nginx.
        a = Agent(args.agent, work / "http")
        a.start()
        c = http.client.HTTPConnection("127.0.0.1", a.port, timeout=5)
        c.request("GET", "/health")
        size = len(c.getresponse().read())
        c.close()
        url = f"http://127.0.0.1:{a.port}/health"
        wrk(url, 2, 64)
        mine = wrk_with_cpu(url, args.seconds, lambda: [a.proc.pid])
        loaded_http = rss_kib(a.proc.pid, "VmHWM")
        a.stop()
        theirs = nginx_side(work, size, args.seconds) if shutil.which("nginx") else None
        emit("health_rps", mine["rps"], "req/s", "wrk -t1 -c64")
        emit("health_p99_ms", mine["p99"], "ms", f"p50 {mine['p50']:.3f} ms; non-2xx {mine['non2xx']}")
        if theirs:
            emit("nginx_rps", theirs["rps"], "req/s", f"static file of {size} bytes")
            emit("nginx_p99_ms", theirs["p99"], "ms", f"p50 {theirs['p50']:.3f} ms")
            emit("health_rps_ratio", mine["rps"] / theirs["rps"], "x nginx", "target >= 1.0")
            emit("health_cpu_per_request_us", mine["cpu_us"], "us", "agent, all threads")
            emit("nginx_cpu_per_request_us", theirs["cpu_us"], "us", "nginx, master and workers")
            emit("health_p99_ratio", mine["p99"] / theirs["p99"], "x nginx", "target <= 2")
        emit("peak_rss_after_health_mib", loaded_http / 1024, "MiB", "VmHWM after the wrk run")

        # GET /jobs beside previews and hung printer listings.
        load = jobs_under_load(args.agent, work, max(3, args.seconds // 3))
        per_round = lambda k: " ".join(f"{x:.3f}" for x in load["rounds"][k])
        emit("jobs_p99_alone_ms", load["alone"], "ms",
             f"median of {len(load['rounds']['alone'])} rounds ({per_round('alone')}); {load['n_alone']} requests")
        emit("jobs_p99_loaded_ms", load["loaded"], "ms",
             f"rounds {per_round('loaded')}; {load['n_loaded']} requests beside 8 previews of 576x2000 "
             f"({load['previews']} drawn) and 4 hung listings")
        emit("jobs_p99_loaded_ratio", load["loaded"] / load["alone"], "x alone", "target <= 2")
        if load["wrk_alone"]:
            emit("jobs_wrk_p99_alone_ms", load["wrk_alone"], "ms", f"wrk -t1 -c1; rounds {per_round('wrk_alone')}")
            emit("jobs_wrk_p99_loaded_ms", load["wrk_loaded"], "ms", f"the same beside the load; rounds {per_round('wrk_loaded')}")
            emit("jobs_wrk_p99_loaded_ratio", load["wrk_loaded"] / load["wrk_alone"], "x alone", "target <= 2")

        # The enqueue path: decode, compile, snapshot write, with 100 and 5,000 jobs retained.
        # A fixed number of posts, so that the run adds few jobs to those retained at start.
        body = ticket_body()
        for retained in (100, 5000):
            d = work / f"enqueue{retained}"
            d.mkdir()
            retained_snapshot(d / "print_queue.json", retained)
            a = Agent(args.agent, d, d / "print_queue.json")
            a.start()
            r = post_burst(a.port, body, args.enqueues, 4)
            after = len(json.loads((d / "print_queue.json").read_text()))
            peak = rss_kib(a.proc.pid, "VmHWM")
            a.stop()
            emit(f"enqueue_{retained}_rps", r["rps"], "req/s",
                 f"4 keep-alive clients, {args.enqueues} posts of a {len(body)}-byte ticket; "
                 f"{after} jobs retained at the end")
            emit(f"enqueue_{retained}_p99_ms", r["p99"], "ms", f"p50 {r['p50']:.3f} ms; non-202 {r['bad']}")
            emit(f"peak_rss_enqueue_{retained}_mib", peak / 1024, "MiB", "VmHWM")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
