#!/usr/bin/env bash
# The package of this machine's architecture as a user gets it: dpkg -i, the
# installed /usr/bin/vantrel run from an empty package cache until it has
# handed its process over to the native tool, then dpkg -r, after which no
# file of the package may be left.
#
# The package is the one that ships, built for the real release host; it
# reaches the local release host through the CONNECT proxy, trusting the
# host's certificate authority through SSL_CERT_FILE, as a user behind a proxy
# would.
#   install_test.sh PACKAGE_DIR RELEASE_HOST_PROGRAM PROXY_PROGRAM RELEASE_DIR
set -euo pipefail
source "$(dirname "$0")/package_support.sh"
packages=$1 host_program=$2 proxy_program=$3 release_dir=$4

[ "$(id -u)" -eq 0 ] || skip "installing a package with dpkg -i needs root"
arch=$(dpkg --print-architecture)
deb=$(single "$packages"/vantrel_*_"$arch".deb)
version=$(dpkg-deb --field "$deb" Version)

# The package database and /usr are the machine's own: one run of this test
# at a time, and a marker that says the installed package is this test's, so
# that a run killed before it could remove the package is cleaned up by the
# next one.
mkdir -p /run/lock
exec 9> /run/lock/vantrel-package-test.lock
flock -w 900 9 || fail "another run of this test holds /run/lock/vantrel-package-test.lock"
marker=/run/lock/vantrel-package-test.installed
if [ -e "$marker" ]; then
  dpkg_waiting --purge vantrel || fail "cannot remove the package a killed run of this test left installed"
  rm -f "$marker"
fi
status_of() { dpkg-query -W -f='${db:Status-Status}' vantrel 2>/dev/null || echo not-installed; }
[ "$(status_of)" = not-installed ] || skip "a vantrel package is installed on this machine; the test does not replace it"

# dpkg silently replaces files that no package owns: refuse to run over any.
# Directories that exist already (/usr/bin, ...) are shared and stay.
mapfile -t paths < <(dpkg-deb --contents "$deb" | awk '{ sub(/^\./, "", $6); sub(/\/$/, "", $6); print $6 }')
declare -A existed=()
for path in "${paths[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    [ -d "$path" ] && [ ! -L "$path" ] || skip "$path exists and belongs to no package; the test does not overwrite it"
    existed[$path]=1
  fi
done

work=$(mktemp -d)
cleanup() {
  local status=$?
  stop_release_host
  if [ -e "$marker" ]; then
    dpkg_waiting --purge vantrel || status=1
    rm -f "$marker"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

touch "$marker"
dpkg_waiting --install "$deb" || fail "dpkg -i $deb failed"
[ "$(dpkg-query -W -f='${Version} ${db:Status-Status}' vantrel)" = "$version installed" ] \
  || fail "dpkg does not list vantrel $version as installed"
for entry in "/usr/bin/vantrel 755" "/usr/share/man/man1/vantrel.1.gz 644" \
             "/usr/share/doc/vantrel/copyright 644" "/usr/share/doc/vantrel/changelog.Debian.gz 644"; do
  file=${entry% *}
  [ "$(stat -c '%a %U:%G' "$file")" = "${entry#* } root:root" ] || fail "$file: $(stat -c '%a %U:%G' "$file"), not ${entry#* } root:root"
done
[ "$(man -w vantrel)" = /usr/share/man/man1/vantrel.1.gz ] || fail "man does not find the manual page"

mkdir -p "$work/home" "$work/tmp"
start_release_host "$host_program" "$proxy_program" "$release_dir" "$work"
cache="$work/home/.cache/vantrel/0.8.1"
# As a user types it: found on PATH, with the cache under an empty home.
user=(env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" HTTPS_PROXY="$proxy_url" SSL_CERT_FILE="$ca_file")
[ "$("${user[@]}" sh -c 'command -v vantrel')" = /usr/bin/vantrel ] || fail "vantrel on PATH is not /usr/bin/vantrel"

echo "--- cold start: download, check, publish, hand over"
set +e
"${user[@]}" VANTREL_STANDIN_REPORT="$work/report" vantrel hello "two words" > "$work/out" 2> "$work/err" &
pid=$!
wait "$pid"
status=$?
set -e
cat "$work/out" "$work/err"
[ "$status" -eq 0 ] || fail "the cold start exited with status $status"
[ "$(cat "$work/err")" = "vantrel: downloading v0.8.1 for linux/$arch..." ] || fail "unexpected standard error"
printf 'vantrel stand-in: started as %s with 2 arguments\n  [1] "hello"\n  [2] "two words"\n' "$cache/vantrel" \
  | diff -u - "$work/out" || fail "the native tool did not receive the arguments"
# The native tool ran in the launcher's own process: the hand-over was an exec.
[ "$(sed -n 's/^pid //p' "$work/report")" = "$pid" ] || fail "the native tool ran in another process than the launcher"
tar -xzOf "$release_dir/vantrel-linux-$arch-portable.tar.gz" vantrel | cmp - "$cache/vantrel" \
  || fail "the cached binary is not the release's"
[ -z "$(ls -A "$work/tmp")" ] || fail "scratch left in the temporary directory: $(ls -A "$work/tmp")"

echo "--- warm start"
[ "$("${user[@]}" vantrel again 2>&1 >/dev/null)" = "" ] || fail "a warm start wrote to standard error"

echo "--- update"
set +e
notice=$("${user[@]}" vantrel update 2>&1)
status=$?
set -e
echo "$notice"
[ "$status" -eq 2 ] || fail "update exited with status $status, not 2"
[ "$(wc -l <<<"$notice")" -eq 1 ] && grep -Fq 'sudo apt-get install --only-upgrade vantrel' <<<"$notice" \
  || fail "update did not print the package manager's notice on one line"
# The binary names the package's own version, so a bug report's trace says
# which package ran.
grep -Eq "^vantrel: this launcher \($version, source revision [^,]+, linux/$arch\) " <<<"$notice" \
  || fail "the update notice does not name the package's version $version and linux/$arch"
trace=$("${user[@]}" VANTREL_LOG=debug vantrel again 2>&1 >/dev/null)
first=${trace%%$'\n'*}
grep -Eq "^vantrel: debug: launcher $version, source revision [^,]+, linux/$arch$" <<<"$first" \
  || fail "the trace does not open with the package's version $version: $first"

echo "--- dpkg -r"
dpkg_waiting --remove vantrel || fail "dpkg -r vantrel failed"
rm -f "$marker"
[ "$(status_of)" = not-installed ] || fail "dpkg still lists vantrel: $(status_of)"
left=()
for path in "${paths[@]}"; do
  [ -n "${existed[$path]:-}" ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left after dpkg -r: ${left[*]}"
# A user's package cache is theirs: removing the package leaves it alone.
[ -x "$cache/vantrel" ] || fail "dpkg -r touched the user's package cache"
echo "installed, ran and removed $(basename "$deb")"
