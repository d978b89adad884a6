# Sourced by the call benchmarks: a scratch directory $work (removed on exit),
# a `pids` array of background servers killed on exit, and a fresh HOME with
# no platform settings, CA overrides or proxies inherited from the caller.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
unset VANTOREL_BASE_URL VANTOREL_JWT_TOKEN VANTOREL_TENANT_UUID SSL_CERT_FILE SSL_CERT_DIR
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy
