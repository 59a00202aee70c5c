#!/usr/bin/env bash
# The main job: builds the launcher and the stand-in native tool's release,
# serves that release from the project's local HTTPS release host, and runs
# the installed launcher from an empty package cache, reaching the host the
# way a user behind a proxy would: through HTTPS_PROXY, with the host's
# certificate authority given by SSL_CERT_FILE. Nothing leaves this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BUILD_DIR:-build}
scripts/setup.sh "$build"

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

run() {
  printf '\n$ vantrel'
  printf ' %q' "$@"
  printf '\n' 
  set +e
  "$launcher" "$@"
  local status=$?
  set -e
  echo "(exit status $status)"
}

echo "launcher:      $launcher"
echo "package cache: $XDG_CACHE_HOME/vantrel (empty)"
echo "release host:  https://127.0.0.1:$host_port, reached through the proxy $HTTPS_PROXY"
echo
echo "--- first run: the cache is empty, so the release is downloaded, verified and published"
run hello "two words" ""
echo
echo "--- second run: warm, straight to the native tool"
run hello again
echo
echo "--- install and uninstall run from a private snapshot as a child process"
run install --dir "$work/home/.local/bin"
run uninstall
echo
echo "--- update is answered by the launcher itself"
run update
echo
echo "package cache now holds:"
ls -la "$XDG_CACHE_HOME/vantrel/0.8.1"
