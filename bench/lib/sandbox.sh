# Sourced by the benchmarks that run against a sandbox of their own:
#   start_sandbox BINARY TOKEN TENANT [more sandbox options]
# makes a scratch directory $work (removed on exit, with the sandbox
# stopped), starts the sandbox on a free loopback port and waits for its
# ready line; then $pid is its process and $base its address.
work=$(mktemp -d)
pid=
stop_sandbox_and_clean() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop_sandbox_and_clean EXIT

start_sandbox() {
  local binary=$1 token=$2 tenant=$3
  shift 3
  "$binary" --listen 127.0.0.1:0 --token "$token" --tenant-uuid "$tenant" "$@" >"$work/ready" 2>"$work/log" &
  pid=$!
  for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
  [ -s "$work/ready" ] || { echo "the sandbox did not start:" >&2; cat "$work/log" >&2; exit 1; }
  base=$(head -n1 "$work/ready")
}
