#!/bin/sh
# Whole-process start-up timing, run by hand:
#   bench/startup.sh [path/to/vantorel-cli]
# Times `--help`, a local command (`auth status`) and one request to a
# local HTTP server; with openssl installed also one HTTPS request whose CA
# comes from a bundle file (SSL_CERT_FILE) and from a hashed directory
# (SSL_CERT_DIR). Needs hyperfine and python3.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cli=$(realpath "${1:-$here/build/release/vantorel-cli}")
work=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT INT TERM

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$work/www/api/tenant/v3/t1"
unset VANTOREL_BASE_URL VANTOREL_JWT_TOKEN VANTOREL_TENANT_UUID SSL_CERT_FILE SSL_CERT_DIR
printf '{"status":0,"data":{"ok":true}}' > "$work/www/api/tenant/v3/t1/detail"

echo "libraries loaded at start: $(ldd "$cli" | wc -l)"
/usr/bin/time -f "auth status: %U s user, %S s sys, %M KB max RSS" "$cli" auth status > /dev/null

(cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 18080 > /dev/null 2>&1) &
pids="$pids $!"
sleep 1
remote="VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1"

hyperfine -N --warmup 20 --runs "${RUNS:-200}" \
  -n help "$cli --help" \
  -n "auth status" "$cli auth status" \
  -n "tenant detail (http)" "env $remote VANTOREL_BASE_URL=http://127.0.0.1:18080 $cli tenant detail"

command -v openssl > /dev/null || exit 0
tls="$work/tls"
mkdir -p "$tls/dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 1 -subj "/CN=bench CA" 2> /dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tls/srv.key" -out "$tls/srv.csr" -subj "/CN=127.0.0.1" 2> /dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$tls/ext"
openssl x509 -req -in "$tls/srv.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -out "$tls/srv.pem" -days 1 -extfile "$tls/ext" 2> /dev/null
# The system's trust store plus the bench CA, once as a bundle, once hashed.
cat /etc/ssl/certs/ca-certificates.crt "$tls/ca.pem" > "$tls/bundle.pem"
for f in /etc/ssl/certs/*.pem; do ln -s "$f" "$tls/dir/"; done
cp "$tls/ca.pem" "$tls/dir/bench-ca.pem"
openssl rehash "$tls/dir"
(cd "$work/www" && exec openssl s_server -quiet -accept 127.0.0.1:18443 -cert "$tls/srv.pem" -key "$tls/srv.key" \
  -WWW -naccept 1000000 > /dev/null 2>&1) &
pids="$pids $!"
sleep 1
base="VANTOREL_BASE_URL=https://127.0.0.1:18443"
hyperfine -N --warmup 10 --runs "${RUNS:-200}" \
  -n "tenant detail (https, CA bundle file)" "env $remote $base SSL_CERT_FILE=$tls/bundle.pem $cli tenant detail" \
  -n "tenant detail (https, CA directory)" "env $remote $base SSL_CERT_DIR=$tls/dir $cli tenant detail"
