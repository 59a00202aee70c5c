#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, and runs every test
# through CTest in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BUILD_DIR:-build-test}
# Warnings are errors here, so that none creeps into the tree; a user's build
# keeps them as warnings, since a newer compiler may add new ones.
scripts/setup.sh "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# The package tests build the Debian packages; what they need is installed
# now, not while other tests run.
scripts/package.sh --prepare
# Lock and crash tests spend most of their time waiting on children, so run
# more of them than there are cores.
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -lt 8 ] && jobs=8
cd "$build"
ctest --output-on-failure --timeout 600 -j "$jobs"
