#!/usr/bin/env bash
# Builds every fuzz target (the `fuzz` preset: clang 16, ASan and UBSan, libFuzzer) and runs
# each for QVX_FUZZ_SECONDS (default 30), starting from seeds of known-good input. Fails when
# any target meets a crash, leak, hang or broken invariant; the input that caused it is left
# in <build>/fuzz-runs/<target>/ (crash-*, leak-*, timeout-*, oom-*), its log beside it.
#
#   QVX_FUZZ_SECONDS   seconds per target (default 30)
#   QVX_FUZZ_TARGETS   space-separated subset of target names (default: all)
#   QVX_FUZZ_JOBS      targets run at once (default: one per core)
#   QVX_FUZZ_BUILD_DIR build directory (default build/fuzz, the preset's)
#
# The corpus each target grows is kept between runs, so a longer run picks up where the
# last one stopped; delete <build>/fuzz-runs to start from the seeds again.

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

# name of a target, its binary under bench/, extra libFuzzer flags
targets=(
  "escpos_build       escpos/fuzz_escpos_build              -dict=$root/bench/escpos/ops.dict"
  "escpos_raster      escpos/fuzz_escpos_raster             -max_len=16384"
  "printout_parse     printout/fuzz_printout_parse"
  "print_request      httpapi/fuzz_httpapi_print_request    -dict=$root/bench/httpapi/print_request.dict"
  "clean_path         httpapi/fuzz_httpapi_clean_path"
  "snapshot           jobs/fuzz_jobs_snapshot               -dict=$root/bench/jobs/snapshot.dict"
  "agent_env          config/fuzz_config_agent_env          -max_len=70000"
  "origin             security/fuzz_security_origin"
  "preview            preview/fuzz_preview                  -dict=$root/bench/preview/preview.dict -max_len=65536"
)

seed() {  # seed <target> <name> <content>
  mkdir -p "$runs/$1/corpus"
  printf '%s' "$3" >"$runs/$1/corpus/seed-$2"
}

write_seeds() {
  mkdir -p "$runs/escpos_build/corpus" "$runs/escpos_raster/corpus"
  "$build/bench/escpos/escpos_seed_corpus" "$runs/escpos_build/corpus" "$runs/escpos_raster/corpus" >/dev/null
  mkdir -p "$runs/preview/corpus"
  "$build/bench/preview/preview_seed_corpus" "$runs/preview/corpus"

  seed printout_parse v4 '192.168.1.20'
  seed printout_parse cidr '10.0.0.0/8'
  seed printout_parse v6 '::ffff:127.0.0.1'
  seed printout_parse zone 'fe80::1%eth0'
  seed printout_parse cidr6 '2001:db8::/32'
  seed printout_parse ps '[{"Name":"EPSON TM-T20","DriverName":"EPSON","PortName":"USB001","Shared":false}]'
  seed printout_parse ps1 '{"Name":"Caja","DriverName":null}'

  local ops='[{"nombre":"Iniciar"},{"nombre":"EstablecerAlineacion","argumentos":[1]},{"nombre":"EscribirTexto","argumentos":["Total: 12,50 \u20ac\n"]},{"nombre":"Feed","argumentos":[3]},{"nombre":"Corte"}]'
  seed print_request ticket "{\"operaciones\":$ops,\"nombreImpresora\":\"Caja 1\",\"requestId\":\"r-42\",\"source\":\"pos\"}"
  seed print_request tcp "{\"OPERACIONES\":$ops,\"targetHost\":\"10.0.0.5:9100\",\"nombreImpresora\":null}"
  seed print_request image '{"operaciones":[{"nombre":"ImprimirImagenEnBase64","argumentos":["data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAACddGYaAAAAE0lEQVQImWNkYGBoYIACJgYkAAALTgCEvDG9vwAAAABJRU5ErkJggg=="]}],"nombreImpresora":"x"}'
  seed print_request latin1 $'{"operaciones":[{"nombre":"EscribirTexto","argumentos":["a\xf1o"]}],"nombreImpresora":"x"}'
  seed print_request null 'null'

  seed clean_path root '/'
  seed clean_path print '/print'
  seed clean_path job '/jobs/job_0123456789abcdef'
  seed clean_path dots '//jobs/./x/../y/'
  seed clean_path escaped '/jobs/%2e%2e/%2Fprinters?x'

  seed snapshot empty '[]'
  seed snapshot null 'null'
  seed snapshot nulls '[null,{"id":"a"}]'
  seed snapshot jobs '[
  {
    "id": "job_0123456789abcdef",
    "requestId": "r-1",
    "printerName": "Caja",
    "rawBase64": "G0AKCg==",
    "status": "printing",
    "attempts": 1,
    "maxAttempts": 4,
    "createdAt": "2026-12-16T00:55:00.25+01:00",
    "updatedAt": "2026-12-16T00:56:00+01:00",
    "nextAttemptAt": "2026-12-16T00:57:00Z"
  },
  {
    "id": "job_fedcba9876543210",
    "targetHost": "10.0.0.5",
    "source": "pos",
    "rawBase64": "G0A=",
    "status": "error",
    "attempts": 4,
    "maxAttempts": 4,
    "error": "dial tcp 10.0.0.5:9100: connection refused",
    "warnings": ["imagen recortada"],
    "createdAt": "2026-12-15T23:59:59.999999999Z",
    "updatedAt": "2026-12-16T00:59:00Z",
    "nextAttemptAt": "0001-01-01T00:00:00Z"
  }
]'

  seed agent_env full $'# agent settings\nQVX_HOST=127.0.0.1\nQVX_PORT=17891\nQVX_TOKEN= s3cret \nQVX_ALLOWED_ORIGINS=localhost, example.com\nQVX_TCP_WHITELIST=10.0.0.0/8,192.168.1.20\nQVX_PRINTER_STUB_DIR=stub/../out\nQVX_QUEUE_FILE=data/queue.json\nQVX_MAX_ATTEMPTS=5\nQVX_BACKOFF_SECONDS=1, 2, x, -3\nQVX_JOB_RETENTION_MINUTES=60\nQVX_JOB_CLEANUP_EVERY_MINUTES=5\nQVX_PRINT_TCP_TIMEOUT_SECONDS=10\nQVX_WAIT_RESULT_TIMEOUT_SECONDS=30\n'
  seed agent_env crlf $'QVX_PORT = +8080\r\nQVX_HOST=::1\r\nQVX_QUEUE_FILE=/var/lib/q.json\r\n=x\r\nnoequals\r\nQVX_WAIT_RESULT_TIMEOUT_SECONDS=-1'
  # A line past the length limit ends the reading.
  seed agent_env long "QVX_PORT=1
QVX_TOKEN=$(head -c 65540 /dev/zero | tr '\0' 'a')
QVX_HOST=0.0.0.0"

  seed origin local 'http://localhost:8080'
  seed origin sub 'https://app.example.com'
  seed origin v6 'http://[::1]:17891'
  seed origin null 'null'
  seed origin userinfo 'http://user:pw@localhost'
  seed origin lookalike 'http://localhost.evil.com'
  seed origin badport 'http://127.0.0.1:abc'
}

write_seeds

# The snapshot and agent.env targets write a file per input: on a memory file system they run
# several times faster.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

run_target() {  # run_target <name> <binary> [flags...]
  local name=$1 bin=$2
  shift 2
  local dir=$runs/$name
  mkdir -p "$dir/corpus"
  if ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bench/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$@" "$dir/corpus" >"$dir/log.txt" 2>&1; then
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
