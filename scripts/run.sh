#!/usr/bin/env bash
# Installs what is missing, builds the release agent and runs it in the foreground in
# console mode. Without further settings it prints to files in ./tickets (stub mode), so a
# newcomer can print without a printer. Ctrl+C stops it in order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex_printing_service
# Set QVX_PRINTER_STUB_DIR= (empty) to print to real printers instead.
export QVX_PRINTER_STUB_DIR="${QVX_PRINTER_STUB_DIR-$PWD/tickets}"
exec build/release/quorvex_printing_service
