"""The real agent under strace: every snapshot write forces the ".tmp" file to disk before it
renames it over the snapshot, and forces the directory after, so that a power cut leaves the
previous or the new snapshot, never an empty file."""

from __future__ import annotations

import os
import re
import shutil
import signal
import time
import unittest
from pathlib import Path

from agentlib import AgentTestCase, ticket

CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)")


def children(pid: int) -> list[int]:
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "children").read_text().split()
        out += [int(c) for c in text]
    return out


class DurableWrite(AgentTestCase):
    def test_sync_before_rename_and_directory_after(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed; the order of the syncs is not checked")
        trace = self.tmp / "trace.txt"
        agent = self.new_agent()
        agent.start(timeout=30, wrapper=[strace, "-f", "-qq", "-o", str(trace),
                                         "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2"])
        for i in range(3):
            job = agent.print_job(ticket(f"t{i}"), query="?wait=1", expect=(200,))
            self.assertEqual(job["status"], "done")
        # SIGTERM goes to the agent itself; the tracer ends with it.
        deadline = time.monotonic() + 10
        kids = []
        while not kids and time.monotonic() < deadline:
            kids = children(agent.proc.pid)
        self.assertTrue(kids, "no traced agent found")
        os.kill(kids[0], signal.SIGTERM)
        agent.proc.wait(timeout=20)

        tmp = str(agent.queue_file) + ".tmp"
        directory = str(agent.queue_file.parent)
        tmp_fds: set[str] = set()   # descriptors open on the .tmp file, not yet synced
        synced_tmp = False
        dir_fds: set[str] = set()
        pending_dir_sync = False
        writes = 0
        for line in trace.read_text().splitlines():
            m = CALL.match(line)
            if not m:
                continue
            call, args = m.group(2), m.group(3)
            result = line.rsplit("=", 1)[-1].strip().split()[0] if "=" in line else ""
            if call == "openat" and f'"{tmp}"' in args:
                self.assertFalse(pending_dir_sync, "a new write began before the directory was synced")
                tmp_fds.add(result)
                synced_tmp = False
            elif call == "openat" and f'"{directory}"' in args and "O_DIRECTORY" in args:
                dir_fds.add(result)
            elif call in ("fsync", "fdatasync"):
                fd = args.split(")")[0].split(" ")[0].rstrip(",")
                if fd in tmp_fds:
                    synced_tmp = True
                    tmp_fds.discard(fd)
                elif fd in dir_fds and pending_dir_sync:
                    pending_dir_sync = False
                    writes += 1
                    dir_fds.discard(fd)
            elif call.startswith("rename") and f'"{tmp}"' in args:
                self.assertTrue(synced_tmp, f"rename before the .tmp file was synced: {line}")
                synced_tmp = False
                pending_dir_sync = True
        self.assertFalse(pending_dir_sync, "the last rename was never followed by a directory sync")
        # Three enqueues, three picks, three outcomes.
        self.assertGreaterEqual(writes, 9, trace.read_text()[-3000:])
        print(f"\n  {writes} snapshot writes traced, each synced before its rename and its directory after")


if __name__ == "__main__":
    unittest.main()
