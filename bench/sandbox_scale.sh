#!/usr/bin/env bash
# Scale benchmark of the sandbox with wrk: a store of COURSES (100,000)
# courses on disk, 20 keep-alive clients, and side by side a plain HTTP
# server on the same stack and machine (bench/plain_http.cpp) answering a
# fixed document. Measures the first 20-item page of the course list, pages
# anywhere in it, course get and create (each for SECONDS), then runs mixed
# requests (70 % get, 20 % list, 10 % create) until MIXED (1,000,000) have
# been served, printing the sandbox's resident memory after every chunk.
#   bench/sandbox_scale.sh               builds with the bench preset
#   BUILD_DIR=build/release bench/sandbox_scale.sh   uses a build at hand
# Further knobs: COURSES, CLIENTS (20), SECONDS_EACH (10), MIXED, THREADS (2).
set -euo pipefail
cd "$(dirname "$0")/.."
courses=${COURSES:-100000}
clients=${CLIENTS:-20}
each=${SECONDS_EACH:-10}
mixed=${MIXED:-1000000}
threads=${THREADS:-2}
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target vantorel-sandbox plain_http
  build=build/bench
  baseline=build/bench/bench/plain_http
else
  build=$BUILD_DIR
  baseline=${PLAIN_HTTP:-$build/bench/plain_http}
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token
tenant=bench-tenant
start_sandbox() {
  "$build/vantorel-sandbox" --listen 127.0.0.1:0 --token $token --tenant-uuid $tenant --data "$work/data" \
    --threads "$threads" >"$work/ready" 2>>"$work/log" &
  pids+=($!)
  sandbox_pid=$!
  for _ in $(seq 600); do [ -s "$work/ready" ] && break; sleep 0.05; done
  url=$(head -n1 "$work/ready")
}

# The schema comes from the sandbox itself; the courses go straight into it
# (the sandbox brings them to its stored form when it starts again).
start_sandbox
kill "$sandbox_pid"; wait "$sandbox_pid" 2>/dev/null || true; : >"$work/ready"
sqlite3 "$work/data/sandbox.db" >/dev/null <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $courses)
INSERT INTO records(kind, parent_id, listorder_id, body)
SELECT 'course', 0, i - 1, json_object('name', 'course-' || i, 'type', i % 2, 'description', 'seeded',
  'period', 1, 'poster', '', 'introduce', '', 'creator_id', 1, 'creator_name', '沙箱作者', 'cooperation', 0,
  'market_course_id', 0, 'listorder_id', i - 1, 'created_at', '2026-01-01T00:00:00Z',
  'updated_at', '2026-01-01T00:00:00Z') FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
read -r first last < <(sqlite3 -separator ' ' "$work/data/sandbox.db" \
  "SELECT MIN(id), MAX(id) FROM records WHERE kind = 'course'")
start_sandbox
"$baseline" 0 "$threads" >"$work/plain" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/plain" ] && break; sleep 0.05; done
plain=$(head -n1 "$work/plain")

export SANDBOX_TOKEN=$token SANDBOX_TENANT=$tenant SANDBOX_FIRST_ID=$first SANDBOX_LAST_ID=$last
rss() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$sandbox_pid/status"; }
# wrk's summary as: requests/s p50 p99 non-2xx
measure() {
  local mode=$1 target=$2 duration=$3
  SANDBOX_MODE=$mode wrk -t1 -c"$clients" -d"${duration}s" --latency -s bench/wrk/sandbox.lua "$target" >"$work/wrk.out"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    / 50%/ {p50 = ms($2)} / 99%/ {p99 = ms($2)}
    /Requests\/sec/ {rate = $2} /requests in/ {count = $1}
    /Non-2xx/ {bad = $5}
    END {printf "%s %.0f %.2f %.2f %d\n", count, rate, p50, p99, bad + 0}' "$work/wrk.out"
}

echo "courses=$courses clients=$clients threads=$threads seconds=$each cores=$(nproc)"
# The machine may be shared: its load goes with the figures.
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %10s %8s %8s %8s\n' "what" "req/s" "p50 ms" "p99 ms" "non-2xx"
report() { read -r _ rate p50 p99 bad <<<"$2"; printf '%-26s %10s %8s %8s %8s\n' "$1" "$rate" "$p50" "$p99" "$bad"; }
report "plain HTTP (baseline)" "$(measure static "$plain" "$each")"
report "course list, first page" "$(measure list "$url" "$each")"
report "course list, any page" "$(measure page "$url" "$each")"
report "course get" "$(measure get "$url" "$each")"
report "course create" "$(measure create "$url" "$each")"
echo "rss after the runs above: $(rss) MiB"

served=0
echo "mixed requests until $mixed: served / rss MiB"
while [ "$served" -lt "$mixed" ]; do
  read -r count rate _ _ bad <<<"$(measure mixed "$url" 30)"
  served=$((served + count))
  echo "  $served / $(rss) (${rate} req/s, non-2xx $bad)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
