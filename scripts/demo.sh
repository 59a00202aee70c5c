#!/usr/bin/env bash
# The main job: builds the launcher and the stand-in native tool's release,
# seeds a fresh temporary package cache from that release, and runs the
# installed launcher on it so that you see each of its paths.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BUILD_DIR:-build}
scripts/setup.sh "$build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
launcher="$work/prefix/bin/vantrel"
export ZELK_CACHE_DIR="$work/cache" HOME="$work/home" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR" "$ZELK_CACHE_DIR/0.8.1"
archive=$(ls "$build"/release/vantrel-linux-*-portable.tar.gz)
tar -xzf "$archive" -C "$ZELK_CACHE_DIR/0.8.1" vantrel

run() {
  echo
  echo "\$ vantrel $*"
  set +e
  "$launcher" "$@"
  local status=$?
  set -e
  echo "(exit status $status)"
}

echo "launcher:      $launcher"
echo "package cache: $ZELK_CACHE_DIR (seeded from $archive)"
run --version
run hello "two words" ""
run update
