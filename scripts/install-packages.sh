#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing:
# through apt-get when run as root, otherwise it names them and fails.
# A name may carry an architecture ("libssl-dev:arm64"); dpkg is told about
# that architecture first. When anything is missing, every package named goes
# to one apt-get run: the -dev packages of one library for two architectures
# must have the same version, so they are installed or upgraded together.
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
architectures=()
for package in "${missing[@]}"; do
  [[ $package == *:* ]] || continue
  architecture=${package##*:}
  [ "$architecture" = "$(dpkg --print-architecture)" ] && continue
  dpkg --print-foreign-architectures | grep -qx "$architecture" && continue
  [[ " ${architectures[*]} " == *" $architecture "* ]] || architectures+=("$architecture")
done
if [ "$(id -u)" -ne 0 ]; then
  echo "vantrel setup: missing Debian packages: ${missing[*]}" >&2
  for architecture in "${architectures[@]}"; do
    echo "vantrel setup: first add their architecture: sudo dpkg --add-architecture $architecture" >&2
  done
  echo "vantrel setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
for architecture in "${architectures[@]}"; do
  echo "vantrel setup: adding the architecture $architecture to dpkg" >&2
  dpkg --add-architecture "$architecture"
done
echo "vantrel setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "$@" >/dev/null
