#!/usr/bin/env python3
"""Runs the fault and hostile-client tests against the agent binary.

    QVX_AGENT_BIN=path/to/quorvex_printing_service tests/faults/run.py [-k pattern] [module ...]

Ends with one line "faults: N passed, N failed, N skipped" and exit status 0 only when
nothing failed.
"""

from __future__ import annotations

import argparse
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Result(unittest.TextTestResult):
    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.writeln(f"    ({time.monotonic() - self._started:.1f} s)")
        self.stream.flush()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", dest="patterns", action="append", default=[],
                    help="only tests whose name contains this text")
    ap.add_argument("modules", nargs="*", help="test modules, e.g. test_access")
    args = ap.parse_args()
    sys.path.insert(0, str(HERE))
    from agentlib import agent_binary
    try:
        print(f"agent: {agent_binary()}")
    except FileNotFoundError as e:
        print(f"faults: {e}", file=sys.stderr)
        return 2
    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = [f"*{p}*" for p in args.patterns]
    if args.modules:
        suite = unittest.TestSuite(loader.loadTestsFromName(m.removesuffix(".py")) for m in args.modules)
    else:
        suite = loader.discover(str(HERE), pattern="test_*.py", top_level_dir=str(HERE))
    runner = unittest.TextTestRunner(verbosity=2, resultclass=Result, stream=sys.stdout)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    print(f"faults: {passed} passed, {failed} failed, {skipped} skipped")
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
