#!/usr/bin/env bash
# Whole-process upload benchmark, run by hand (not in CI): time and peak
# memory of `vantorel-cli element create-or-update-video` uploading a large
# local file to a local sink, next to `curl -T` sending the same file to the
# same sink.
#
#   bench/upload_bench.sh [path/to/vantorel-cli]      (SIZE_MIB=1024 by default)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/release/vantorel-cli}")
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d)
sink_pid=
cleanup() {
  [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/zero >"$work/video.mp4"
printf 'PNG' >"$work/cover.png"
python3 "$here/upload_sink.py" "$work/port" &
sink_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"

# Warm the page cache so both runs read the file from memory.
cat "$work/video.mp4" >/dev/null

measure() {  # label, command...
  local label=$1
  shift
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time.txt" || { cat "$work/time.txt"; exit 1; }
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$work/time.txt" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
  printf '%-14s wall %-9s peak RSS %6d KiB\n' "$label" "$wall" "$rss"
}

echo "upload of ${size_mib} MiB to $base"
for round in 1 2; do
  measure "curl -T" curl -sS -o /dev/null -T "$work/video.mp4" "$base/sink/object?X-Amz-Signature=x"
  measure "vantorel-cli" env -i HOME="$work" VANTOREL_JWT_TOKEN=t VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL="$base" \
    "$bin" element create-or-update-video --video "$work/video.mp4" --cover "$work/cover.png" --scenario-id 1
done
