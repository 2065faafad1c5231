#!/usr/bin/env bash
# Builds the Windows installer on Linux: cross-builds the agent (windows preset) and wraps it
# with NSIS into build/windows/quorvex-printing-service-<version>-setup.exe.
#   --version V   the installer's version instead of the project's (a test's second build)
#   --out FILE    where to write the installer
#   --exe FILE    an already built agent instead of building one
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

version=$(sed -n 's/^project(quorvex_printing_service VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out="" exe=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    *) echo "usage: $0 [--version V] [--out FILE] [--exe FILE]" >&2; exit 2 ;;
  esac
done
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "version must be N.N.N, got '$version'" >&2; exit 2; }

QVX_EXTRA_PACKAGES="nsis g++-mingw-w64-x86-64-posix ${QVX_EXTRA_PACKAGES:-}" scripts/install-deps.sh
if [[ -z $exe ]]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  exe=$root/build/windows/quorvex_printing_service.exe
fi
out=${out:-$root/build/windows/quorvex-printing-service-$version-setup.exe}
mkdir -p "$(dirname "$out")"

makensis -V2 -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DAGENT_EXE=$(realpath "$exe")" \
  "-DAGENT_ENV=$root/packaging/windows/agent.env" "-DOUTFILE=$(realpath -m "$out")" \
  packaging/windows/installer.nsi
echo "$out"
