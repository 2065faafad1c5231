#!/usr/bin/env bash
# Installs what is missing, builds and passes every test of the project:
#   release  the whole suite, optimised
#   debug    the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     the concurrent tests under ThreadSanitizer
#   faults   kills, full disk, misbehaving printers, hostile clients, access probes (real agent)
#   browser  headless Chromium against the agent: CORS as a browser judges it
#   wine     the Windows agent, cross-built, in console and service mode under Wine
#   package  the Debian package: dpkg -i, the unit's command as its user, remove, purge (root)
#   fuzz     every fuzz target briefly, as a smoke check
# QVX_TEST_STAGES picks a subset, e.g. QVX_TEST_STAGES="release faults".
#
# A failed stage does not stop the run: the later stages still run, and a summary with every
# stage's outcome and time ends the output, also when the run fails or is interrupted. The
# exit status is 0 only when every stage passed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

stages=${QVX_TEST_STAGES:-release debug tsan faults browser wine package fuzz}
logs=$PWD/build/stage-logs
mkdir -p "$logs"
declare -A outcome
current="" finished=""
run_start=$SECONDS

line() { printf '%-10s %-8s %6d s%s\n' "$@"; }

print_summary() {
  local rc=$1 stage
  echo "== summary"
  for stage in $stages; do
    if [[ -n ${outcome[$stage]:-} ]]; then
      echo "${outcome[$stage]}"
    elif [[ $stage == "$current" ]]; then
      line "$stage" stopped $((SECONDS - stage_start)) ""
    else
      line "$stage" "not run" 0 ""
    fi
  done
  if [[ -z $finished ]]; then
    line total stopped $((SECONDS - run_start)) ""
  elif [[ $rc -eq 0 ]]; then
    line total passed $((SECONDS - run_start)) ""
  else
    line total FAILED $((SECONDS - run_start)) ""
  fi
  # A CI log may keep only its end: each failed stage's last lines come again after the summary.
  for stage in $stages; do
    [[ ${outcome[$stage]:-} == *FAILED* && -f $logs/$stage.log ]] || continue
    echo "== the end of $stage's output ($logs/$stage.log)"
    tail -n 40 "$logs/$stage.log"
  done
}
trap 'print_summary $?' EXIT

ctest_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" --timeout 300
}

run_stage() {
  local stage=$1
  case $stage in
    release|debug|tsan) ctest_preset "$stage" ;;
    faults)
      cmake --preset release >/dev/null
      cmake --build --preset release --target quorvex_printing_service
      QVX_AGENT_BIN="$PWD/build/release/quorvex_printing_service" scripts/fault-tests.sh ;;
    browser)
      cmake --preset release >/dev/null
      cmake --build --preset release --target quorvex_printing_service
      QVX_AGENT_BIN="$PWD/build/release/quorvex_printing_service" scripts/browser-test.sh ;;
    wine) scripts/wine-test.sh ;;
    package) scripts/deb-test.sh ;;
    fuzz) scripts/fuzz-smoke.sh ;;
    *) echo "unknown stage: $stage" >&2; return 2 ;;
  esac
}

failed=0
for stage in $stages; do
  echo "== $stage"
  current=$stage stage_start=$SECONDS
  # A subshell of its own, so that the first failing command ends this stage and only it.
  set +e
  # Not a pipe, which a daemon left behind with our output would hold open: tee gets 5 s to
  # write out what it has.
  rm -f "$logs/tee.pid"
  (set -e; run_stage "$stage") > >(echo $BASHPID >"$logs/tee.pid"; exec tee "$logs/$stage.log") 2>&1
  rc=$?
  tee_end=$((SECONDS + 5))
  until [[ -s $logs/tee.pid ]] || ((SECONDS >= tee_end)); do sleep 0.1; done
  while kill -0 "$(cat "$logs/tee.pid" 2>/dev/null)" 2>/dev/null && ((SECONDS < tee_end)); do sleep 0.1; done
  set -e
  if [[ $rc -eq 0 ]]; then
    outcome[$stage]=$(line "$stage" passed $((SECONDS - stage_start)) "")
  else
    outcome[$stage]=$(line "$stage" FAILED $((SECONDS - stage_start)) "  (exit status $rc)")
    failed=1
  fi
  current=""
done
finished=yes
[[ $failed -eq 0 ]]
