#!/usr/bin/env bash
# Runs every benchmark of the project and prints one table (see bench/README.md).
#
#   scripts/bench-all.sh [--quick]
#
#   QVX_BENCH_BUILD_DIR  build directory (default build/release, configured with the release
#                        preset; any other directory is configured Release with benchmarks on)
#   QVX_BENCH_SECONDS    length of each wrk run (default 10; --quick makes it 3)
#   QVX_BENCH_OUT        where the table is also written (default <build dir>/bench-results.md)
#
# Google Benchmark binaries found under <build dir>/bench/ each add their rows; so does every
# executable bench/<module>/run-*.sh, which prints "key<TAB>value<TAB>unit<TAB>note" lines.
# Everything listens on 127.0.0.1 and ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${QVX_BENCH_SECONDS:-10}
min_time=""
if [[ "${1:-}" == "--quick" ]]; then
  seconds=3
  min_time="--benchmark_min_time=0.05"
fi

QVX_WITH_BENCH_TOOLS=1 scripts/install-deps.sh

build=${QVX_BENCH_BUILD_DIR:-build/release}
if [[ "$build" == build/release ]]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_BENCH=ON -DQVX_BUILD_TESTS=OFF >/dev/null
fi
# The agent and every benchmark; the test executables are not needed here.
targets=(quorvex_printing_service)
while read -r t; do targets+=("$t"); done < <(
  ninja -C "$build" -t targets all 2>/dev/null |
    sed -n 's|^\(bench/[^:]*\): CXX_EXECUTABLE_LINKER.*|\1|p' |
    while read -r out; do basename "$out"; done)
cmake --build "$build" --target "${targets[@]}" -j2

agent="$root/$build/quorvex_printing_service"
out=${QVX_BENCH_OUT:-$build/bench-results.md}
rows=$(mktemp)
trap 'rm -f "$rows" "$rows".*' EXIT

echo "== agent process: start-up, memory, HTTP beside nginx, enqueue" >&2
timeout 900 python3 scripts/bench_agent.py --agent "$agent" --seconds "$seconds" | sed 's/^/agent\t/' >>"$rows"

echo "== Google Benchmark binaries" >&2
while read -r bin; do
  name=$(basename "$bin")
  echo "   $name" >&2
  # shellcheck disable=SC2086
  if timeout 900 "$bin" --benchmark_format=json --benchmark_out="$rows.json" \
      --benchmark_out_format=json $min_time >/dev/null 2>"$rows.err"; then
    python3 - "$name" "$rows.json" >>"$rows" <<'EOF'
import json, sys
name, path = sys.argv[1], sys.argv[2]
skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
        "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
        "aggregate_name", "aggregate_unit", "label", "error_occurred", "error_message"}
for b in json.load(open(path))["benchmarks"]:
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    extra = [f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}" for k, v in b.items() if k not in skip]
    if b.get("label"):
        extra.insert(0, b["label"])
    print(f"{name}\t{b['name']}\t{b['real_time']:.4g}\t{b['time_unit']}\t{'; '.join(extra)}")
EOF
  else
    printf '%s\t(failed)\t\t\t%s\n' "$name" "$(tail -1 "$rows.err")" >>"$rows"
  fi
done < <(find "$build/bench" -type f -executable ! -path '*/CMakeFiles/*' 2>/dev/null | sort)

for script in bench/*/run-*.sh; do
  [[ -x "$script" ]] || continue
  echo "== $script" >&2
  QVX_AGENT_BIN="$agent" QVX_BENCH_BUILD_DIR="$build" QVX_BENCH_SECONDS="$seconds" \
    timeout 900 "$script" | sed "s|^|$(basename "$(dirname "$script")")/$(basename "$script" .sh)\t|" >>"$rows" ||
    printf '%s\t(failed)\t\t\t\n' "$script" >>"$rows"
done

{
  echo "# Benchmarks"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo);" \
       "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1); commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo
  echo "| source | figure | value | unit | note |"
  echo "|---|---|---:|---|---|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$rows"
} | tee "$out"
echo "table written to $out" >&2
