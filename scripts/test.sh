#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test
# suite. Pass "asan" or "tsan" to use a sanitizer build instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
scripts/install-deps.sh
cmake --preset "$preset" -DVANTOREL_BUILD_TESTS=ON >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
