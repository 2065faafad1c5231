"""Network printers that refuse, stall, reset or crawl: attempts, back-off and final status,
and the destinations that work keep printing."""

from __future__ import annotations

import re
import time

from agentlib import AgentTestCase, big_ticket, payload_of, ticket
from fakeprinter import FakePrinter

MAX_ATTEMPTS = 3
BACKOFF = (1, 2)           # the second retry uses the second entry
TCP_TIMEOUT = 1            # seconds; one deadline for the whole transfer
BIG = 3 << 20              # far more than the socket buffers take in


class NetworkPrinterFaults(AgentTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.agent = self.new_agent(
            QVX_TCP_WHITELIST="127.0.91.0/24",
            QVX_MAX_ATTEMPTS=str(MAX_ATTEMPTS),
            QVX_BACKOFF_SECONDS=",".join(map(str, BACKOFF)),
            QVX_PRINT_TCP_TIMEOUT_SECONDS=str(TCP_TIMEOUT),
            QVX_WAIT_RESULT_TIMEOUT_SECONDS="60",
        ).start()

    def assertRetried(self, job: dict, address: str, prefix: str) -> None:
        """The job used every attempt, on the schedule, and kept the last failure."""
        self.assertEqual(job["status"], "error", job)
        self.assertEqual(job["attempts"], MAX_ATTEMPTS, job)
        self.assertTrue(job["error"].startswith(f"{prefix} {address}"), job["error"])
        lines = [l for l in self.agent.log_lines() if l.startswith(f"jobs: {job['id']} ")]
        retry = re.compile(rf"jobs: {job['id']} fallo intento (\d+) \((.*)\); reintento en (\S+)$")
        delays = [(int(m[1]), m[3]) for m in map(retry.match, lines) if m]
        self.assertEqual(delays, [(1, f"{BACKOFF[0]}s"), (2, f"{BACKOFF[1]}s")], lines)
        self.assertIn(f"jobs: {job['id']} agoto reintentos ({MAX_ATTEMPTS}): {job['error']}", lines)

    def assertSpacing(self, accepted: list[float], per_attempt: float) -> None:
        """Connections start no sooner than the attempt before plus its back-off."""
        self.assertEqual(len(accepted), MAX_ATTEMPTS, accepted)
        for i, delay in enumerate(BACKOFF):
            gap = accepted[i + 1] - accepted[i]
            self.assertGreaterEqual(gap, per_attempt + delay - 0.1, accepted)
            # Generous: one tick of the worker plus the other printers' attempts in between.
            self.assertLess(gap, per_attempt + delay + 3 * TCP_TIMEOUT + 3, accepted)

    def test_refused_stalled_reset_and_slow_printers(self):
        a = self.agent
        with FakePrinter("127.0.91.2", "blackhole") as stalled, \
             FakePrinter("127.0.91.3", "reset", limit=32 * 1024) as resetting, \
             FakePrinter("127.0.91.4", "slow", chunk=16 * 1024, pause=0.02) as slow, \
             FakePrinter("127.0.91.5", "sink") as healthy, \
             FakePrinter("127.0.91.6", "slow", chunk=4096, pause=0.1) as crawling:
            started = time.monotonic()
            refused = a.print_job(ticket(targetHost="127.0.91.1"))          # nobody listens
            stalled_job = a.print_job(big_ticket(BIG, targetHost="127.0.91.2"))
            reset_job = a.print_job(big_ticket(BIG, targetHost="127.0.91.3"))
            slow_job = a.print_job(big_ticket(200 * 1024, targetHost="127.0.91.4"))
            # Too slow to finish before the deadline, although every single write makes progress.
            crawl_job = a.print_job(big_ticket(BIG, targetHost="127.0.91.6"))

            refused = a.wait_terminal(refused["id"], 60)
            self.assertRetried(refused, "127.0.91.1:9100", "cannot connect to printer")
            self.assertGreaterEqual(time.monotonic() - started, sum(BACKOFF))

            stalled_job = a.wait_terminal(stalled_job["id"], 60)
            self.assertRetried(stalled_job, "127.0.91.2:9100", "cannot write to printer")
            self.assertSpacing([c.accepted_at for c in stalled.connections], TCP_TIMEOUT)

            reset_job = a.wait_terminal(reset_job["id"], 60)
            self.assertRetried(reset_job, "127.0.91.3:9100", "cannot write to printer")
            conns = resetting.wait_connections(MAX_ATTEMPTS, 5)
            self.assertEqual([c.how for c in conns], ["reset"] * MAX_ATTEMPTS)

            crawl_job = a.wait_terminal(crawl_job["id"], 60)
            self.assertRetried(crawl_job, "127.0.91.6:9100", "cannot write to printer")
            self.assertSpacing([c.accepted_at for c in crawling.connections], TCP_TIMEOUT)

            slow_job = a.wait_terminal(slow_job["id"], 60)
            self.assertEqual((slow_job["status"], slow_job["attempts"]), ("done", 1), slow_job)
            self.assertNotIn("error", slow_job)
            conns = slow.wait_connections(1, 5)
            self.assertEqual(len(conns), 1)
            self.assertEqual(bytes(conns[0].data), payload_of(slow_job))

            # After all that, a healthy network printer and a stub printer still print.
            ok = a.print_job(ticket("despues", targetHost="127.0.91.5"), query="?wait=1", expect=(200,))
            self.assertEqual(ok["status"], "done")
            conns = healthy.wait_connections(1, 5)
            self.assertEqual(bytes(conns[0].data), payload_of(ok))
            before = len(a.stub_files())
            stub = a.print_job(ticket("stub", nombreImpresora="Caja 2"), query="?wait=1", expect=(200,))
            self.assertEqual(stub["status"], "done")
            self.assertEqual(len(a.stub_files()), before + 3)  # .bin, .txt and .png
        self.assertAlive(a)

    def test_printer_that_stops_reading_gets_no_ticket_marked_done(self):
        """Paper out: the printer takes the first bytes and reads nothing for longer than the
        limit. Each attempt fails naming what it took, and its connection is reset, so the
        rest of the ticket never arrives when the printer reads again."""
        a = self.agent
        taken = 4096
        with FakePrinter("127.0.91.8", "stall", limit=taken, pause=3 * TCP_TIMEOUT) as stalled:
            job = a.print_job(big_ticket(48 * 1024, targetHost="127.0.91.8"))
            job = a.wait_terminal(job["id"], 60)
            size = len(payload_of(job))
            self.assertRetried(job, "127.0.91.8:9100", "printer")
            self.assertRegex(job["error"], rf"^printer 127\.0\.91\.8:9100 took \d+ of {size} bytes "
                                           rf"before the {TCP_TIMEOUT}s limit$")
            conns = stalled.wait_connections(MAX_ATTEMPTS, 5 * TCP_TIMEOUT)
            seen = [(c.how, len(c.data)) for c in conns]
            self.assertEqual([how for how, _ in seen], ["peer-reset"] * MAX_ATTEMPTS, seen)
            # What the printer's own buffer held at the reset may still be read; never the rest.
            for _, n in seen:
                self.assertLess(n, size - 16 * 1024, seen)
        self.assertAlive(a)

    def test_recovering_printer_clears_the_error(self):
        """A printer that is down for the first attempt and back for the second."""
        a = self.agent
        job = a.print_job(ticket("tarde", targetHost="127.0.91.7"))
        deadline = time.monotonic() + 10
        # Polled, not waited for: a refused connection fails within the same instant as the
        # pick, so a wait would only ever wake for the pick and miss the pending state between.
        while not (job["attempts"] >= 1 and job["status"] == "pending") and time.monotonic() < deadline:
            time.sleep(0.02)
            job = a.get_job(job["id"])
        self.assertEqual(job["status"], "pending", job)
        self.assertTrue(job["error"].startswith("cannot connect to printer 127.0.91.7:9100: "), job)
        with FakePrinter("127.0.91.7", "sink") as printer:
            done = a.wait_terminal(job["id"], 30)
            # The printer came back in time for the second attempt, or for the third if the
            # wait above woke only after the second had failed as well.
            self.assertEqual(done["status"], "done", done)
            self.assertIn(done["attempts"], (2, 3), done)
            self.assertNotIn("error", done)
            self.assertEqual(bytes(printer.wait_connections(1, 5)[0].data), payload_of(done))
