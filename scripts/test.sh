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
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

stages=${QVX_TEST_STAGES:-release debug tsan faults browser wine package fuzz}
summary=()

ctest_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" --timeout 300
}

run_stage() {
  local stage=$1 start=$SECONDS
  echo "== $stage"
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
  summary+=("$stage: passed in $((SECONDS - start)) s")
}

for stage in $stages; do
  run_stage "$stage"
done
printf '%s\n' "${summary[@]}"
