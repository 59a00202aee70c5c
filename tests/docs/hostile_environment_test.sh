#!/usr/bin/env bash
# The test command's hostile environment (tests/support/hostile-environment.tsv)
# gives a value to exactly the settings the launcher reads, as
# docs/settings.tsv lists them (which tests/docs/settings_test.sh holds to
# the sources), so that no new setting slips past the proof that no test
# depends on the runner's environment.
#   hostile_environment_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
settings=$(awk -F '\t' '!/^#/ && NF { if (seen++) print $1 }' docs/settings.tsv | sed 's/, /\n/g' | sort -u)
hostile=$(awk -F '\t' '!/^#/ && $2 == "launcher" { print $1 }' tests/support/hostile-environment.tsv | sort -u)
[ -n "$settings" ] || { echo "hostile environment: docs/settings.tsv names no setting" >&2; exit 1; }
status=0
while read -r name; do
  echo "hostile environment: the launcher reads $name, which tests/support/hostile-environment.tsv lacks" >&2
  status=1
done < <(comm -23 <(echo "$settings") <(echo "$hostile") | grep .)
while read -r name; do
  echo "hostile environment: tests/support/hostile-environment.tsv gives $name, which docs/settings.tsv does not list" >&2
  status=1
done < <(comm -13 <(echo "$settings") <(echo "$hostile") | grep .)
[ "$status" -eq 0 ] && echo "hostile environment: a value for each of the $(wc -l <<<"$settings") settings"
exit "$status"
