#!/usr/bin/env bash
# The whole test suite: built for this machine (amd64), built again with
# AddressSanitizer and UndefinedBehaviorSanitizer, and built for 64-bit Arm
# and run under qemu-user emulation; the fuzz targets are compiled (not run)
# with clang 16. Installs what it needs, builds, runs every test through CTest
# in parallel, and fails when any part fails, or when a C++ source is not
# formatted as .clang-format says.
# Every CTest run happens in a hostile environment: tens of KiB of variables,
# every setting the launcher reads (docs/settings.tsv) set to a value that
# would change an outcome (tests/support/hostile-environment.tsv), a UTF-8
# locale and a temporary directory whose path is long and holds a space. The tests build the
# environment of every process they start, so none of it may matter.
# VANTREL_SKIP_ARM64=1 leaves out the arm64 half, the only part that may be
# left out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BUILD_DIR:-build-test}
arm64_build=${VANTREL_ARM64_BUILD_DIR:-$build-arm64}
sanitize_build=${VANTREL_SANITIZE_BUILD_DIR:-$build-sanitize}
fuzz_build=${VANTREL_FUZZ_BUILD_DIR:-$build-fuzz}
skip_arm64=false
[ "${VANTREL_SKIP_ARM64:-}" = 1 ] && skip_arm64=true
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

# The hostile environment, in a directory of this run's own.
hostile_dir=$(realpath -m "$build")-hostile
hostile_tmp="$hostile_dir/temporary files of a runner whose TMPDIR is long"
for part in one two three four five; do hostile_tmp+="/and deeper still, directory number $part"; done
rm -rf "$hostile_dir"
mkdir -p "$hostile_dir/home" "$hostile_tmp"
hostile=(LC_ALL=C.UTF-8)
while IFS=$'\t' read -r name _ value; do
  [[ -z $name || $name == \#* ]] && continue
  value=${value//\{dir\}/$hostile_dir}
  hostile+=("$name=${value//\{tmp\}/$hostile_tmp}")
done < tests/support/hostile-environment.tsv
# Many names with values of every length up to 4 KiB: about 48 KiB.
filler=$(printf 'x%.0s' {1..4000})
for i in $(seq 1 400); do hostile+=("HOSTILE_RUNNER_FILLER_$i=${filler:0:$(( i * 7 % 100 ))}"); done
for i in 1 2 3 4; do hostile+=("HOSTILE_RUNNER_LONG_$i=$filler"); done

# What the launcher would have left where the hostile settings point, had
# they reached it.
hostile_leftovers() {
  local path
  for path in "$hostile_dir/zelk-cache" "$hostile_dir/xdg-cache" "$hostile_dir/home/.cache/vantrel" \
              "$hostile_dir/stand-in-report"; do
    [ -e "$path" ] && echo "$path"
  done
  return 0
}

# CTest in the hostile environment; further arguments go to ctest.
run_suite() {
  local tree=$1
  shift
  (cd "$tree" && env "${hostile[@]}" ctest --output-on-failure --timeout 600 -j "$jobs" "$@")
}

seconds_since() { echo "$(( SECONDS - $1 ))s"; }

# The sanitizers need no optimisation to find what they find, and -O1 keeps
# their build short; the tests that build trees of their own (packages, the
# README's trial) or probe the build have nothing to add under them.
sanitize_half() {
  cmake -S . -B "$sanitize_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DVANTREL_SANITIZE=address,undefined "${strict[@]}" >/dev/null || return 1
  cmake --build "$sanitize_build" -j "$(nproc)" || return 1
  run_suite "$sanitize_build" -E '^(boundaries|docs|package)\.'
}

# The fuzz targets are only compiled here, so unoptimised: that halves the
# time, and scripts/fuzz.sh builds its own optimised tree to run them.
fuzz_build() {
  cmake -S . -B "$fuzz_build" -G Ninja -DVANTREL_BUILD_FUZZERS=ON -DVANTREL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0 >/dev/null || return 1
  cmake --build "$fuzz_build" --target fuzzers
}

# The launcher as it was before launchers that start cold together shared
# one download, built from this repository's history, so that the test of
# mixed versions on one cache runs; without that history it skips, saying so.
older_commit=378f88a36293c14b59f1b09d6023a51430e05228
older_build=$(realpath -m "$build")-older
older_launcher() {
  git cat-file -e "$older_commit^{commit}" 2>/dev/null || return 1
  rm -rf "$older_build"
  mkdir -p "$older_build/source"
  git archive "$older_commit" | tar -x -C "$older_build/source" || return 1
  cmake -S "$older_build/source" -B "$older_build/tree" -G Ninja -DVANTREL_BUILD_TESTS=OFF \
    "${test_build[@]}" >/dev/null || return 1
  cmake --build "$older_build/tree" --target vantrel >/dev/null || return 1
  echo "$older_build/tree/src/launcher/vantrel"
}

arm64_half() {
  scripts/enable-arm64-emulation.sh || return 1
  scripts/setup.sh --arm64 "$arm64_build" "${test_build[@]}" "${strict[@]}" || return 1
  run_suite "$arm64_build"
}

# Every -dev package wanted for both processors comes from one apt run, since
# installing the arm64 one upgrades its amd64 twin in lockstep.
if $skip_arm64; then scripts/setup.sh --install-only; else scripts/setup.sh --arm64 --install-only; fi
scripts/install-packages.sh clang-16 libclang-rt-16-dev libicu-dev

# Every C++ source must be as .clang-format formats it.
format=passed
scripts/check-format.sh || format=failed

echo "vantrel test: amd64" >&2
started=$SECONDS
amd64=passed
older=$(older_launcher) || {
  older=""
  echo "vantrel test: no launcher of $older_commit to run beside this one (no such commit here, or its build failed)" >&2
}
scripts/setup.sh "$build" "${test_build[@]}" "${strict[@]}" -DVANTREL_TEST_OLDER_LAUNCHER="$older"
# The package tests build the Debian packages; what they need is installed
# now, not while other tests run.
scripts/package.sh --prepare
run_suite "$build" || amd64=failed
amd64+=" ($(seconds_since "$started"))"

echo "vantrel test: amd64 with AddressSanitizer and UndefinedBehaviorSanitizer" >&2
started=$SECONDS
sanitized=passed
sanitize_half || sanitized=failed
sanitized+=" ($(seconds_since "$started"))"

echo "vantrel test: fuzz targets, compiled only" >&2
started=$SECONDS
fuzz=passed
fuzz_build || fuzz=failed
fuzz+=" ($(seconds_since "$started"))"

if $skip_arm64; then
  arm64="skipped (VANTREL_SKIP_ARM64=1)"
else
  echo "vantrel test: arm64, under qemu-user" >&2
  started=$SECONDS
  arm64=passed
  arm64_half || arm64=failed
  arm64+=" ($(seconds_since "$started"))"
fi

hostile_env=passed
leftovers=$(hostile_leftovers)
if [ -n "$leftovers" ]; then
  echo "vantrel test: the runner's settings reached a launcher or stand-in, which left:" $leftovers >&2
  hostile_env=failed
fi
rm -rf "$hostile_dir"
echo "vantrel test: format $format, amd64 $amd64, sanitizers $sanitized, fuzz targets $fuzz, arm64 $arm64," \
  "runner's settings unused: $hostile_env" >&2
for part in "$format" "$amd64" "$sanitized" "$fuzz" "$arm64" "$hostile_env"; do
  [[ $part == failed* ]] && exit 1
done
exit 0
