#!/usr/bin/env bash
# Whole-process upload benchmark, run by hand (not in CI): wall time and peak
# memory of `vantorel-cli element create-or-update-video` uploading a large
# local file to a local sink, next to `curl -T` sending the same file to the
# same sink, alternating, medians of ROUNDS rounds. The same upload at a
# quarter of the size shows whether peak memory grows with the file.
#
#   bench/upload_bench.sh [path/to/vantorel-cli]   (SIZE_MIB=1024, ROUNDS=3)
#
# With ROWS=1 it prints tab-separated rows for bench/startup.sh's table.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/release/vantorel-cli}")
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
sink_pid=
cleanup() {
  [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/zero >"$work/video.mp4"
head -c "$((size_mib * 256 * 1024))" /dev/zero >"$work/small.mp4"
printf 'PNG' >"$work/cover.png"
python3 "$here/upload_sink.py" "$work/port" &
sink_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"

# Warm the page cache so every run reads the file from memory.
cat "$work/video.mp4" "$work/small.mp4" >/dev/null

measure() {  # label, command...: appends "label wall_s rss_kib cpu_s"
  local label=$1
  shift
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt"; exit 1; }
  read -r wall rss user sys <"$work/time.txt"
  echo "$label $wall $rss $(python3 -c "print($user + $sys)")" >>"$work/runs.txt"
}
# Our upload, the video file last (GNU time runs programs, not functions).
ours=(env -i HOME="$work" VANTOREL_JWT_TOKEN=t VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL="$base"
  "$bin" element create-or-update-video --cover "$work/cover.png" --scenario-id 1 --video)

: >"$work/runs.txt"
for _ in $(seq "$rounds"); do
  measure curl curl -sS -o /dev/null -T "$work/video.mp4" "$base/sink/object?X-Amz-Signature=x"
  measure ours "${ours[@]}" "$work/video.mp4"
  measure small "${ours[@]}" "$work/small.mp4"
done

python3 - "$work/runs.txt" "$size_mib" "${ROWS:-}" <<'EOF'
import statistics, sys
runs, size, rows = sys.argv[1], int(sys.argv[2]), sys.argv[3]
by = {}
for line in open(runs):
    label, wall, rss, cpu = line.split()
    by.setdefault(label, []).append((float(wall), int(rss), float(cpu)))
med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in by.items()}
ours, curl, small = med["ours"], med["curl"], med["small"]
ratio = ours[0] / curl[0]
mib = lambda kib: f"{kib / 1024:.1f} MiB"
table = [
    ("upload", f"{size} MiB: wall", f"{ours[0]:.2f} s", f"{curl[0]:.2f} s", f"{ratio:.2f}", "<= 1.05",
     "yes" if ratio <= 1.05 else "NO"),
    ("upload", f"{size} MiB: CPU (user+sys)", f"{ours[2]:.2f} s", f"{curl[2]:.2f} s", f"{ours[2] / curl[2]:.2f}", "", ""),
    ("upload", f"{size} MiB: peak RSS", mib(ours[1]), mib(curl[1]), "", "<= 12 MiB", "yes" if ours[1] <= 12 * 1024 else "NO"),
    ("upload", f"{size // 4} MiB: peak RSS (constant)", mib(small[1]), "", "", "same",
     "yes" if abs(small[1] - ours[1]) <= 256 else "NO"),
]
for r in table:
    print("\t".join(r) if rows else "%-7s %-30s %10s %10s %6s %10s %4s" % r)
EOF
