#!/usr/bin/env bash
# Draws docs/preview/ticket.png, the picture in the README, by sending the README's example
# ticket (docs/preview/ticket.json) to POST /preview of a freshly built agent.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cmake --preset release >/dev/null
cmake --build --preset release --target quorvex_printing_service >/dev/null

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QVX_PORT=$port QVX_QUEUE_FILE=$work/queue.json QVX_PRINTER_STUB_DIR=$work/tickets \
  "$root/build/release/quorvex_printing_service" 2>"$work/agent.log" &
agent=$!
trap 'kill "$agent" 2>/dev/null; wait "$agent" 2>/dev/null; rm -rf "$work"' EXIT

for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
curl -sf --max-time 20 "http://127.0.0.1:$port/preview" -H 'Content-Type: application/json' \
  --data-binary @docs/preview/ticket.json -o docs/preview/ticket.png
echo "wrote docs/preview/ticket.png ($(stat -c %s docs/preview/ticket.png) bytes)"
