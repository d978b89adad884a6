#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one: first over its
# kept inputs (fuzz/corpus/<target>: seeds and the inputs of faults found
# before), then for FUZZ_SECONDS (default 30) of fresh fuzzing from them.
# With FUZZ_RUNS=N the fresh fuzzing is N inputs from the fixed seed
# FUZZ_SEED (default 1) instead: the same inputs on every machine, so a
# result can be reproduced (CI runs it this way).
# Any crash fails the run; libFuzzer leaves the input as crash-* in
# build/fuzz/findings. Pass target names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
seconds=${FUZZ_SECONDS:-30}
if [ -n "${FUZZ_RUNS:-}" ]; then
  budget=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}")
  shown="$FUZZ_RUNS inputs, seed ${FUZZ_SEED:-1}"
else
  budget=(-max_total_time="$seconds")
  shown="${seconds}s"
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(json_fuzz envelope_fuzz region_answer_fuzz dockerfile_fuzz build_files_entry_fuzz centrifuge_frame_fuzz)
  targets+=(redact_fuzz)
  targets+=(http_answer_fuzz)
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DVANTOREL_BUILD_FUZZ=ON -DVANTOREL_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz --target "${targets[@]}"
mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  dirs=("build/fuzz/corpus/$target")
  mkdir -p "${dirs[0]}"
  if [ -d "fuzz/corpus/$target" ]; then
    dirs+=("fuzz/corpus/$target")
    echo "== $target: kept inputs"
    "build/fuzz/fuzz/$target" -runs=0 "fuzz/corpus/$target"
  fi
  echo "== $target: $shown"
  "build/fuzz/fuzz/$target" "${budget[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$target-" "${dirs[@]}"
done
