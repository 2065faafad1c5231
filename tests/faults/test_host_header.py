"""The defence against DNS rebinding: while the agent listens on loopback, a request whose Host
names anything but a loopback address or "localhost" is refused before routing.

A page whose DNS name is rebound to 127.0.0.1 calls the agent as a same-origin page, with no
Origin header, and would otherwise read every job when no token is configured. Its requests
still carry the attacker's name in Host, which is what gives them away.
"""

from __future__ import annotations

import shutil
import subprocess

from agentlib import AgentTestCase, ticket


class HostHeader(AgentTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.agent = self.new_agent().start()
        self.client = self.agent.client()

    def tearDown(self) -> None:
        self.client.close()
        super().tearDown()

    def test_foreign_host_names_are_refused_before_routing(self):
        port = self.agent.port
        foreign = ["evil.example", f"evil.example:{port}", "localhost.evil.com",
                   f"127.0.0.1.nip.io:{port}", "attacker", "0.0.0.0", "10.1.2.3",
                   "[::2]", "example.com:80"]
        requests = [("GET", "/health"), ("GET", "/jobs"), ("GET", "/jobs/x"), ("GET", "/printers"),
                    ("POST", "/print"), ("GET", "/no/such/path"), ("GET", "//health")]
        for host in foreign:
            for method, path in requests:
                with self.subTest(host=host, path=path):
                    body = ticket() if method == "POST" else None
                    r = self.client.request(method, path, body, headers={"Host": host})
                    self.assertEqual((r.status, r.body), (403, b"host not allowed\n"))
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS")
                    self.assertEqual(r.header("Access-Control-Allow-Headers"), "Content-Type,X-Agent-Token,X-Wait")
        # The CORS headers of an allowed origin are kept on the refusal.
        r = self.client.request("GET", "/jobs", headers={"Host": "evil.example", "Origin": "http://localhost:3000"})
        self.assertEqual(r.status, 403)
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "http://localhost:3000")
        self.assertEqual(self.agent.request("GET", "/jobs").json()["jobs"], [], "a refused request queued a job")

    def test_every_spelling_of_a_loopback_address_is_judged_by_the_address(self):
        # The forms inet_aton reads: fewer parts, the last filling the rest, octal and hex.
        cases = [("127.1", 200), ("2130706433", 200), ("0x7f.1", 200), ("0177.0.0.1", 200),
                 ("127.1:8080", 200), ("0x7F000001", 200), ("127.0xff.0377.254", 200),
                 ("128.1", 403), ("2147483649", 403), ("127.1.evil.example", 403),
                 ("0x7f.1.2.3.4", 403), ("127.256.0.1", 403), ("08.1", 403), ("127.", 403),
                 ("4294967296", 403), ("127.0x1000000", 403)]
        for host, want in cases:
            with self.subTest(host=host):
                r = self.client.request("GET", "/jobs", headers={"Host": host})
                self.assertEqual(r.status, want, r)

    def test_loopback_names_keep_working(self):
        port = self.agent.port
        for host in [f"127.0.0.1:{port}", "127.0.0.1", f"localhost:{port}", "localhost", "LocalHost:1",
                     f"[::1]:{port}", "[::1]", "127.0.0.2", "127.255.255.254:8080"]:
            with self.subTest(host=host):
                r = self.client.request("GET", "/jobs", headers={"Host": host})
                self.assertEqual(r.status, 200, r)
        # An allowed browser origin on the usual Host.
        r = self.client.request("POST", "/print", ticket(), headers={"Origin": "http://localhost:5173"})
        self.assertEqual(r.status, 202, r)
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "http://localhost:5173")

    def test_curl_keeps_working(self):
        curl = shutil.which("curl")
        if not curl:
            self.skipTest("curl not installed")
        port = self.agent.port
        for url in [f"http://127.0.0.1:{port}/health", f"http://localhost:{port}/jobs"]:
            with self.subTest(url=url):
                out = subprocess.run([curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url],
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(out.stdout, "200", out.stderr)
        out = subprocess.run([curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                              "-H", "Host: rebound.example", f"http://127.0.0.1:{port}/jobs"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout, "403")
