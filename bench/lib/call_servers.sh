# Sourced by bench/call.sh and bench/startup.sh: the loopback servers a
# platform call is measured against. Expects $work (a scratch directory) and
# a `pids` array the caller's clean-up kills. Leaves:
#   www     the served directory; $www/api/tenant/t1/course/42/detail holds a
#           small course answer, and files added later are served as well
#   http    http://127.0.0.1:PORT   (python3 http.server)
#   https   https://127.0.0.1:PORT  (openssl s_server -WWW, certificate for
#           IP 127.0.0.1 from a bench CA)
#   tls     $tls/ca.pem is the bench CA; $tls/dir the system's hashed trust
#           store plus the bench CA, for SSL_CERT_DIR
www="$work/www"
mkdir -p "$www/api/tenant/t1/course/42"
printf '{"status":0,"message":"","data":{"id":42,"title":"C++ <intro>","chapters":[1,2,3],"published":true}}' \
  > "$www/api/tenant/t1/course/42/detail"

python3 - "$www" "$work/http.port" <<'PY' > /dev/null 2>&1 &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [[ -s $work/http.port ]] && break; sleep 0.1; done
http="http://127.0.0.1:$(cat "$work/http.port")"

tls="$work/tls"
mkdir -p "$tls/dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 1 -subj "/CN=bench CA" 2> /dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tls/srv.key" -out "$tls/srv.csr" -subj "/CN=127.0.0.1" 2> /dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$tls/ext"
openssl x509 -req -in "$tls/srv.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -out "$tls/srv.pem" -days 1 -extfile "$tls/ext" 2> /dev/null
for f in /etc/ssl/certs/*.pem; do ln -s "$f" "$tls/dir/"; done
cp "$tls/ca.pem" "$tls/dir/bench-ca.pem"
openssl rehash "$tls/dir" 2> /dev/null
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$www" && exec openssl s_server -quiet -accept "127.0.0.1:$tls_port" -cert "$tls/srv.pem" -key "$tls/srv.key" \
  -WWW -naccept 1000000 > /dev/null 2>&1) &
pids+=($!)
https="https://127.0.0.1:$tls_port"
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert "$tls/ca.pem" "$https/api/tenant/t1/course/42/detail" && break
  sleep 0.1
done
