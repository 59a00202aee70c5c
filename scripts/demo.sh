#!/usr/bin/env bash
# The main job: builds the launcher, the stand-in native tool's release and
# the local HTTPS release host and CONNECT proxy (nothing else), then shows
# the installed launcher as a user meets it: a cold install through the
# proxy (HTTPS_PROXY, the host's certificate authority in SSL_CERT_FILE), a
# warm start, the trace of a warm start, an install from a directory mirror,
# and one failure with its line (a host certificate that is not trusted). Nothing leaves this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BUILD_DIR:-build}
scripts/setup.sh --install-only
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantrel man-page release-archive vantrel-release-host \
  vantrel-connect-proxy

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
launcher="$work/prefix/bin/vantrel"
mkdir -p "$work/home" "$work/tmp" "$work/certs"

# The release host prints its port, then serves until it is stopped.
"$build/tests/support/https/vantrel-release-host" --root "$build/release" --cert-dir "$work/certs" \
  > "$work/host.port" 2> "$work/host.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/host.port" ] && break; sleep 0.05; done
host_port=$(head -n1 "$work/host.port")
"$build/tests/support/https/vantrel-connect-proxy" --upstream "$host_port" > "$work/proxy.port" 2> "$work/proxy.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
proxy_port=$(head -n1 "$work/proxy.port")

export HOME="$work/home" TMPDIR="$work/tmp" XDG_CACHE_HOME="$work/home/.cache"
export HTTPS_PROXY="http://127.0.0.1:$proxy_port" SSL_CERT_FILE="$work/certs/ca.pem"
unset ZELK_CACHE_DIR https_proxy NO_PROXY no_proxy

# run [NAME=VALUE ...] ARGUMENT ...: the launcher with those variables
# changed for this run, shown as a shell would take the command.
run() {
  local assignments=()
  while [[ ${1:-} =~ ^[A-Z_]+= ]]; do
    assignments+=("$1")
    shift
  done
  printf '\n$'
  [ ${#assignments[@]} -eq 0 ] || printf ' %q' "${assignments[@]}"
  printf ' vantrel'
  printf ' %q' "$@"
  printf '\n'
  set +e
  env "${assignments[@]}" "$launcher" "$@"
  local status=$?
  set -e
  echo "(exit status $status)"
}

echo "launcher:      $launcher"
echo "package cache: $XDG_CACHE_HOME/vantrel (empty)"
echo "release host:  https://127.0.0.1:$host_port, reached through the proxy $HTTPS_PROXY"
echo
echo "--- 1. cold install: the cache is empty, so the release is downloaded, verified and published"
run hello "two words" ""
echo
echo "--- 2. warm start: straight to the native tool, no network"
run hello again
echo
echo "--- 3. the trace of a warm start (VANTREL_LOG=debug)"
run VANTREL_LOG=debug --version
echo
echo "--- 4. install from a directory mirror, without any network, into a second cache"
run VANTREL_RELEASE_MIRROR="$PWD/$build/release" ZELK_CACHE_DIR="$work/mirror-cache" HTTPS_PROXY= --version
echo
echo "--- 5. a failure: a third, empty cache, without the certificate authority that signs the host's certificate"
run ZELK_CACHE_DIR="$work/failing-cache" SSL_CERT_FILE= --version
