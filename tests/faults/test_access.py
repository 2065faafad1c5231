"""What an attacker would try against the access rules, against the running agent: origins
that only look local, tokens that are nearly right, printer addresses written in other forms,
and stub printer names that aim outside the stub directory."""

from __future__ import annotations

import os
import re
import socket
from pathlib import Path

from agentlib import AgentTestCase, read_response, ticket
from fakeprinter import FakePrinter

TOKEN = "s3cr3t-T0ken"


class Origins(AgentTestCase):
    CASES = [
        # (Origin, allowed under the default list)
        ("http://localhost:3000", True),
        ("http://LocalHost", True),
        ("https://app.localhost:8443", True),
        ("http://[::1]:80", True),
        ("http://127.0.0.1:5173", True),
        ("http://localhost.evil.com", False),
        ("http://evil-localhost", False),
        ("http://evil.localhost.com", False),
        ("http://127.0.0.1.evil.com", False),
        ("http://localhost.", False),
        ("null", False),
        ("localhost:3000", False),
        ("http://localhost:port", False),
        ("http://2130706433", False),
        ("http://0x7f000001", False),
        ("http://[::ffff:127.0.0.1]", False),
        ("http://[::1%25lo]", False),
        ("http://localhost@evil.com", False),
        ("http://localhost:80@evil.com", False),
        ("http://evil.com?@localhost", False),
        ("http://evil.com#@localhost", False),
        ("http://evil.com/localhost", False),
        ("http://evil.com\\@localhost", False),
        # User info is not part of a browser's Origin; the host decides, as for any origin.
        ("http://user:pass@localhost", True),
    ]

    def test_origin_table(self):
        agent = self.new_agent().start()
        client = agent.client()
        for origin, allowed in self.CASES:
            with self.subTest(origin=origin):
                r = client.request("GET", "/jobs", headers={"Origin": origin})
                self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS")
                self.assertEqual(r.header("Access-Control-Allow-Headers"), "Content-Type,X-Agent-Token,X-Wait")
                if allowed:
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(r.header("Access-Control-Allow-Origin"), origin)
                    self.assertEqual(r.header("Vary"), "Origin")
                else:
                    self.assertEqual((r.status, r.body), (403, b"origin not allowed\n"))
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                    self.assertIsNone(r.header("Access-Control-Allow-Origin"))
                    # Pre-flights are answered, but without the permission a browser needs.
                    p = client.request("OPTIONS", "/print", headers={
                        "Origin": origin, "Access-Control-Request-Method": "POST"})
                    self.assertEqual((p.status, p.body), (204, b""))
                    self.assertIsNone(p.header("Access-Control-Allow-Origin"))
        client.close()

    def test_refused_origin_queues_nothing(self):
        """A simple cross-site POST (no pre-flight needed) must not print."""
        agent = self.new_agent().start()
        for ctype in ("text/plain", "application/x-www-form-urlencoded", "application/json"):
            r = agent.request("POST", "/print?wait=1", ticket(), headers={
                "Origin": "http://localhost.evil.com", "Content-Type": ctype})
            self.assertEqual(r.status, 403)
        self.assertEqual(agent.request("GET", "/jobs").json()["jobs"], [])
        self.assertEqual(agent.stub_files(), [])


class Tokens(AgentTestCase):
    def test_token_table(self):
        agent = self.new_agent(QVX_TOKEN=TOKEN).start()
        good, evil = "http://localhost:3000", "http://evil-localhost"
        cases = [
            # (header value or None, query string, Origin or None, expected status)
            (TOKEN, "", None, 200),
            (None, f"?token={TOKEN}", None, 200),
            (None, "?token=s3cr3t%2DT0ken", None, 200),
            (f"  {TOKEN}\t", "", None, 200),
            (None, f"?token=%20{TOKEN}%20", None, 200),
            ("   ", f"?token={TOKEN}", None, 200),
            (TOKEN, "", evil, 200),
            (None, "", good, 200),
            ("wrong-token!", "", good, 200),
            (None, "", None, 401),
            (TOKEN[:-1], "", None, 401),
            (TOKEN + "X", "", None, 401),
            (TOKEN[:-1] + "N", "", None, 401),
            (TOKEN.upper(), "", None, 401),
            ("s3cr3t T0ken", "", None, 401),
            ("s3cr3t- T0ken", "", None, 401),
            ("", "", None, 401),
            (None, f"?token={TOKEN}X", None, 401),
            (None, f"?token={TOKEN[:-1]}", None, 401),
            (None, f"?Token={TOKEN}", None, 401),
            (None, f"?token=&token={TOKEN}", None, 401),
            ("wrong-token!", f"?token={TOKEN}", None, 401),    # a present header is decisive
            ("wrong-token!", "", evil, 403),
            (None, "", evil, 403),
        ]
        client = agent.client()
        for header, query, origin, want in cases:
            with self.subTest(header=header, query=query, origin=origin):
                headers = {}
                if header is not None:
                    headers["X-Agent-Token"] = header
                if origin:
                    headers["Origin"] = origin
                r = client.request("GET", "/jobs" + query, headers=headers)
                self.assertEqual(r.status, want, r)
                if want == 401:
                    self.assertEqual(r.body, b"unauthorized\n")
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        # Every guarded route, and the unguarded health check.
        for method, path, want in [("GET", "/printers", 401), ("POST", "/print", 401),
                                   ("GET", "/jobs/x", 401), ("POST", "/jobs/x/cancel", 401),
                                   ("GET", "/health", 200)]:
            with self.subTest(path=path):
                self.assertEqual(client.request(method, path, body=b"" if method == "POST" else None).status, want)
        client.close()

    def test_repeated_token_header_uses_the_first(self):
        agent = self.new_agent(QVX_TOKEN=TOKEN).start()
        for first, second, want in [(TOKEN, "nope", 200), ("nope", TOKEN, 401)]:
            with self.subTest(first=first):
                s = socket.create_connection((agent.host, agent.port), timeout=10)
                s.sendall((f"GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Agent-Token: {first}\r\n"
                           f"X-Agent-Token: {second}\r\n\r\n").encode())
                r = read_response(s)
                s.close()
                self.assertEqual(r.status, want)


class TargetHosts(AgentTestCase):
    """Only real, canonical IP addresses inside the whitelist are dialled."""

    def test_other_spellings_of_an_address(self):
        agent = self.new_agent(QVX_TCP_WHITELIST="127.0.91.0/24", QVX_MAX_ATTEMPTS="1",
                               QVX_PRINT_TCP_TIMEOUT_SECONDS="2").start()
        invalid = lambda h: 'targetHost "%s" is not a valid IP' % h.strip()
        outside = lambda h: f"targetHost {h} is not allowed by QVX_TCP_WHITELIST"
        cases = [
            # (target host, expected status, expected error or None)
            ("127.0.91.7", "done", None),
            ("  127.0.91.7 ", "done", None),
            ("::ffff:127.0.91.7", "done", None),          # the same IPv4 address, mapped
            ("2130729735", "error", invalid("2130729735")),      # 127.0.91.7 as one number
            ("0x7f005b07", "error", invalid("0x7f005b07")),
            ("0177.0.0133.07", "error", invalid("0177.0.0133.07")),
            ("127.0.91.07", "error", invalid("127.0.91.07")),
            ("127.0.23303", "error", invalid("127.0.23303")),
            ("127.0.91.7%lo", "error", invalid("127.0.91.7%lo")),
            ("fe80::1%1", "error", invalid("fe80::1%1")),
            ("[127.0.91.7]", "error", invalid("[127.0.91.7]")),
            ("127.0.91.7:9100", "error", invalid("127.0.91.7:9100")),
            ("127.0.91.7.nip.io", "error", invalid("127.0.91.7.nip.io")),
            ("localhost", "error", invalid("localhost")),
            ("127.0.92.1", "error", outside("127.0.92.1")),
            ("::ffff:127.0.92.1", "error", outside("::ffff:127.0.92.1")),
            ("0.0.0.0", "error", outside("0.0.0.0")),
            ("::1", "error", outside("::1")),
            ("::", "error", outside("::")),
        ]
        with FakePrinter("127.0.91.7", "sink") as printer:
            jobs = [(host, want, err, agent.print_job(ticket(host, targetHost=host, nombreImpresora="")))
                    for host, want, err in cases]
            for host, want, err, job in jobs:
                with self.subTest(host=host):
                    done = agent.wait_terminal(job["id"], 60)
                    self.assertEqual(done["status"], want, done)
                    self.assertEqual(done.get("error"), err)
            received = sorted(bytes(c.data) for c in printer.wait_connections(3, 5))
        self.assertEqual(len(received), 3, "only the three real spellings of 127.0.91.7 may connect")
        # A NUL inside the address never reaches the address parser as a shorter string.
        job = agent.print_job(ticket(targetHost="127.0.91.7\u0000.evil"))
        done = agent.wait_terminal(job["id"], 30)
        self.assertEqual(done["status"], "error")
        self.assertRegex(done["error"], r'^targetHost ".*" is not a valid IP$')


class StubNames(AgentTestCase):
    def test_printer_names_stay_inside_the_stub_directory(self):
        agent = self.new_agent().start()
        absolute = f"/tmp/qvx-escape-{os.getpid()}"
        cases = [
            ("../x", "___x"),
            ("../../../../etc/qvx", "____________etc_qvx"),
            ("..", "__"),
            (".", "_"),
            (absolute, absolute.replace("/", "_")),
            ("C:\\Windows\\x", "C__Windows_x"),
            ("\\\\server\\share", "__server_share"),
            ("a\u0000b", "a_b"),
            ("nul\u0000/../../x", "nul________x"),
            ("Caja 1/ñ", "Caja_1__"),
            ("~", "_"),                 # the same cleaned name again: new files, nothing replaced
        ]
        seen: set[str] = set()
        for name, cleaned in cases:
            with self.subTest(name=name):
                job = agent.print_job(ticket(name, nombreImpresora=name), query="?wait=1", expect=(200,))
                self.assertEqual(job["status"], "done")
                self.assertEqual(job["printerName"], name)
                names = {p.name for p in agent.stub_files()}
                new, seen = names - seen, names
                pattern = re.compile(r"^\d{8}-\d{6}\.\d{3}_" + re.escape(cleaned) + r"\.(bin|txt|png)$")
                self.assertEqual(len(new), 3, sorted(new))
                self.assertTrue(all(pattern.match(n) for n in new), sorted(new))
        self.assertLessEqual({p.name for p in agent.workdir.iterdir()}, {"agent.log", "queue", "tickets"},
                             "files appeared beside the stub directory")
        self.assertFalse(Path(absolute + ".bin").exists())
        self.assertFalse(Path("/etc/qvx.bin").exists())
        for p in agent.stub_files():
            self.assertRegex(p.name, r"^\d{8}-\d{6}\.\d{3}_[A-Za-z0-9_-]+\.(bin|txt|png)$")
            self.assertEqual(p.resolve().parent, agent.stub_dir.resolve())
