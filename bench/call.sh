#!/usr/bin/env bash
# One platform call, side by side in one run: `course get` against a loopback
# server over HTTP and over HTTPS, next to `curl -s` of the same request and
# a small statically linked Go net/http client (bench/call_go, built here)
# that GETs the same URL, unwraps the envelope and prints it indented. Each
# figure is the median of RUNS runs (default 100); peak RSS the median of
# five. Run by hand (not in CI).
#
#   bench/call.sh [path/to/vantorel-cli]
#
# Needs hyperfine, curl, openssl, python3, go (golang-go), a C compiler with
# libssl-dev, and GNU time.
#
# Goals:
#   http   wall <= the Go client's and <= 0.55x curl -s
#   https  wall <= 0.85x curl -s (curl verifies with the CA file it is given,
#          we with the system's hashed CA directory plus the bench CA)
#   rss    peak RSS of a call <= 6 MiB (the "floor" row: what the system's
#          libssl and libcrypto alone cost a C client for the same HTTPS call)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "${1:-$here/../build/release/vantorel-cli}")
runs=${RUNS:-100}
source "$here/lib/scratch_home.sh"

# The Go baseline, statically linked as Go builds it without cgo; Debian's
# golang-go is installed here, not by the build, since only this bench needs it.
if ! command -v go >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends golang-go
fi
(cd "$here/call_go" && CGO_ENABLED=0 GOFLAGS=-mod=mod GOCACHE="$work/gocache" \
  go build -trimpath -ldflags='-s -w' -o "$work/call-go" .)

source "$here/lib/call_servers.sh"
path=/api/tenant/t1/course/42/detail

# The three must print the same document.
want=$(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL=$http "$cli" course get 42)
[[ $("$work/call-go" "$http$path") == "$want" ]] || { echo "the Go client prints something else" >&2; exit 1; }
[[ $(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL=$https SSL_CERT_DIR=$tls/dir \
  "$cli" course get 42) == "$want" ]] || { echo "the HTTPS call failed" >&2; exit 1; }

median_times() {  # name command pairs: the median wall seconds of each, in order
  local args=()
  while (($#)); do args+=(-n "$1" "$2"); shift 2; done
  hyperfine -N --style none --warmup 10 --runs "$runs" --export-json "$work/h.json" "${args[@]}" > /dev/null 2>&1
  python3 -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$work/h.json"
}
median_rss_kib() {  # command...: median peak RSS of five runs
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; done | sort -n | sed -n 3p
}
ms() { python3 -c "print(f'{$1*1000:.2f} ms')"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
met() { python3 -c "print('yes' if $1 else 'NO')"; }
curl_headers="-H Authorization:tok -H Request-Src:1 -H Platform-Id:1"

printf '%-6s %12s %12s %12s %10s %10s %s\n' call ours curl go ours/curl ours/go goals
# The variables are set for hyperfine, which passes them to all three
# (only ours reads them), so none pays for an extra env(1).
mapfile -t t < <(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL=$http median_times \
  ours "$cli course get 42" curl "curl -s $curl_headers $http$path" go "$work/call-go $http$path")
printf '%-6s %12s %12s %12s %10s %10s %s\n' http "$(ms "${t[0]}")" "$(ms "${t[1]}")" "$(ms "${t[2]}")" \
  "$(ratio "${t[0]}" "${t[1]}")" "$(ratio "${t[0]}" "${t[2]}")" \
  "<= 0.55x curl: $(met "${t[0]} <= 0.55 * ${t[1]}"), <= go: $(met "${t[0]} <= ${t[2]}")"
mapfile -t t < <(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL=$https SSL_CERT_DIR=$tls/dir \
  median_times ours "$cli course get 42" curl "curl -s --cacert $tls/ca.pem $curl_headers $https$path" \
  go "$work/call-go $https$path")
printf '%-6s %12s %12s %12s %10s %10s %s\n' https "$(ms "${t[0]}")" "$(ms "${t[1]}")" "$(ms "${t[2]}")" \
  "$(ratio "${t[0]}" "${t[1]}")" "$(ratio "${t[0]}" "${t[2]}")" "<= 0.85x curl: $(met "${t[0]} <= 0.85 * ${t[1]}")"

for scheme in http https; do
  base=$([[ $scheme == http ]] && echo "$http" || echo "$https")
  ours=$(median_rss_kib env VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL="$base" \
    SSL_CERT_DIR="$tls/dir" "$cli" course get 42)
  curl_rss=$(median_rss_kib curl -s --cacert "$tls/ca.pem" $curl_headers "$base$path")
  go_rss=$(median_rss_kib env SSL_CERT_DIR="$tls/dir" "$work/call-go" "$base$path")
  printf '%-6s %9s KiB %8s KiB %8s KiB %21s %s\n' "rss" "$ours" "$curl_rss" "$go_rss" "($scheme)" \
    "<= 6 MiB: $(met "$ours <= 6 * 1024")"
done
# The floor under the HTTPS figure: a C program that makes only the same
# TLS handshake and GET with the system's libssl and libcrypto.
cc -O2 -o "$work/tls-floor" "$here/tls_floor.c" -lssl -lcrypto
floor_rss=$(median_rss_kib env SSL_CERT_DIR="$tls/dir" "$work/tls-floor" "$tls_port" "$path")
printf '%-6s %9s KiB %35s\n' "floor" "$floor_rss" "(https: bare OpenSSL client in C)"
echo "load: $(uptime | sed 's/.*load average: //')"
