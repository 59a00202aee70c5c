#!/usr/bin/env bash
# Lets this machine run arm64 programs: the kernel hands them to qemu-user
# through binfmt_misc. The arm64 tests need it, because the programs they
# start (the launcher, the stand-in native tool) are arm64 programs started
# by path. Mounts binfmt_misc and registers qemu-aarch64 when that has not
# been done (as root); fails with one line when it cannot be done.
set -euo pipefail
cd "$(dirname "$0")/.."

binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-aarch64

enabled() { [ "$(head -n1 "$entry" 2>/dev/null)" = enabled ] && [ "$(cat "$binfmt/status" 2>/dev/null)" = enabled ]; }

enabled && exit 0
scripts/install-packages.sh qemu-user-static binfmt-support
if [ "$(id -u)" -eq 0 ]; then
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
  [ "$(cat "$binfmt/status" 2>/dev/null)" = disabled ] && echo 1 > "$binfmt/status"
  if [ -e "$entry" ]; then
    echo 1 > "$entry"  # registered but switched off
  elif [ -e "$binfmt/register" ]; then
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
  fi
fi
enabled && exit 0
if [ "$(id -u)" -ne 0 ]; then
  reason="registering it needs root"
else
  reason="mounting binfmt_misc or registering qemu-aarch64 failed (an unprivileged container?)"
fi
echo "vantrel test: arm64: cannot run arm64 programs: $entry is not enabled and $reason; VANTREL_SKIP_ARM64=1 skips the arm64 half" >&2
exit 1
