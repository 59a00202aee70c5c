#!/usr/bin/env bash
# The README's offline trial, run as written in a fresh copy of the
# repository's files, by a shell that has none of the test runner's settings:
# the first run installs from the packed stand-in release through the
# directory mirror, the second is a warm start.
#   offline_trial_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
command=$(awk '/BEGIN offline trial/ { inside = 1; next }
               /END offline trial/ { inside = 0 }
               inside && !/^```/ { print }' "$source_dir/README.md")
[ -n "$command" ] || { echo "offline trial: no command between the README's markers" >&2; exit 1; }
if ! git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "offline trial: skipped: $source_dir is not a git checkout, so a fresh clone's files are unknown"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The files a clone holds, as they stand in the checkout (edits included).
git -C "$source_dir" ls-files -z | (cd "$source_dir" && tar -cf - --null -T -) | tar -xf - -C "$work"

cd "$work"
mkdir home tmp
newcomer=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" TMPDIR="$work/tmp" LC_ALL=C)
first=$("${newcomer[@]}" bash -c "$command" 2>&1) || { printf 'offline trial: the command failed:\n%s\n' "$first" >&2; exit 1; }
second=$("${newcomer[@]}" bash -c "$command" 2>&1) || { printf 'offline trial: the second run failed:\n%s\n' "$second" >&2; exit 1; }
expect() {
  grep -qF -- "$2" <<<"$1" || { printf 'offline trial: %s lacks "%s":\n%s\n' "$3" "$2" "$1" >&2; exit 1; }
}
expect "$first" "vantrel: downloading v0.8.1 for linux/" "the cold run"
expect "$first" '[2] "offline"' "the cold run"
expect "$second" '[2] "offline"' "the warm run"
if grep -qF "downloading" <<<"$second"; then
  printf 'offline trial: the second run downloaded again:\n%s\n' "$second" >&2
  exit 1
fi
echo "offline trial: cold install through the directory mirror, then a warm start"
