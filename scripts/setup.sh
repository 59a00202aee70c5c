#!/usr/bin/env bash
# Installs what building and testing vantrel needs (Debian packages), then
# configures and builds into the directory given (default: build).
#   scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libssl-dev zlib1g-dev
          nlohmann-json3-dev libcurl4-openssl-dev openssl ca-certificates curl nghttp2-server groff-base man-db)

scripts/install-packages.sh "${packages[@]}"

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
