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
  # Each benchmark prints rows of the shared table; keep the rows, not the headers.
  "$bench" "${quick[@]}" | grep '^| ' | grep -v '^| benchmark ' >> "$rows" || echo "bench: $(basename "$bench") failed" >&2
done
printf '| %-48s | %10s | %10s | %10s | %-34s | %7s |\n' benchmark median min max reference ratio
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..50})" "$(printf -- '-%.0s' {1..12})" \
  "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..36})" "$(printf -- '-%.0s' {1..9})"
cat "$rows"
