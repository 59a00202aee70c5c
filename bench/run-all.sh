#!/usr/bin/env bash
# Runs every benchmark of the project and prints one table.
#   bench/run-all.sh [--quick]
# Figures: median, min and max of repeated runs, and the ratio of the median
# against the reference row named beside it (measured in the same run).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BENCH_BUILD_DIR:-build-bench}
scripts/setup.sh "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
quick=()
[ "${1:-}" = "--quick" ] && quick=(--quick)

# The peer of the warm-start rows: Bazelisk, a Go launcher of the same kind,
# from its npm package installed into a scratch folder of the build tree
# (kept there for the next run). The rows run its Go binary for this
# platform, not the package's node wrapper.
bazelisk_version=1.28.1
case "$(uname -m)" in
  aarch64 | arm64) bazelisk_platform=linux_arm64 ;;
  *) bazelisk_platform=linux_amd64 ;;
esac
peer_dir="$(cd "$build" && pwd)/bench-peers/bazelisk-$bazelisk_version"
bazelisk="$peer_dir/node_modules/@bazel/bazelisk/bazelisk-$bazelisk_platform"
peer=()
if [ ! -x "$bazelisk" ]; then
  command -v npm >/dev/null || scripts/install-packages.sh npm
  echo "installing @bazel/bazelisk@$bazelisk_version..." >&2
  npm install --prefix "$peer_dir" --no-audit --no-fund --loglevel=error "@bazel/bazelisk@$bazelisk_version" >/dev/null ||
    echo "bench: could not install @bazel/bazelisk@$bazelisk_version; its rows are left out" >&2
fi
[ -x "$bazelisk" ] && peer=(--bazelisk "$bazelisk")

benches=(
  "$build/bench/launcher/warm_start_bench"
  "$build/bench/lock/lock_bench"
  "$build/bench/cache/cache_bench"
  "$build/bench/release/cold_install_bench"
  "$build/bench/archive/archive_bench"
)
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for bench in "${benches[@]}"; do
  if [ ! -x "$bench" ]; then
    echo "bench: $bench was not built" >&2
    continue
  fi
  echo "running $(basename "$bench")..." >&2
  extra=()
  [ "$(basename "$bench")" = warm_start_bench ] && extra=("${peer[@]}")
  # Each benchmark prints rows of the shared table; keep the rows, not the headers.
  "$bench" "${quick[@]}" "${extra[@]}" | grep '^| ' | grep -v '^| benchmark ' >> "$rows" || echo "bench: $(basename "$bench") failed" >&2
done
printf '| %-48s | %10s | %10s | %10s | %-34s | %7s |\n' benchmark median min max reference ratio
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..50})" "$(printf -- '-%.0s' {1..12})" \
  "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..36})" "$(printf -- '-%.0s' {1..9})"
cat "$rows"
