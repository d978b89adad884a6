#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test
# suite. Pass "asan" or "tsan" to use a sanitizer build instead; further
# arguments name the only targets to build (the test preset's filter must
# then select tests of those targets alone).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
targets=("${@:2}")
scripts/install-deps.sh
cmake --preset "$preset" -DVANTOREL_BUILD_TESTS=ON >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build --preset "$preset" --target "${targets[@]}"
else
  cmake --build --preset "$preset"
fi
ctest --preset "$preset"
