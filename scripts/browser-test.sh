#!/usr/bin/env bash
# Real-browser test: headless Chromium (the Debian package, never a downloaded browser) runs
# fetch() calls against the agent from an allowed and from a refused origin, and its own CORS
# checks decide what the page may read; then it works the agent's status page (ui.mjs), the
# JavaScript client from loopback and from a public HTTPS origin (client.mjs), the ticket
# designer (designer.mjs), and checks the API description and the live agent's answers
# against it (api.mjs).
#
# Uses QVX_AGENT_BIN when set; otherwise builds the release agent.
set -euo pipefail
cd "$(dirname "$0")/.."

extra=()
[[ -x /usr/bin/chromium ]] || extra+=(chromium)
# The public-origin check makes its own self-signed certificate.
command -v openssl >/dev/null || extra+=(openssl)
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
if [[ -z "${QVX_AGENT_BIN:-}" || ${#extra[@]} -gt 0 ]]; then
  QVX_EXTRA_PACKAGES="${extra[*]}" scripts/install-deps.sh
fi

if [[ -z "${QVX_AGENT_BIN:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target quorvex_printing_service
  export QVX_AGENT_BIN="$PWD/build/release/quorvex_printing_service"
fi

cd tests/browser
# Debian's own Node.js must do; a lockfile that asks for more fails here, with the reason,
# rather than as a stack trace from inside the tooling.
timeout 60 node engines.test.mjs
timeout 60 node check-node.mjs
# npm ci again after the lockfile changed, so a pulled version change takes effect.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  # playwright-core drives the system Chromium; it downloads no browser of its own.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 600 npm ci --no-audit --no-fund --loglevel=error
fi
# The description first: a broken document fails in seconds, not after the browser runs.
timeout 60 node openapi.mjs
timeout 60 node --test client.test.mjs
timeout --kill-after=15 240 node run.mjs
# The status page at /ui and the designer; their screenshots land in build/browser.
timeout --kill-after=15 240 node ui.mjs
timeout --kill-after=15 180 node client.mjs
timeout --kill-after=15 150 node designer.mjs
exec timeout --kill-after=15 150 node api.mjs
