#!/usr/bin/env bash
# Writes the explanation of every message, kept once in docs/messages.tsv,
# into the two documents that show it: the README's message table and the
# manual page's MESSAGES section, each between its marker lines.
#   scripts/gen-docs.sh           rewrite both documents
#   scripts/gen-docs.sh --check   change nothing; fail when either is out of date,
#                                 or when the manual page renders with a warning
set -euo pipefail
cd "$(dirname "$0")/.."
mode=write
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: scripts/gen-docs.sh [--check]" >&2; exit 2 ;;
esac
source_table=docs/messages.tsv

# Replaces what lies between the BEGIN and END marker lines of a document
# with the rows of the table, formatted for that document.
#   render FORMAT DOCUMENT   (FORMAT: markdown or man)
render() {
  awk -v format="$1" -v table="$source_table" -v document="$2" '
    function fail(message) { print "gen-docs: " message > "/dev/stderr"; failed = 1; exit 1 }
    # `code` and *emphasis* of a table cell in the manual page: roman text,
    # bold literals with real minus signs, italics; backslashes escaped.
    function man(text,    out, i, c, code, emphasis) {
      out = ""; code = 0; emphasis = 0
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "`") { code = !code; out = out (code ? "\\fB" : "\\fR"); continue }
        if (c == "\\") { out = out "\\e"; continue }
        if (code && c == "-") { out = out "\\-"; continue }
        if (!code && c == "*") { emphasis = !emphasis; out = out (emphasis ? "\\fI" : "\\fR"); continue }
        out = out c
      }
      if (code || emphasis) fail(table ": unclosed ` or * in: " text)
      return out
    }
    function markdown(text) { gsub(/\|/, "\\|", text); return text }
    function rows(    i) {
      if (format == "markdown") {
        print "| " header[1] " | " header[2] " | " header[3] " |"
        print "|---|---|---|"
        for (i = 1; i <= count; i++) print "| " markdown(said[i]) " | " markdown(meaning[i]) " | " markdown(todo[i]) " |"
        return
      }
      for (i = 1; i <= count; i++) {
        print ".TP"
        print "\\&" man(said[i])
        print "\\&" man(meaning[i]) "."
        print ".IP"
        print "\\fIWhat to do:\\fR " man(todo[i]) "."
      }
    }
    FILENAME == table {
      if ($0 ~ /^#/ || $0 == "") next
      if (split($0, cell, "\t") != 3) fail(table ":" FNR ": expected 3 tab-separated columns")
      if (!seen_header) { header[1] = cell[1]; header[2] = cell[2]; header[3] = cell[3]; seen_header = 1; next }
      count++; said[count] = cell[1]; meaning[count] = cell[2]; todo[count] = cell[3]
      next
    }
    state == 0 { print; if (index($0, "BEGIN messages") > 0) { rows(); state = 1 }; next }
    state == 1 { if (index($0, "END messages") > 0) { print; state = 2 }; next }
    { print }
    END {
      if (failed) exit 1
      if (count == 0) fail(table ": no rows")
      if (state != 2) fail(document ": missing BEGIN messages / END messages marker lines")
    }
  ' "$source_table" "$2"
}

stale=()
for pair in markdown:README.md man:docs/vantrel.1; do
  format=${pair%%:*} document=${pair#*:}
  fresh=$(render "$format" "$document")
  if [ "$fresh" != "$(cat "$document")" ]; then
    if [ "$mode" = check ]; then
      stale+=("$document")
    else
      printf '%s\n' "$fresh" > "$document"
      echo "gen-docs: updated $document"
    fi
  fi
done
if [ ${#stale[@]} -gt 0 ]; then
  echo "gen-docs: ${stale[*]} out of date with $source_table: run bash scripts/gen-docs.sh" >&2
  exit 1
fi
[ "$mode" = check ] || exit 0

# The manual page must render without a single warning, both in groff's
# strictest mode and the way man(1) and lintian render it.
warnings=$(groff -ww -z -man docs/vantrel.1 2>&1)
warnings+=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z docs/vantrel.1 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf 'gen-docs: docs/vantrel.1 renders with warnings:\n%s\n' "$warnings" >&2
  exit 1
fi
echo "gen-docs: README.md and docs/vantrel.1 agree with $source_table; the manual page renders without warnings"
