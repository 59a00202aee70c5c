#!/usr/bin/env bash
# Packs a native binary as the release archive the launcher downloads:
#   OUTDIR/vantrel-linux-<processor>-portable.tar.gz   (root files: vantrel,
#        LICENSE, install.sh, THIRD_PARTY_NOTICES.md)
#   OUTDIR/checksums.txt                                 (sha256sum format)
# and prints the archive's digest, the value to pin with VANTREL_ARCHIVE_SHA256.
# Usage: pack-release.sh BINARY OUTDIR [amd64|arm64]
set -euo pipefail
binary=${1:?usage: pack-release.sh BINARY OUTDIR [processor]}
outdir=${2:?usage: pack-release.sh BINARY OUTDIR [processor]}
processor=${3:-}
if [ -z "$processor" ]; then
  case "$(uname -m)" in
    x86_64) processor=amd64 ;;
    aarch64|arm64) processor=arm64 ;;
    *) echo "pack-release.sh: unsupported processor $(uname -m)" >&2; exit 1 ;;
  esac
fi
asset="vantrel-linux-${processor}-portable.tar.gz"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$binary" "$stage/vantrel"
printf 'Stand-in native tool for the vantrel launcher; for tests and demonstrations only.\n' > "$stage/LICENSE"
printf '#!/bin/sh\n# Installs the native tool from this archive.\nexec "$(dirname "$0")/vantrel" install "$@"\n' > "$stage/install.sh"
chmod 0755 "$stage/install.sh"
printf '# Third-party notices\n\nThis archive contains no third-party code.\n' > "$stage/THIRD_PARTY_NOTICES.md"
mkdir -p "$outdir"
tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime='2026-01-01 00:00:00Z' \
    -C "$stage" -cf - vantrel LICENSE install.sh THIRD_PARTY_NOTICES.md | gzip -n -9 > "$outdir/$asset.tmp"
mv "$outdir/$asset.tmp" "$outdir/$asset"
( cd "$outdir" && sha256sum "$asset" > checksums.txt.tmp && mv checksums.txt.tmp checksums.txt )
digest=$(cut -d' ' -f1 "$outdir/checksums.txt")
echo "packed $outdir/$asset"
echo "sha256 $digest  (pin with -DVANTREL_ARCHIVE_SHA256=$digest)"
