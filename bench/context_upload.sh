#!/usr/bin/env bash
# The parallel upload of build-context files, timed against the sandbox, run
# by hand (not in CI): `image build start` with FILES files of SIZE_MIB MiB
# each (uploaded four at a time, then registered), next to curl doing the
# same transfers four at a time (a presigned-URL request and a `curl -T` per
# file), alternating; medians of ROUNDS rounds.
#
#   bench/context_upload.sh [path/to/vantorel-cli]   (FILES=8 SIZE_MIB=64 ROUNDS=3)
#
# The sandbox comes from the same build directory as the CLI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "${1:-$here/../build/release/vantorel-cli}")
sandbox=$(dirname "$cli")/vantorel-sandbox
files=${FILES:-8}
size_mib=${SIZE_MIB:-64}
rounds=${ROUNDS:-3}
source "$here/lib/sandbox.sh"
start_sandbox "$sandbox" bench-token bench-tenant
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy SSL_CERT_FILE SSL_CERT_DIR

entries=()
for i in $(seq "$files"); do
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/part-$i.bin"
  entries+=("$work/part-$i.bin:ctx/part-$i.bin")
done
cat "$work"/part-*.bin >/dev/null  # every run reads from the page cache
files_arg=$(IFS=,; echo "${entries[*]}")
# Images are built only for a tenant with a registry.
VANTOREL_BASE_URL=$base VANTOREL_JWT_TOKEN=bench-token VANTOREL_TENANT_UUID=bench-tenant \
  "$cli" registry create >/dev/null

ours() {
  VANTOREL_BASE_URL=$base VANTOREL_JWT_TOKEN=bench-token VANTOREL_TENANT_UUID=bench-tenant \
    "$cli" image build start --name ctxbench --tag "v$1" --dockerfile $'FROM python:3.11\nCOPY ctx /srv/ctx\n' \
    --files "$files_arg" >/dev/null
}
curl_one() {  # file: a presigned URL for it, then the upload
  local name url
  name=$(basename "$1")
  url=$(curl -sS -H "Authorization: bench-token" \
    "$base/api/s3/put-url?tenant_id=bench-tenant&business_type=image_build_files&file_name=$name&file_size=$(stat -c %s "$1")" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["url"])')
  curl -sS -o /dev/null -f -H "Content-Type: application/octet-stream" -T "$1" "$url"
}
export -f curl_one
export base

: >"$work/runs.txt"
for round in $(seq "$rounds"); do
  /usr/bin/time -f '%e %M' -o "$work/t" bash -c "printf '%s\n' $work/part-*.bin | xargs -P4 -I{} bash -c 'curl_one {}'"
  echo "curl $(cat "$work/t")" >>"$work/runs.txt"
  export -f ours
  export cli files_arg
  /usr/bin/time -f '%e %M' -o "$work/t" bash -c "ours $round"
  echo "ours $(cat "$work/t")" >>"$work/runs.txt"
done

python3 - "$work/runs.txt" "$files" "$size_mib" <<'PY'
import statistics, sys
by = {}
for line in open(sys.argv[1]):
    label, wall, rss = line.split()
    by.setdefault(label, []).append((float(wall), int(rss)))
files, size = int(sys.argv[2]), int(sys.argv[3])
wall = {k: statistics.median(w for w, _ in v) for k, v in by.items()}
ours_rss = statistics.median(r for _, r in by["ours"])
print(f"{files} files x {size} MiB, four at a time")
print(f"  ours (image build start)  {wall['ours']:.2f} s  {files * size / wall['ours']:.0f} MiB/s  peak RSS {ours_rss / 1024:.1f} MiB")
print(f"  curl (put-url + curl -T)  {wall['curl']:.2f} s  {files * size / wall['curl']:.0f} MiB/s")
print(f"  ratio ours/curl           {wall['ours'] / wall['curl']:.2f}")
PY
echo "load: $(uptime | sed 's/.*load average: //')"
