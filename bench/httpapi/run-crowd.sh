#!/usr/bin/env bash
# GET /health under a crowd of idle and blocked connections (bench/httpapi/crowd.py).
# Run by scripts/bench-all.sh with QVX_AGENT_BIN and QVX_BENCH_SECONDS set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec timeout 600 python3 "$here/crowd.py" --agent "${QVX_AGENT_BIN:?}" --seconds "${QVX_BENCH_SECONDS:-10}"
