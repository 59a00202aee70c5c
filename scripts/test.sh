#!/usr/bin/env bash
# The whole test suite, twice: built for this machine (amd64), then built for
# 64-bit Arm and run again under qemu-user emulation. Installs what it needs,
# builds, runs every test through CTest in parallel, and fails when either
# half fails, or when a C++ source is not formatted as .clang-format says.
# Where clang++-16 is installed it also compiles (but does not run) the fuzz
# targets, so that a change that breaks them fails here.
# VANTREL_SKIP_ARM64=1 leaves out the arm64 half.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BUILD_DIR:-build-test}
arm64_build=${VANTREL_ARM64_BUILD_DIR:-$build-arm64}
fuzz_build=${VANTREL_FUZZ_BUILD_DIR:-$build-fuzz}
# Warnings are errors here, so that none creeps into the tree; a user's build
# keeps them as warnings, since a newer compiler may add new ones.
strict=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
# Optimised as a user's build is, but without debug information: it doubles
# the compile time, and no test reads it.
test_build=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")
# Lock and crash tests spend most of their time waiting on children, so run
# more of them than there are cores; under emulation even more of the time is
# spent waiting, so the same number serves both halves.
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -lt 8 ] && jobs=8

run_suite() {
  (cd "$1" && ctest --output-on-failure --timeout 600 -j "$jobs")
}

# The fuzz targets are only compiled here, so unoptimised: that halves the
# time, and scripts/fuzz.sh builds its own optimised tree to run them.
fuzz_build() {
  scripts/install-packages.sh libclang-rt-16-dev libicu-dev || return 1
  cmake -S . -B "$fuzz_build" -G Ninja -DVANTREL_BUILD_FUZZERS=ON -DVANTREL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0 >/dev/null || return 1
  cmake --build "$fuzz_build" --target fuzzers
}

arm64_half() {
  scripts/enable-arm64-emulation.sh || return 1
  scripts/setup.sh --arm64 "$arm64_build" "${test_build[@]}" "${strict[@]}" || return 1
  run_suite "$arm64_build"
}

# Every -dev package wanted for both processors comes from one apt run, since
# installing the arm64 one upgrades its amd64 twin in lockstep.
[ "${VANTREL_SKIP_ARM64:-}" = 1 ] || scripts/setup.sh --arm64 --install-only

# Every C++ source must be as .clang-format formats it.
format=passed
scripts/check-format.sh || format=failed

echo "vantrel test: amd64" >&2
amd64=passed
scripts/setup.sh "$build" "${test_build[@]}" "${strict[@]}"
# The package tests build the Debian packages; what they need is installed
# now, not while other tests run.
scripts/package.sh --prepare
run_suite "$build" || amd64=failed

if command -v clang++-16 >/dev/null; then
  echo "vantrel test: fuzz targets, compiled only" >&2
  fuzz=passed
  fuzz_build || fuzz=failed
else
  fuzz="skipped (no clang++-16)"
fi

if [ "${VANTREL_SKIP_ARM64:-}" = 1 ]; then
  arm64="skipped (VANTREL_SKIP_ARM64=1)"
else
  echo "vantrel test: arm64, under qemu-user" >&2
  arm64=passed
  arm64_half || arm64=failed
fi
echo "vantrel test: format $format, amd64 $amd64, fuzz targets $fuzz, arm64 $arm64" >&2
[ "$format" = passed ] && [ "$amd64" = passed ] && [[ $fuzz != failed ]] && [[ $arm64 != failed ]]
