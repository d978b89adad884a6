#!/usr/bin/env bash
# Writes src/startup.order: the functions that common short commands run,
# which the release link lays out side by side at the start of the code (see
# CMakeLists.txt). A stale list costs speed, never correctness: functions it
# no longer names are placed as usual. Run by hand after larger changes to
# the start-up path:
#
#   scripts/startup-order.sh [path/to/vantorel-cli]
#
# Needs valgrind (callgrind) and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "${1:-$here/../build/release/vantorel-cli}")
out=$(realpath "$here/../src")/startup.order
work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
unset VANTOREL_BASE_URL VANTOREL_JWT_TOKEN VANTOREL_TENANT_UUID

# A platform stand-in that answers every request with one small envelope.
python3 - "$work/port" <<'EOF' > /dev/null 2>&1 &
import http.server, sys
body = b'{"status":0,"message":"","data":{"id":42,"title":"C++ <intro>","chapters":[1,2,3],"published":true}}'
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
EOF
server=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"

lines=(
  "--help" "--version" "auth status" "course --help" "no-such-command" "course get"
  "@net course get 42" "@net chapter list 42" "@down course get 42"
)
n=0
for line in "${lines[@]}"; do
  vars=()
  creds=(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1)
  case $line in
    @net\ *) vars=(VANTOREL_BASE_URL="$base" "${creds[@]}"); line=${line#@net } ;;
    @down\ *) vars=(VANTOREL_BASE_URL=http://127.0.0.1:9 "${creds[@]}"); line=${line#@down } ;;  # nothing listens
  esac
  read -ra words <<< "$line"
  env "${vars[@]}" valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$((n++))" \
    "$cli" "${words[@]}" > /dev/null 2>&1 || true
done

# The functions of the program itself (callgrind names them by their
# symbols): those every line runs first, so that the code all commands share
# is packed densest, then by name, so that the file changes only when the
# set does.
python3 - "$(basename "$cli")" "$work"/cg.* > "$out" <<'EOF'
import collections, re, sys
# callgrind names an object or a function in full once, at its first mention
# (which may be as a callee), and by number after that.
program, runs = sys.argv[1], collections.Counter()
for path in sys.argv[2:]:
    names = set()
    objects, functions, in_program = {}, {}, False
    for line in open(path, errors="replace"):
        m = re.match(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        kind, key, name = m.groups()
        table = objects if kind.endswith("ob") else functions
        if name:
            table[key] = name
        if kind == "ob":
            in_program = objects[key].endswith("/" + program)
        elif kind == "fn" and in_program and re.match(r"^[A-Za-z_][\w.$]*$", functions[key]):
            names.add(functions[key])
    runs.update(names)
# The entry point and the start-up helpers of crt1 and crtbegin are not in
# sections of their own, but lld moves the little sections they sit in.
for name in ("_start", "frame_dummy"):
    runs[name] = len(sys.argv)
print("\n".join(sorted(runs, key=lambda name: (-runs[name], name))))
EOF
echo "$(wc -l < "$out") functions in $out"
