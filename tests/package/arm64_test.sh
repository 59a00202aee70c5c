#!/usr/bin/env bash
# The arm64 package's launcher, unpacked, run under qemu-user on this machine:
# `update` answers with the package manager's notice, and a cold start
# downloads the arm64 release from the local release host through the CONNECT
# proxy (TLS through the arm64 libcurl and libssl, SHA-256 through the arm64
# libcrypto, all loaded on first use), checks and extracts it.
# The candidate check then starts the arm64 native tool as a child, which the
# kernel can run only when binfmt_misc hands arm64 programs to qemu: with
# that registration the run must hand over to the tool; without it, it must
# stop exactly at the candidate check.
#   arm64_test.sh PACKAGE_DIR RELEASE_HOST_PROGRAM PROXY_PROGRAM
set -euo pipefail
source "$(dirname "$0")/package_support.sh"
packages=$1 host_program=$2 proxy_program=$3
deb=$(single "$packages"/vantrel_*_arm64.deb)
release_dir=$packages/arm64/release
qemu=$(command -v qemu-aarch64-static) || fail "qemu-aarch64-static is missing (Debian package qemu-user-static)"

work=$(mktemp -d)
trap 'stop_release_host; rm -rf "$work"' EXIT
dpkg-deb --extract "$deb" "$work/root"
launcher=$work/root/usr/bin/vantrel
mkdir -p "$work/home" "$work/tmp"
start_release_host "$host_program" "$proxy_program" "$release_dir" "$work"
# The package's dependencies as a real arm64 machine has them: Debian's
# libc6:arm64 and libcurl4:arm64 (installed for the arm64 build), loaded with
# their own /lib/ld-linux-aarch64.so.1. The cross toolchain's glibc (qemu -L)
# is another build of glibc and must not be mixed with them.
[ -e /lib/ld-linux-aarch64.so.1 ] || fail "libc6:arm64 is not installed"
arm64=(env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" HTTPS_PROXY="$proxy_url"
       SSL_CERT_FILE="$ca_file" "$qemu" "$launcher")

echo "--- update"
set +e
notice=$("${arm64[@]}" update 2>&1)
status=$?
set -e
echo "$notice"
[ "$status" -eq 2 ] || fail "update exited with status $status, not 2"
grep -Fq 'sudo apt-get install --only-upgrade vantrel' <<<"$notice" || fail "update did not print the package manager's notice"
version=$(dpkg-deb --field "$deb" Version)
grep -Eq "^vantrel: this launcher \($version, source revision [^,]+, linux/arm64\) " <<<"$notice" \
  || fail "the update notice does not name the package's version $version and linux/arm64"

echo "--- cold start"
set +e
"${arm64[@]}" hello > "$work/out" 2> "$work/err"
status=$?
set -e
cat "$work/out" "$work/err"
cache="$work/home/.cache/vantrel/0.8.1"
progress="vantrel: downloading v0.8.1 for linux/arm64..."
if grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-aarch64; then
  [ "$status" -eq 0 ] || fail "the cold start exited with status $status"
  [ "$(cat "$work/err")" = "$progress" ] || fail "unexpected standard error"
  printf 'vantrel stand-in: started as %s with 1 argument\n  [1] "hello"\n' "$cache/vantrel" | diff -u - "$work/out" \
    || fail "the arm64 native tool did not receive the arguments"
  tar -xzOf "$release_dir/vantrel-linux-arm64-portable.tar.gz" vantrel | cmp - "$cache/vantrel" \
    || fail "the cached binary is not the release's"
else
  echo "(binfmt_misc has no enabled qemu-aarch64 entry: the arm64 native tool cannot be started as a child here)"
  [ "$status" -eq 1 ] || fail "the cold start exited with status $status, not 1"
  [ "$(head -n1 "$work/err")" = "$progress" ] && [ "$(wc -l < "$work/err")" -eq 2 ] \
    && tail -n1 "$work/err" | grep -q '^vantrel: downloaded binary failed to run: ' \
    || fail "the cold start did not get as far as the candidate check"
  [ ! -e "$cache/vantrel" ] || fail "a binary that failed its check was published"
fi
echo "ran the arm64 launcher of $(basename "$deb") under $qemu"
