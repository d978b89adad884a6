#!/usr/bin/env bash
# Load check of the sandbox: builds it and the load client, starts the
# sandbox on a free port (with a data directory, so every request commits
# to disk) and runs 20 clients creating and listing for 5 seconds.
#   bench/sandbox_load.sh [CLIENTS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target vantorel-sandbox sandbox_load
. bench/lib/sandbox.sh
start_sandbox build/bench/vantorel-sandbox load-token load-tenant --data "$work/data"
build/bench/sandbox_load "$base" load-token load-tenant "${1:-20}" "${2:-5}"
