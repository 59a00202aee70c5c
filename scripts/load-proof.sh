#!/usr/bin/env bash
# The test command under load: on two cores shared with a CPU hog, the whole
# test command from a fresh clone, ROUNDS times (default 2), then the
# process-level tests (system, launcher, lock, mutation) of both build trees
# of the last clone with `ctest --repeat until-fail:5`. Prints the time of
# each step and fails at the first failing step; the logs stay in WORK.
#   scripts/load-proof.sh [WORK [ROUNDS [CORES]]]   (defaults /tmp/vantrel-load-proof, 2, 0,1)
# Needs stress-ng (and, for the command itself, what scripts/test.sh needs).
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/vantrel-load-proof}
rounds=${2:-2}
cores=${3:-0,1}
command -v stress-ng >/dev/null || "$source/scripts/install-packages.sh" stress-ng
mkdir -p "$work"

taskset -c "$cores" stress-ng --cpu 2 --timeout 0 >/dev/null 2>&1 &
hog=$!
trap 'kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true' EXIT

# step NAME COMMAND...: runs COMMAND on the chosen cores, logging to WORK/NAME.log.
step() {
  local name=$1 started status=0
  shift
  started=$(date +%s)
  taskset -c "$cores" "$@" >"$work/$name.log" 2>&1 || status=$?
  echo "load-proof: $name: $([ "$status" = 0 ] && echo passed || echo "FAILED ($status)") in $(( $(date +%s) - started )) s" >&2
  return "$status"
}

for round in $(seq "$rounds"); do
  clone="$work/clone-$round"
  rm -rf "$clone"
  git clone --quiet "$source" "$clone"
  step "test-command-$round" bash "$clone/scripts/test.sh"
done

# The process-level tests again, five times each or until one fails.
process_tests='^(system|launcher|lock|mutation)\.'
for tree in build-test build-test-arm64; do
  step "repeat-$tree" bash -c "cd '$clone/$tree' && ctest -R '$process_tests' --repeat until-fail:5 \
    --output-on-failure --timeout 600 -j 8"
done
