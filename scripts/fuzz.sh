#!/usr/bin/env bash
# Runs every libFuzzer target under fuzz/ with AddressSanitizer and
# UndefinedBehaviorSanitizer: the tar reader, both extraction passes, the gzip
# reader's two inflaters side by side, the checksum manifest parser, the
# decoder of the lock's owner record, the URL rule with the resolution of
# redirect targets and the URL mask, the netrc reader, the readers of
# Content-Range and Retry-After, and the quoting of names.
#   scripts/fuzz.sh [SECONDS_PER_TARGET [PARALLEL_TARGETS]]   (defaults 120 and 1)
# Corpora grow in build-fuzz/corpus/<target> from the seeds in the tree, the
# full output of each target goes to build-fuzz/logs/<target>.log and an
# input that breaks a target to build-fuzz/artifacts/. It ends with a table of
# runs, time and coverage per target, and fails when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
parallel=${2:-1}
packages=(clang-16 libclang-rt-16-dev cmake ninja-build zlib1g-dev libgtest-dev libssl-dev
          nlohmann-json3-dev libcurl4-openssl-dev libicu-dev libisal-dev)
scripts/install-packages.sh "${packages[@]}"
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DVANTREL_BUILD_FUZZERS=ON -DVANTREL_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzzers
mkdir -p "$build/corpus" "$build/logs" "$build/artifacts" "$build/tmp"
"$build/fuzz/archive/archive_fuzz_seeds" "$build/corpus/archive_tar" "$build/corpus/archive_extract" \
  "$build/corpus/archive_gzip"

# fuzz PROGRAM: runs the target <module>_<name>_fuzzer on its corpus, with its
# folder's seeds and dictionary. Scratch files of the targets stay in the
# build tree.
fuzz() {
  local program=$1 target module name corpus dict=()
  target=$(basename "$program" _fuzzer)
  module=${target%%_*}
  name=${target#*_}
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  if [ -d "fuzz/$module/seeds/$name" ]; then cp -n "fuzz/$module/seeds/$name"/* "$corpus"/; fi
  for file in "fuzz/$module/$name.dict" "fuzz/$module/$module.dict"; do
    if [ -f "$file" ]; then dict=(-dict="$file"); break; fi
  done
  echo "fuzz: $target for ${seconds}s"
  TMPDIR="$PWD/$build/tmp" "$program" "${dict[@]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" >"$build/logs/$target.log" 2>&1
}
export -f fuzz
export build seconds

status=0
find "$build/fuzz" -name '*_fuzzer' -type f -perm -u+x | sort |
  xargs -P "$parallel" -I{} bash -c 'fuzz "$1"' _ {} || status=$?

printf '%-22s %12s %8s %8s %8s %10s  %s\n' target runs seconds cov ft corpus result
for log in "$build"/logs/*.log; do
  target=$(basename "$log" .log)
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -n 1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  line=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$line")
  if grep -q '^Done [0-9]* runs' "$log"; then result=ok; else result="FAILED: see $log"; fi
  printf '%-22s %12s %8s %8s %8s %10s  %s\n' "$target" "${runs:--}" "${time:--}" "${cov:--}" "${ft:--}" \
    "${corp:--}" "$result"
done
exit "$status"
