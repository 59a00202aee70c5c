#!/usr/bin/env bash
# Fuzzes the tar reader and both extraction passes with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
packages=(clang-16 libclang-rt-16-dev cmake ninja-build zlib1g-dev libgtest-dev libssl-dev
          nlohmann-json3-dev libcurl4-openssl-dev)
scripts/install-packages.sh "${packages[@]}"
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DVANTREL_BUILD_FUZZERS=ON -DVANTREL_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target archive_fuzzers
corpus="$build/corpus"
mkdir -p "$corpus/tar" "$corpus/extract"
"$build/fuzz/archive/archive_fuzz_seeds" "$corpus/tar" "$corpus/extract"
for target in tar extract; do
  echo "fuzz: archive_${target}_fuzzer for ${seconds}s"
  "$build/fuzz/archive/archive_${target}_fuzzer" -dict=fuzz/archive/tar.dict -max_total_time="$seconds" \
    -print_final_stats=1 "$corpus/$target" 2>&1 | tail -n 12
done
