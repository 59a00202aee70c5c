#!/usr/bin/env bash
# The list of the launcher's settings that the test command exports with
# hostile values (tests/support/launcher-settings.tsv) names exactly the
# variables the launcher's code reads, so that a new setting cannot slip past
# the proof that no test depends on the runner's environment.
#   settings_listed_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
listed=$(awk -F'\t' '!/^#/ && $2 == "launcher" { print $1 }' "$source_dir/tests/support/launcher-settings.tsv" | sort -u)
# Read by name (platformSetting, getenv, the proxy pair's lookup) or through
# a constant that holds the name.
name='"[A-Za-z_][A-Za-z0-9_]*"'
read=$(grep -rhoE "(platformSetting|getenv|firstSetting)\\($name(, $name)?|constexpr char [A-Za-z]+Variable\\[\\] = $name" \
         "$source_dir/src" | grep -oE "$name" | tr -d '"' | sort -u)
[ -n "$read" ] || { echo "settings listed: no variable found in the launcher's code; the search is broken" >&2; exit 1; }
status=0
while read -r missing; do
  echo "settings listed: the launcher reads $missing, which tests/support/launcher-settings.tsv lacks" >&2
  status=1
done < <(comm -23 <(echo "$read") <(echo "$listed") | grep .)
while read -r stale; do
  echo "settings listed: tests/support/launcher-settings.tsv lists $stale, which the launcher does not read" >&2
  status=1
done < <(comm -13 <(echo "$read") <(echo "$listed") | grep .)
[ "$status" -eq 0 ] && echo "settings listed: the launcher reads exactly the $(wc -l <<<"$read") variables listed"
exit "$status"
