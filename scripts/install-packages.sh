#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing:
# through apt-get when run as root, otherwise it names them and fails.
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "vantrel setup: missing Debian packages: ${missing[*]}" >&2
  echo "vantrel setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "vantrel setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
