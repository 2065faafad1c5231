#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the agent need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libfmt-dev libpng-dev libjpeg62-turbo-dev libgif-dev libcups2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzint-dev libzbar-dev
  xfonts-terminus
  cups cups-client cups-bsd curl python3
)
if [[ "${QVX_WITH_BENCH_TOOLS:-0}" == 1 ]]; then
  packages+=(wrk nginx-light clang libclang-rt-14-dev)
fi
if [[ -n "${QVX_EXTRA_PACKAGES:-}" ]]; then
  # shellcheck disable=SC2206
  packages+=(${QVX_EXTRA_PACKAGES})
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A new machine may still be running its own apt (the lock is waited for), and a mirror may
# fail for a moment: up to three tries, each with a fresh index.
for try in 1 2 3; do
  if $sudo apt-get -o DPkg::Lock::Timeout=300 update -qq >/dev/null &&
    $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    exit 0
  fi
  ((try < 3)) || break
  echo "installing failed (try $try of 3); trying again in $((try * 15)) s" >&2
  sleep $((try * 15))
done
echo "could not install: ${missing[*]}" >&2
exit 1
