#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark vantorel-cli.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config lld
  libcli11-dev zlib1g-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libboost-dev libssl-dev media-types ca-certificates libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  groff-base man-db zsh fish
  libpoppler-cpp-dev libzip-dev libcmark-dev
  libyaml-cpp-dev
  hyperfine jq time
  dpkg-dev file lintian
)
# The MCP server's tests drive it with the official clients on Node.js; a
# node and npm already on the PATH will do.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
