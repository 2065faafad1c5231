#!/usr/bin/env bash
# Builds every fuzz target of fuzz/ (the `fuzz` preset: clang 16, ASan and UBSan, libFuzzer)
# and runs each for QVX_FUZZ_SECONDS (default 30), starting from its checked-in seed and
# regression corpora (fuzz/<module>/seeds/<target>/, fuzz/<module>/regression/<target>/). Fails
# when any target meets a crash, leak, hang or broken invariant; the input that caused it is
# left in <build>/fuzz-runs/<target>/ (crash-*, leak-*, timeout-*, oom-*), its log beside it.
# Copy such an input into the target's regression/ directory once fixed: every ctest run
# replays it from then on.
#
#   QVX_FUZZ_SECONDS   seconds per target (default 30)
#   QVX_FUZZ_TARGETS   space-separated subset of target names (default: all)
#   QVX_FUZZ_JOBS      targets run at once (default: one per core)
#   QVX_FUZZ_BUILD_DIR build directory (default build/fuzz, the preset's)
#
# The corpus each target grows (<build>/fuzz-runs/<target>/corpus) is kept between runs, so a
# longer run picks up where the last one stopped; delete <build>/fuzz-runs to start from the
# seeds again.

# One compound command, read whole before it runs: editing this file cannot disturb a long run.
{
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

QVX_EXTRA_PACKAGES="clang-16 libclang-rt-16-dev llvm-16 ${QVX_EXTRA_PACKAGES:-}" scripts/install-deps.sh

seconds=${QVX_FUZZ_SECONDS:-30}
jobs=${QVX_FUZZ_JOBS:-$(nproc)}
build=${QVX_FUZZ_BUILD_DIR:-$root/build/fuzz}
runs=$build/fuzz-runs

if [[ $build == "$root/build/fuzz" ]]; then
  cmake --preset fuzz >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DQVX_FUZZ=ON -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_BENCH=OFF -DQVX_SANITIZE=address,undefined >/dev/null
fi
cmake --build "$build" --target fuzzers

# name of a target (its corpora are fuzz/<module>/seeds/<name> and regression/<name>), its
# binary under <build>/fuzz/, extra libFuzzer flags
targets=(
  "escpos_build       escpos/fuzz_escpos_build              -dict=$root/fuzz/escpos/ops.dict"
  "escpos_raster      escpos/fuzz_escpos_raster             -max_len=16384"
  "printout_parse     printout/fuzz_printout_parse"
  "print_request      httpapi/fuzz_httpapi_print_request    -dict=$root/fuzz/httpapi/print_request.dict"
  "clean_path         httpapi/fuzz_httpapi_clean_path"
  "snapshot           jobs/fuzz_jobs_snapshot               -dict=$root/fuzz/jobs/snapshot.dict"
  "agent_env          config/fuzz_config_agent_env          -max_len=70000"
  "origin             security/fuzz_security_origin"
  "preview            preview/fuzz_preview                  -dict=$root/fuzz/preview/preview.dict -max_len=65536"
)

# The snapshot and agent.env targets write a file per input: on a memory file system they run
# several times faster.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

run_target() {  # run_target <name> <binary> [flags...]
  local name=$1 bin=$2
  shift 2
  local dir=$runs/$name module=${bin%%/*}
  mkdir -p "$dir/corpus"
  if ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$@" "$dir/corpus" "$root/fuzz/$module/seeds/$name" \
    "$root/fuzz/$module/regression/$name" >"$dir/log.txt" 2>&1; then
    local execs
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt")
    echo "ok    $name: ${execs:-?} runs in ${seconds}s"
  else
    echo "FAIL  $name: see $dir/log.txt" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|invariant broken|.*runtime error|artifact_prefix|Test unit written)' "$dir/log.txt" | head -n 8 >&2
    return 1
  fi
}

selected=${QVX_FUZZ_TARGETS:-}
pids=()
failed=0
for entry in "${targets[@]}"; do
  read -r name bin flags <<<"$entry"
  if [[ -n $selected && " $selected " != *" $name "* ]]; then continue; fi
  # shellcheck disable=SC2086
  run_target "$name" "$bin" $flags &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
}
