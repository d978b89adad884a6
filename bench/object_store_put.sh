#!/usr/bin/env bash
# One presigned PUT of 1 GiB (default) into vantorel-sandbox, then a signed
# GET of it back: the server's peak resident memory must not grow with the
# object, since bodies stream between the socket and the data directory.
#   bench/object_store_put.sh [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
build=${BUILD_DIR:-build/release}
[ -x "$build/vantorel-sandbox" ] || cmake --build --preset release --target vantorel-sandbox
. bench/lib/sandbox.sh
start_sandbox "$build/vantorel-sandbox" bench-token bench-tenant --data "$work/data"
peak() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }

size=$((mib * 1024 * 1024))
truncate -s "$size" "$work/big.bin"
grant=$(curl -sf -H "Authorization: bench-token" \
  "$base/api/s3/put-url?business_type=bench&file_name=big.bin&file_size=$size&tenant_id=bench-tenant")
# The envelope writes '&' as \u0026, as Go's encoder does.
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$grant" | sed 's/\\u0026/\&/g'; }
put_url=$(field url)
get_url=$(field get_url)
before=$(peak)

put=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -T "$work/big.bin" \
  -H "Content-Type: application/octet-stream" "$put_url")
after_put=$(peak)
stored=$(find "$work/data/objects" -name big.bin -printf '%s')

signed=$(curl -sf -H "Authorization: bench-token" --get --data-urlencode "get-url=$get_url" \
  "$base/api/s3/v2/get-url?business_type=bench&tenant_id=bench-tenant" | sed -n 's/.*"data":"\([^"]*\)".*/\1/p' | sed 's/\\u0026/\&/g')
got=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$signed")
after_get=$(peak)

echo "PUT $mib MiB: status/seconds $put, stored $stored bytes"
echo "GET back: status/bytes/seconds $got"
echo "sandbox peak RSS (KiB): before $before, after PUT $after_put, after GET $after_get"
[ "${put%% *}" = 200 ] && [ "$stored" = "$size" ] && [ "${got%% *}" = 200 ] || { echo "FAILED: transfer" >&2; exit 1; }
growth=$((after_get - before))
[ "$growth" -lt 65536 ] || { echo "FAILED: peak RSS grew by $growth KiB" >&2; exit 1; }
echo "OK: peak RSS grew by $growth KiB for a $mib MiB object"
