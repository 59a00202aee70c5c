#!/usr/bin/env bash
# Installs what building and testing vantrel needs (Debian packages), then
# configures and builds into the directory given (default: build).
#   scripts/setup.sh [--arm64] [--install-only] [BUILD_DIR] [extra cmake arguments...]
# --arm64 cross-builds for 64-bit Arm with cmake/toolchains/aarch64-linux-gnu.cmake;
# its tests then run under qemu-user (scripts/enable-arm64-emulation.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

arm64=false
if [ "${1:-}" = "--arm64" ]; then
  arm64=true
  shift
fi
install_only=false
if [ "${1:-}" = "--install-only" ]; then
  install_only=true
  shift
fi

# make: the README's offline trial, which a test runs, builds with CMake's
# default generator.
packages=(cmake ninja-build make g++ pkg-config libgtest-dev libgmock-dev libssl-dev zlib1g-dev libisal-dev
          nlohmann-json3-dev libcurl4-openssl-dev openssl ca-certificates curl nghttp2-server isal groff-base man-db)
toolchain=()
if $arm64; then
  # The :arm64 -dev packages go into the same apt run as their amd64 twins
  # above, which must have the same version.
  packages+=(g++-aarch64-linux-gnu qemu-user-static binfmt-support libc6:arm64 libstdc++6:arm64
             zlib1g-dev:arm64 libssl-dev:arm64 libcurl4-openssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
  # Debian's libisal2 and libisal-dev cannot be installed for two
  # architectures at once: the arm64 build takes ISA-L's header from the
  # amd64 package (the same file), and under emulation the gzip reader finds
  # no arm64 libisal.so.2 and inflates with zlib.
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake")
fi

scripts/install-packages.sh "${packages[@]}"
$install_only && exit 0

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
