#!/usr/bin/env bash
# Builds the program and shows it at work without a platform account: the
# command tree, then the local credentials status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantorel-cli
cli=build/release/vantorel-cli
"$cli" --help
"$cli" auth status
