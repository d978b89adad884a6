#!/usr/bin/env bash
# Load check of the sandbox: builds it and the load client, starts the
# sandbox on a free port (with a data directory, so every request commits
# to disk) and runs 20 clients creating and listing for 5 seconds.
#   bench/sandbox_load.sh [CLIENTS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target vantorel-sandbox sandbox_load
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
build/bench/vantorel-sandbox --listen 127.0.0.1:0 --token load-token --tenant-uuid load-tenant \
  --data "$work/data" >"$work/ready" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
build/bench/sandbox_load "$(head -n1 "$work/ready")" load-token load-tenant "${1:-20}" "${2:-5}"
