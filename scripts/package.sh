#!/usr/bin/env bash
# Builds the launcher's Debian packages with CPack and checks them:
#   OUTDIR/vantrel_<release>-<revision>_amd64.deb
#   OUTDIR/vantrel_<release>-<revision>_arm64.deb   (cross-built)
# The checks: the README and the manual page agree with docs/messages.tsv and docs/settings.tsv and
# the page renders without a warning; lintian reports no error and no warning;
# each package holds exactly the expected files, modes and owners, a binary
# for its own processor, and the expected control fields.
#   scripts/package.sh [OUTDIR]   (default: build-package)
#   scripts/package.sh --prepare  only install what building and testing the
#                                 packages needs (the test command does this
#                                 before its tests start)
set -euo pipefail
cd "$(dirname "$0")/.."
architectures=(amd64 arm64)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "vantrel package: the arm64 package needs Debian's arm64 libraries: sudo dpkg --add-architecture arm64" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
fi
# Host and :arm64 -dev packages must come from one apt run: installing one
# of a pair upgrades the other in lockstep. ISA-L's header (libisal-dev) is
# the same file for both architectures, and its packages cannot be installed
# for two at once: the amd64 one serves both builds.
scripts/install-packages.sh cmake ninja-build g++ pkg-config zlib1g-dev nlohmann-json3-dev \
  libcurl4-openssl-dev libisal-dev dpkg-dev lintian groff-base man-db binutils-aarch64-linux-gnu \
  g++-aarch64-linux-gnu zlib1g-dev:arm64 libcurl4-openssl-dev:arm64 qemu-user-static

[ "${1:-}" = --prepare ] && exit 0
out=$(realpath -m "${1:-build-package}")

scripts/gen-docs.sh --check

# What each package must hold, as dpkg-deb --contents shows it without sizes
# and times.
expected_contents() {
  cat <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/vantrel
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/vantrel/
-rw-r--r-- root/root ./usr/share/doc/vantrel/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/vantrel/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/vantrel
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/vantrel.1.gz
EOF
}

fail() {
  echo "vantrel package: $*" >&2
  exit 1
}

build() {
  local arch=$1 tree=$out/$arch
  local -a toolchain=()
  [ "$arch" = arm64 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake")
  echo "== building the $arch package in $tree"
  # The package holds a stripped binary (CPACK_STRIP_FILES), so Debian's -g
  # would only double the compile time for information thrown away.
  local cxxflags
  cxxflags=$(sed -E 's/(^| )-g( |$)/ /' <<<"$(buildflags "$arch" CXXFLAGS) $(buildflags "$arch" CPPFLAGS)")
  CXXFLAGS="$cxxflags" LDFLAGS="$(buildflags "$arch" LDFLAGS)" \
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF \
    -DVANTREL_DEBIAN_PACKAGE=ON "${toolchain[@]}" >/dev/null
  cmake --build "$tree" -j "$(nproc)" | grep -v '^\[' || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "the $arch build failed"
  rm -f "$tree"/vantrel_*.deb "$out"/vantrel_*_"$arch".deb
  (cd "$tree" && cpack -G DEB >/dev/null)
  mv "$tree"/vantrel_*_"$arch".deb "$out/"
}

# Debian's hardening flags for the target (PIE, full RELRO, bind now,
# fortified functions, stack protector), as a Debian package build sets them.
buildflags() {
  DEB_HOST_ARCH=$1 DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$2"
}

check() {
  local deb=$1 arch=$2 machine unpacked
  echo "== checking $(basename "$deb")"
  dpkg-deb --field "$deb"
  dpkg-deb --contents "$deb"
  diff -u <(expected_contents) <(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}') \
    || fail "$deb: contents differ from the expected list (- expected, + found)"
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"
  local depends
  depends=$(dpkg-deb --field "$deb" Depends)
  grep -Eq '(^|, )libc6 \(>= [0-9.]+\)(,|$)' <<<"$depends" || fail "$deb: no versioned libc6 dependency"
  for library in 'libcurl4 (>= 7.85.0)' libssl3; do
    grep -Fq "$library" <<<"$depends" || fail "$deb: Depends lacks $library"
  done
  # The launcher inflates without ISA-L, so the package must install without it.
  ! grep -Fq libisal2 <<<"$depends" || fail "$deb: Depends names libisal2, which is only recommended"
  [ "$(dpkg-deb --field "$deb" Recommends)" = libisal2 ] || fail "$deb: Recommends is not libisal2"
  unpacked=$(mktemp -d)
  dpkg-deb --extract "$deb" "$unpacked"
  case $arch in amd64) machine='Advanced Micro Devices X86-64' ;; arm64) machine=AArch64 ;; esac
  readelf -h "$unpacked/usr/bin/vantrel" | grep -q "Machine: *$machine" || fail "$deb: /usr/bin/vantrel is not for $arch"
  rm -rf "$unpacked"
  # lintian's verdict: any error or warning fails; information tags are
  # shown but accepted.
  local report status=0
  report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
  grep -v '^running with root privileges' <<<"$report" || true
  [ "$status" -eq 0 ] || fail "$deb: lintian reports errors or warnings (exit status $status)"
}

mkdir -p "$out"
for arch in "${architectures[@]}"; do build "$arch"; done
for arch in "${architectures[@]}"; do
  deb=("$out"/vantrel_*_"$arch".deb)
  check "${deb[0]}" "$arch"
done
echo "vantrel package: built and checked" "$out"/vantrel_*.deb
