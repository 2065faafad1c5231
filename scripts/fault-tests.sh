#!/usr/bin/env bash
# Fault and hostile-client tests against the real agent binary: SIGKILL during a stream of
# prints, a full disk under the queue file, misbehaving network printers, slow and malformed
# HTTP clients, and the access rules as an attacker would probe them.
#
#   scripts/fault-tests.sh [-k pattern] [test_module ...]
#
# Uses QVX_AGENT_BIN when set; otherwise builds the release agent. Runs as root where it can
# (a tmpfs for the full-disk test, fake printers on 127.0.91.x:9100); everything it starts
# listens on loopback only and ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

# strace shows the order of the snapshot's disk syncs in the durability test.
QVX_EXTRA_PACKAGES="strace ${QVX_EXTRA_PACKAGES:-}" scripts/install-deps.sh
if [[ -z "${QVX_AGENT_BIN:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target quorvex_printing_service
  export QVX_AGENT_BIN="$PWD/build/release/quorvex_printing_service"
fi

# The crowd tests hold over a thousand sockets; raise the limit as far as allowed.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true

exec timeout --kill-after=30 900 python3 -u tests/faults/run.py "$@"
