"""SIGKILL at random moments during a stream of POST /print: after a restart every job that
was answered 202 is there, once."""

from __future__ import annotations

import os
import random
import threading
import time
from pathlib import Path

from agentlib import AgentTestCase, ticket

ROUNDS = int(os.environ.get("QVX_CRASH_ROUNDS", "6"))
CLIENTS = 4


class CrashRecovery(AgentTestCase):
    def test_kill_during_print_stream(self):
        seed = int(os.environ.get("QVX_FAULT_SEED") or time.time_ns() % 1_000_000)
        rng = random.Random(seed)
        print(f"\n  crash-recovery seed {seed} (QVX_FAULT_SEED={seed} repeats it)")
        # Every job stays: long retention, and the printers are stub files.
        agent = self.new_agent(QVX_JOB_RETENTION_MINUTES="1440")
        acked: dict[str, str] = {}        # request id -> job id, for every 202 received
        unanswered: set[str] = set()      # sent, but the agent died before answering
        errors: list[str] = []

        for rnd in range(ROUNDS):
            agent.start()
            stop = threading.Event()
            lock = threading.Lock()

            def stream(worker: int) -> None:
                client = agent.client(timeout=10)
                n = 0
                while not stop.is_set() and n < 5000:
                    rid = f"r{rnd}-c{worker}-{n}"
                    n += 1
                    try:
                        r = client.request("POST", "/print", ticket(f"ticket {rid}", requestId=rid))
                    except OSError:
                        with lock:
                            unanswered.add(rid)
                        return
                    body = r.json() if r.status == 202 else {}
                    if body.get("created") is not True:
                        with lock:
                            errors.append(f"{rid}: {r}")
                        return
                    with lock:
                        acked[rid] = body["job"]["id"]

            threads = [threading.Thread(target=stream, args=(i,)) for i in range(CLIENTS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.05, 1.5))
            agent.kill()
            stop.set()
            for t in threads:
                t.join(timeout=15)
                self.assertFalse(t.is_alive(), "a client did not notice the agent's death")
            self.assertEqual(errors, [])

            # The snapshot on disk is complete JSON at every moment.
            snap = agent.snapshot()
            ids = [j["id"] for j in snap]
            self.assertEqual(len(ids), len(set(ids)), "duplicate job ids in the snapshot")
            rids = [j["requestId"] for j in snap if j["requestId"]]
            self.assertEqual(len(rids), len(set(rids)), "one request filed twice")
            by_rid = {j["requestId"]: j["id"] for j in snap}
            for rid, jid in acked.items():
                self.assertEqual(by_rid.get(rid), jid, f"acknowledged {rid} lost or changed (seed {seed})")
            extra = set(by_rid) - set(acked)
            self.assertLessEqual(extra, unanswered, "jobs nobody asked for")

        agent.start()
        self.assertFalse(agent.queue_file.with_name(agent.queue_file.name + ".corrupt").exists())
        recovered = [l for l in agent.log_lines() if l.startswith("jobs: ") and "trabajos recuperados" in l]
        self.assertEqual(recovered[-1], f"jobs: {len(agent.snapshot())} trabajos recuperados de {agent.queue_file}")

        # The restarted agent knows every acknowledged job and still de-duplicates its request id.
        client = agent.client()
        for rid, jid in acked.items():
            r = client.request("GET", f"/jobs/{jid}")
            self.assertEqual(r.status, 200, f"{rid} -> {jid}: {r}")
        sample = rng.sample(sorted(acked), min(50, len(acked)))
        for rid in sample:
            r = client.request("POST", "/print", ticket("again", requestId=rid))
            self.assertEqual(r.status, 202)
            self.assertEqual((r.json()["created"], r.json()["job"]["id"]), (False, acked[rid]))
        client.close()
        self.assertGreater(len(acked), ROUNDS, "too few requests were acknowledged to prove anything")
        print(f"  {len(acked)} acknowledged jobs over {ROUNDS} kills, {len(unanswered)} requests cut off")
        self.assertAlive(agent)

    def test_kill_with_lanes_and_journal(self):
        """The same stream with a lane per printer and the journal: every acknowledged job is
        there after each restart, and a job seen done before a kill never prints again."""
        seed = int(os.environ.get("QVX_FAULT_SEED") or time.time_ns() % 1_000_000)
        rng = random.Random(seed)
        print(f"\n  crash-recovery (lanes, journal) seed {seed} (QVX_FAULT_SEED={seed} repeats it)")
        agent = self.new_agent(QVX_JOB_RETENTION_MINUTES="1440", QVX_PRINT_LANES="1", QVX_QUEUE_JOURNAL="true")
        acked: dict[str, str] = {}
        # Request id -> the stub files there were when the agent was killed after the job was
        # seen done. A job printing at an earlier kill may have printed then and print again
        # after the restart, before it is seen done: only prints after its sighting count.
        done_before_kill: dict[str, set[str]] = {}
        errors: list[str] = []
        printers = ["Caja", "Cocina", "Barra"]

        for rnd in range(ROUNDS):
            agent.start()
            client = agent.client(timeout=10)
            for rid, jid in acked.items():
                r = client.request("GET", f"/jobs/{jid}")
                self.assertEqual(r.status, 200, f"acknowledged {rid} lost (seed {seed}, round {rnd})")
            client.close()
            stop = threading.Event()
            lock = threading.Lock()

            def stream(worker: int) -> None:
                client = agent.client(timeout=10)
                n = 0
                while not stop.is_set() and n < 5000:
                    rid = f"r{rnd}-c{worker}-{n}"
                    n += 1
                    body = ticket(f"ticket {rid} end", requestId=rid, nombreImpresora=printers[n % len(printers)])
                    try:
                        r = client.request("POST", "/print", body)
                    except OSError:
                        return
                    if r.status != 202 or r.json().get("created") is not True:
                        with lock:
                            errors.append(f"{rid}: {r}")
                        return
                    with lock:
                        acked[rid] = r.json()["job"]["id"]

            threads = [threading.Thread(target=stream, args=(i,)) for i in range(CLIENTS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.05, 1.0))
            # Jobs seen done now must never print again, whatever the kill interrupts.
            probe = agent.client(timeout=5)
            with lock:
                sample = rng.sample(sorted(acked), min(30, len(acked)))
            seen: list[str] = []
            for rid in sample:
                try:
                    r = probe.request("GET", f"/jobs/{acked[rid]}")
                except OSError:
                    break
                if r.status == 200 and r.json()["job"]["status"] == "done":
                    seen.append(rid)
            probe.close()
            agent.kill()
            at_kill = {f.name for f in agent.stub_files()}
            for rid in seen:
                done_before_kill.setdefault(rid, at_kill)
            stop.set()
            for t in threads:
                t.join(timeout=15)
                self.assertFalse(t.is_alive(), "a client did not notice the agent's death")
            self.assertEqual(errors, [])

        agent.start()
        self.assertFalse(Path(str(agent.queue_file) + ".journal.corrupt").exists())
        client = agent.client()
        for rid, jid in acked.items():
            job = agent.wait_terminal(jid, 60)
            self.assertEqual(job["status"], "done", f"{rid}: {job}")
        for rid in rng.sample(sorted(acked), min(30, len(acked))):
            r = client.request("POST", "/print", ticket("again", requestId=rid))
            self.assertEqual((r.json()["created"], r.json()["job"]["id"]), (False, acked[rid]))
        client.close()
        # An orderly stop folds the journal into the snapshot: the file alone holds every job.
        self.assertEqual(agent.stop(), 0)
        self.assertFalse(Path(str(agent.queue_file) + ".journal").exists())
        self.assertLessEqual(set(acked.values()), {j["id"] for j in agent.snapshot()})
        # Which tickets each print file holds.
        printed_in: dict[str, list[str]] = {}
        for f in agent.stub_files():
            if f.suffix != ".bin":
                continue  # the text copy beside each print
            text = f.read_bytes().decode("latin-1")
            for part in text.split("ticket ")[1:]:
                printed_in.setdefault(part.split(" end", 1)[0], []).append(f.name)
        for rid, before in done_before_kill.items():
            again = [name for name in printed_in.get(rid, []) if name not in before]
            self.assertEqual(again, [], f"{rid} was done before a kill and printed again (seed {seed})")
        self.assertGreater(len(acked), ROUNDS, "too few requests were acknowledged to prove anything")
        print(f"  {len(acked)} acknowledged jobs over {ROUNDS} kills, {len(done_before_kill)} seen done before one")
