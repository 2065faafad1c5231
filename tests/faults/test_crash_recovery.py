"""SIGKILL at random moments during a stream of POST /print: after a restart every job that
was answered 202 is there, once."""

from __future__ import annotations

import os
import random
import threading
import time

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
