#!/bin/sh
# Regenerates a checked-in table with its script and fails when the result differs from the file.
#   check_generated.sh <generator.py> <checked-in file>
# Exits 77 (skipped) when there is no python3 to run the generator.
set -eu
gen=$1
want=$2
command -v python3 >/dev/null 2>&1 || { echo "python3 not found: skipped"; exit 77; }
got=$(mktemp)
trap 'rm -f "$got"' EXIT
python3 "$gen" >"$got"
if ! cmp -s "$got" "$want"; then
    echo "$want is not what $gen writes now; regenerate it:"
    diff -u "$want" "$got" | head -40
    exit 1
fi
