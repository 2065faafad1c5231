"""Black-box helpers: run the agent in a scratch directory and talk to it over loopback.

Every wait here has a deadline; nothing blocks without one.
"""

from __future__ import annotations

import base64
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# The thirteen settings the agent reads. Each test sets all of them so that neither the
# developer's environment nor an agent.env beside the binary changes what is tested.
SETTING_KEYS = (
    "QVX_HOST", "QVX_PORT", "QVX_TOKEN", "QVX_ALLOWED_ORIGINS", "QVX_TCP_WHITELIST",
    "QVX_PRINTER_STUB_DIR", "QVX_QUEUE_FILE", "QVX_MAX_ATTEMPTS", "QVX_BACKOFF_SECONDS",
    "QVX_JOB_RETENTION_MINUTES", "QVX_JOB_CLEANUP_EVERY_MINUTES",
    "QVX_PRINT_TCP_TIMEOUT_SECONDS", "QVX_WAIT_RESULT_TIMEOUT_SECONDS",
    "QVX_PRINT_LANES", "QVX_QUEUE_JOURNAL",
)

TERMINAL = ("done", "error", "canceled")


def raise_fd_limit(want: int = 65536) -> None:
    """Hostile-client tests hold well over a thousand sockets; children inherit the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft == resource.RLIM_INFINITY or soft >= target:
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def agent_binary() -> Path:
    path = Path(os.environ.get("QVX_AGENT_BIN") or ROOT / "build/release/quorvex_printing_service")
    if not path.is_file():
        raise FileNotFoundError(f"agent binary not found at {path} (set QVX_AGENT_BIN)")
    return path


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def ticket(text: str = "Hola", **fields) -> dict:
    """A small print request; keyword arguments add or override top-level keys."""
    body = {
        "operaciones": [
            {"nombre": "Iniciar"},
            {"nombre": "EscribirTexto", "argumentos": [text]},
            {"nombre": "Feed", "argumentos": [2]},
            {"nombre": "Corte"},
        ],
        "nombreImpresora": "Caja",
    }
    body.update(fields)
    return {k: v for k, v in body.items() if v is not None}


def big_ticket(size: int, **fields) -> dict:
    """A request whose payload is `size` bytes of text, enough to fill socket buffers."""
    body = {"operaciones": [{"nombre": "EscribirTexto", "argumentos": ["x" * size]}]}
    body.update(fields)
    return body


def payload_of(job: dict) -> bytes:
    return base64.b64decode(job["rawBase64"])


class Response:
    def __init__(self, status: int, headers: list[tuple[str, str]], body: bytes):
        self.status = status
        self.header_list = headers
        self.body = body

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.header_list:
            if k.lower() == name:
                return v
        return None

    def json(self):
        return json.loads(self.body)

    def __repr__(self) -> str:
        return f"<{self.status} {self.body[:200]!r}>"


def read_response(sock: socket.socket, timeout: float = 10.0, buf: bytearray | None = None) -> Response | None:
    """Reads one HTTP/1.1 response from a raw socket (length-delimited or chunked body).
    None when the server closes the connection before sending anything. Pass the same `buf`
    for every response of a connection when the server may send several at once (pipelining):
    what follows this response stays in it."""
    deadline = time.monotonic() + timeout
    if buf is None:
        buf = bytearray()

    def more() -> bool:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no complete response in time")
        sock.settimeout(left)
        data = sock.recv(65536)
        if not data:
            return False
        buf.extend(data)
        return True

    def take(n: int) -> bytes:
        while len(buf) < n:
            if not more():
                raise ConnectionError("connection closed inside the response")
        out = bytes(buf[:n])
        del buf[:n]
        return out

    def line() -> bytes:
        while (i := buf.find(b"\r\n")) < 0:
            if not more():
                raise ConnectionError("connection closed inside the response")
        return take(i + 2)[:-2]

    while (end := buf.find(b"\r\n\r\n")) < 0:
        if not more():
            if not buf:
                return None
            raise ConnectionError(f"connection closed inside the response head: {bytes(buf)!r}")
    head = take(end + 4)[:-4]
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = [tuple(p.strip() for p in l.split(":", 1)) for l in lines[1:] if ":" in l]
    resp = Response(status, headers, b"")
    if "chunked" in (resp.header("Transfer-Encoding") or "").lower():
        body = bytearray()
        while (size := int(line().split(b";")[0], 16)) > 0:
            body += take(size)
            take(2)
        while line():          # trailer fields, then the empty line
            pass
        resp.body = bytes(body)
    else:
        resp.body = take(int(resp.header("Content-Length") or 0))
    return resp


def read_until_closed(sock: socket.socket, timeout: float) -> tuple[bytes, bool]:
    """Everything the server sends until it closes; (data, closed) where closed is False when
    the time ran out first."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(data), False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return bytes(data), False
        except ConnectionError:
            return bytes(data), True
        if not chunk:
            return bytes(data), True
        data += chunk


class Client:
    """One keep-alive HTTP/1.1 connection; reconnects after the server closes it."""

    def __init__(self, port: int, host: str = "127.0.0.1", timeout: float = 30.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.conn: http.client.HTTPConnection | None = None

    def close(self) -> None:
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method: str, path: str, body=None, headers: dict | None = None,
                timeout: float | None = None) -> Response:
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        hdrs = {"Content-Type": "application/json"} if body is not None else {}
        hdrs.update(headers or {})
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port,
                                                   timeout=timeout or self.timeout)
        elif timeout is not None:
            self.conn.timeout = timeout
            if self.conn.sock is not None:
                self.conn.sock.settimeout(timeout)
        try:
            self.conn.request(method, path, body=body, headers=hdrs)
            r = self.conn.getresponse()
            data = r.read()
            resp = Response(r.status, r.getheaders(), data)
            if r.will_close:
                self.close()
            return resp
        except Exception:
            self.close()
            raise


class Agent:
    """The agent binary started with a full set of settings in its own scratch directory."""

    def __init__(self, workdir: Path, **settings: str):
        self.workdir = Path(workdir)
        self.port = int(settings.pop("QVX_PORT", 0) or free_port())
        self.stub_dir = self.workdir / "tickets"
        self.queue_file = self.workdir / "queue" / "print_queue.json"
        self.settings = {
            "QVX_HOST": "127.0.0.1",
            "QVX_PORT": str(self.port),
            "QVX_TOKEN": "",
            "QVX_ALLOWED_ORIGINS": "",
            "QVX_TCP_WHITELIST": "",
            "QVX_PRINTER_STUB_DIR": str(self.stub_dir),
            "QVX_QUEUE_FILE": str(self.queue_file),
            "QVX_MAX_ATTEMPTS": "",
            "QVX_BACKOFF_SECONDS": "",
            "QVX_JOB_RETENTION_MINUTES": "",
            "QVX_JOB_CLEANUP_EVERY_MINUTES": "",
            "QVX_PRINT_TCP_TIMEOUT_SECONDS": "",
            "QVX_WAIT_RESULT_TIMEOUT_SECONDS": "",
        }
        unknown = set(settings) - set(SETTING_KEYS)
        if unknown:
            raise ValueError(f"unknown settings {sorted(unknown)}")
        self.settings.update(settings)
        if settings.get("QVX_QUEUE_FILE"):
            self.queue_file = Path(settings["QVX_QUEUE_FILE"])
        if "QVX_PRINTER_STUB_DIR" in settings:
            self.stub_dir = Path(settings["QVX_PRINTER_STUB_DIR"]) if settings["QVX_PRINTER_STUB_DIR"] else None
        self.log_path = self.workdir / "agent.log"
        self.proc: subprocess.Popen | None = None
        self.runs = 0

    @property
    def host(self) -> str:
        return self.settings["QVX_HOST"]

    def start(self, timeout: float = 15.0, preexec=None, wrapper: list[str] | None = None) -> "Agent":
        """`wrapper` runs the agent under another program (a tracer), which then is `proc`."""
        env = {k: v for k, v in os.environ.items() if k not in SETTING_KEYS}
        env.update(self.settings)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.runs += 1
        log = open(self.log_path, "ab")
        log.write(f"=== run {self.runs}\n".encode())
        log.flush()
        self.proc = subprocess.Popen([*(wrapper or []), str(agent_binary())], env=env, cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     preexec_fn=preexec)
        log.close()
        self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"agent exited with {self.proc.returncode}:\n{self.log()}")
            try:
                with socket.create_connection((self.host, self.port), timeout=1):
                    pass
                if self.client(timeout=2).request("GET", "/health").status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError(f"agent not answering on port {self.port} within {timeout}s:\n{self.log()}")

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def client(self, timeout: float = 30.0) -> Client:
        return Client(self.port, self.host, timeout)

    def request(self, method: str, path: str, body=None, headers=None, timeout: float = 30.0) -> Response:
        c = self.client(timeout)
        try:
            return c.request(method, path, body, headers)
        finally:
            c.close()

    def health_ok(self, timeout: float = 5.0) -> bool:
        try:
            return self.request("GET", "/health", timeout=timeout).status == 200
        except OSError:
            return False

    def kill(self) -> None:
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=10)

    def stop(self, timeout: float = 20.0) -> int | None:
        """Orderly stop (SIGTERM); SIGKILL if it has not ended within `timeout`."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
                raise AssertionError(f"agent did not stop within {timeout}s")
        return self.proc.returncode

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def log_lines(self) -> list[str]:
        """Log lines of every run with the "YYYY/MM/DD HH:MM:SS " prefix removed."""
        out = []
        for line in self.log().splitlines():
            if len(line) > 20 and line[4] == "/" and line[13] == ":":
                out.append(line[20:])
        return out

    def snapshot(self) -> list:
        text = self.queue_file.read_text()
        return json.loads(text) or []

    # Job helpers -----------------------------------------------------------------------

    def print_job(self, body: dict, query: str = "", headers=None, expect=(202,)) -> dict:
        r = self.request("POST", "/print" + query, body, headers)
        if r.status not in expect:
            raise AssertionError(f"POST /print{query}: {r}")
        return r.json()["job"]

    def get_job(self, job_id: str) -> dict | None:
        r = self.request("GET", f"/jobs/{job_id}")
        if r.status == 404:
            return None
        if r.status != 200:
            raise AssertionError(f"GET /jobs/{job_id}: {r}")
        return r.json()["job"]

    def wait_terminal(self, job_id: str, timeout: float) -> dict:
        """Waits on the agent's own job wait (GET ?wait=1) until the job ends or time runs out."""
        deadline = time.monotonic() + timeout
        job = None
        while time.monotonic() < deadline:
            r = self.request("GET", f"/jobs/{job_id}?wait=1", timeout=timeout + 30)
            if r.status != 200:
                raise AssertionError(f"GET /jobs/{job_id}?wait=1: {r}")
            job = r.json()["job"]
            if job["status"] in TERMINAL:
                return job
        raise AssertionError(f"job {job_id} not finished within {timeout}s: {job}")

    def stub_files(self) -> list[Path]:
        if self.stub_dir is None or not self.stub_dir.is_dir():
            return []
        return sorted(self.stub_dir.iterdir())


class AgentTestCase(unittest.TestCase):
    """Gives each test a scratch directory and stops every agent it started."""

    def setUp(self) -> None:
        raise_fd_limit()
        agent_binary()
        self.tmp = Path(tempfile.mkdtemp(prefix="qvx-faults-"))
        self.agents: list[Agent] = []

    def tearDown(self) -> None:
        failed = False
        for a in self.agents:
            if a.alive():
                try:
                    a.stop(timeout=15)
                except AssertionError:
                    failed = True
        keep = os.environ.get("QVX_FAULTS_KEEP") == "1"
        if not keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        if failed:
            self.fail("an agent did not stop in order")

    def new_agent(self, name: str = "agent", **settings: str) -> Agent:
        a = Agent(self.tmp / name, **settings)
        self.agents.append(a)
        return a

    def assertAlive(self, agent: Agent) -> None:
        if not agent.alive():
            self.fail(f"agent exited with {agent.proc.returncode}:\n{agent.log()[-4000:]}")
        self.assertTrue(agent.health_ok(), "agent stopped answering GET /health")
