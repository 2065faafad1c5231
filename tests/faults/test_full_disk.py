"""A full disk under the queue file: new jobs are refused with the persist error and nothing is
queued; once space returns, printing goes on."""

from __future__ import annotations

import errno
import signal
import subprocess
import time
import unittest
from pathlib import Path

from agentlib import AgentTestCase, ticket

PERSIST_ERROR = "no se pudo persistir el trabajo: "


def try_mount_tmpfs(where: Path, size: str) -> bool:
    where.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(where)],
                       capture_output=True, timeout=30)
    return r.returncode == 0


def fill(directory: Path) -> Path:
    """Writes a filler file until the file system reports it is full."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        chunk = b"\0" * 4096
        for _ in range(1 << 20):      # bounded: 4 GiB, far beyond the small mount
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
        else:
            raise AssertionError("file system never filled up")
        # Single bytes too, so that not even a partial page is left.
        for _ in range(4096):
            try:
                f.write(b"\0")
            except OSError:
                break
    return filler


class FullDisk(AgentTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.mount = self.tmp / "disk"
        self.mounted = try_mount_tmpfs(self.mount, "512k")

    def tearDown(self) -> None:
        for a in self.agents:
            if a.alive():
                a.stop()
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.mount)], capture_output=True, timeout=30)
        super().tearDown()

    def check_refused_then_recovers(self, agent, make_full, make_room, text="lleno"):
        first = agent.print_job(ticket("antes", requestId="antes"), query="?wait=1", expect=(200,))
        self.assertEqual(first["status"], "done")
        stub_before = len(agent.stub_files())

        make_full()
        r = agent.request("POST", "/print", ticket(text, requestId="lleno"))
        self.assertEqual(r.status, 400, r)
        self.assertTrue(r.json()["error"].startswith(PERSIST_ERROR), r.json())
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        jobs = agent.request("GET", "/jobs").json()["jobs"]
        self.assertEqual([j["id"] for j in jobs], [first["id"]], "the refused job was queued")
        # A half-written copy left behind would keep the disk full for good.
        self.assertFalse(Path(str(agent.queue_file) + ".tmp").exists(), "a failed write left its .tmp behind")
        # Three worker ticks: a job kept in memory by mistake would have printed by now.
        time.sleep(1.6)
        self.assertEqual(len(agent.stub_files()), stub_before, "the refused job was printed")

        make_room()
        r = agent.request("POST", "/print?wait=1", ticket(text, requestId="lleno"))
        self.assertEqual(r.status, 200, r)
        body = r.json()
        self.assertEqual((body["created"], body["job"]["status"]), (True, "done"),
                         "the refused request id must be free again")
        self.assertEqual(len(agent.stub_files()), stub_before + 3)  # .bin, .txt and .png

        # A restart sees exactly the two jobs that were accepted.
        agent.stop()
        agent.start()
        ids = sorted(j["id"] for j in agent.request("GET", "/jobs").json()["jobs"])
        self.assertEqual(ids, sorted([first["id"], body["job"]["id"]]))
        self.assertAlive(agent)

    def test_no_space_left(self):
        if not self.mounted:
            self.skipTest("cannot mount a tmpfs here; the file size limit variant covers this")
        agent = self.new_agent(QVX_QUEUE_FILE=str(self.mount / "print_queue.json")).start()
        box = {}
        self.check_refused_then_recovers(
            agent,
            make_full=lambda: box.setdefault("filler", fill(self.mount)),
            make_room=lambda: box["filler"].unlink())

    def test_no_space_left_with_lanes_and_journal(self):
        if not self.mounted:
            self.skipTest("cannot mount a tmpfs here")
        agent = self.new_agent(QVX_QUEUE_FILE=str(self.mount / "print_queue.json"), QVX_PRINT_LANES="1",
                               QVX_QUEUE_JOURNAL="1").start()
        box = {}
        # Larger than a page: an append may still fit in the last page of the journal's file.
        self.check_refused_then_recovers(
            agent,
            make_full=lambda: box.setdefault("filler", fill(self.mount)),
            make_room=lambda: box["filler"].unlink(), text="lleno " + "x" * 16384)

    def test_file_size_limit(self):
        """Where no file system can be mounted: the process may not grow any file past a few
        bytes, so the snapshot write fails the same way (EFBIG instead of ENOSPC)."""
        if not Path("/usr/bin/prlimit").exists():
            self.skipTest("prlimit not available")

        def ignore_sigxfsz():
            # Inherited across exec: writes past the limit fail instead of killing the agent.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        agent = self.new_agent()
        agent.start(preexec=ignore_sigxfsz)

        def limit(value: str):
            # The soft limit only ("N:"): lowering the hard one could not be undone.
            subprocess.run(["prlimit", f"--pid={agent.proc.pid}", f"--fsize={value}:"],
                           check=True, timeout=30)

        self.check_refused_then_recovers(agent, make_full=lambda: limit("64"),
                                         make_room=lambda: limit("unlimited"))


if __name__ == "__main__":
    unittest.main()
