#!/bin/sh
# Runs scripts/gen_preview_font.py into a scratch directory and fails when what it writes
# differs from the checked-in font tables. Exits 77 (skipped) without python3 or the font.
#   check_font.sh <source dir>
set -eu
src=$1
fonts=/usr/share/fonts/X11/misc
command -v python3 >/dev/null 2>&1 || { echo "python3 not found: skipped"; exit 77; }
[ -f "$fonts/ter-u24n_unicode.pcf.gz" ] || { echo "xfonts-terminus not installed: skipped"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$src/scripts/gen_preview_font.py" "$fonts" "$out"
status=0
for f in src/preview/font_data.cpp src/preview/FONT-LICENSE.txt src/codes/hri_glyphs.cpp; do
    if ! cmp -s "$out/$f" "$src/$f"; then
        echo "$f is not what scripts/gen_preview_font.py writes now; regenerate it:"
        diff -u "$src/$f" "$out/$f" | head -20
        status=1
    fi
done
exit $status
