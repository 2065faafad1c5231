#!/usr/bin/env bash
# Redraws the preview's golden pictures (tests/preview/golden/*.png) from the test's case
# table. Look at every picture git reports as changed before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target preview_test
QVX_UPDATE_GOLDENS=1 build/release/tests/preview/preview_test --gtest_filter='Preview/Golden.*' >/dev/null
git status --short tests/preview/golden
