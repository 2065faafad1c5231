#!/usr/bin/env bash
# The queue with and without lanes and the journal (bench/jobs/queue_bench.py).
# Run by scripts/bench-all.sh with QVX_AGENT_BIN set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec timeout 900 python3 "$here/queue_bench.py" --agent "${QVX_AGENT_BIN:?}"
