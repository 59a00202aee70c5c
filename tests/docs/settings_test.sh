#!/usr/bin/env bash
# docs/settings.tsv against the code and the manual page as a reader sees it:
# every environment setting the launcher's sources read has a row and every
# row is read by the sources, in the rendered manual page each setting is an
# entry of its own under ENVIRONMENT, not text inside another's, and the
# sections the two tables refer to exist in both documents.
# (That the README and the manual page hold what the table says is
# scripts/gen-docs.sh --check, the docs.generated_and_rendering test.)
#   settings_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
failed=0
fail() { echo "settings: $*" >&2; failed=1; }

# The rows' names, one per line ("HTTPS_PROXY, https_proxy" gives two).
table_names=$(awk -F '\t' '!/^#/ && NF { if (seen++) print $1 }' docs/settings.tsv | sed 's/, /\n/g' | sort -u)

# The names the sources read: a literal handed to getenv, platformSetting or
# firstSetting, and the constants named ...Variable that the others are
# handed.
calls=$(grep -rhoE '\b(getenv|platformSetting|firstSetting)\([^)]*\)' src)
read_names=$( {
  grep -oE '"[A-Za-z_][A-Za-z0-9_]*"' <<<"$calls" | tr -d '"'
  grep -rhoE '\bchar [A-Za-z]+Variable\[\] = "[A-Za-z_][A-Za-z0-9_]*"' src | grep -oE '"[^"]+"' | tr -d '"'
} | sort -u)
# Any other argument would hide a name from the check above: only the
# readers' own parameter and loop variable (`name`), and the constants
# (declarations name their parameters' types).
while IFS= read -r call; do
  argument=${call#*(}
  argument=${argument%%[,)]*}
  case $argument in
    \"*\" | name | *Variable | "const char"*) ;;
    *) fail "src/ reads the environment with an argument this check cannot name: $call" ;;
  esac
done <<<"$calls"

while IFS= read -r name; do
  grep -qxF -- "$name" <<<"$table_names" || fail "src/ reads $name, which docs/settings.tsv does not list"
done <<<"$read_names"
while IFS= read -r name; do
  grep -qxF -- "$name" <<<"$read_names" || fail "docs/settings.tsv lists $name, which nothing in src/ reads"
done <<<"$table_names"

# The manual page as man(1) renders it at 80 columns: an entry's tag starts
# at the section's indent of 7 columns, its text is indented further (or,
# for a short tag, follows it on the same line).
rendered=$(env -i PATH="$PATH" LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l docs/vantrel.1 2>/dev/null)
environment=$(awk '/^[A-Z]/ { inside = ($0 == "ENVIRONMENT") } inside' <<<"$rendered")
[ -n "$environment" ] || fail "the rendered manual page has no ENVIRONMENT section"
while IFS= read -r tag; do
  grep -qE "^ {7}$(sed 's/[.[\*^$]/\\&/g' <<<"$tag")( .*)?$" <<<"$environment" \
    || fail "the rendered manual page's ENVIRONMENT has no entry of its own for $tag"
done < <(awk -F '\t' '!/^#/ && NF { if (seen++) print $1 }' docs/settings.tsv)

# A section that a table's text names (*Offline*) is one that both documents
# have, as a heading of the README and a section of the manual page.
while IFS= read -r section; do
  grep -qxE "#+ $section" README.md || fail "the tables name *$section*, which is no heading of README.md"
  grep -qxE "\.S[SH] $section" docs/vantrel.1 || fail "the tables name *$section*, which is no section of docs/vantrel.1"
done < <(grep -hv '^#' docs/settings.tsv docs/messages.tsv | grep -oE '\*[^*`]+\*' | tr -d '*' | sort -u)

[ "$failed" -eq 0 ] || exit 1
echo "settings: docs/settings.tsv lists what src/ reads, each is its own entry in the manual page, and the sections named exist"
