#!/usr/bin/env bash
# Writes what is kept once in the two tables of docs/ into the two documents
# that show it, each between its marker lines: the explanation of every
# message (docs/messages.tsv) into the README's message table and the manual
# page's DIAGNOSTICS section, and every environment setting
# (docs/settings.tsv) into the README's tables of variables and the manual
# page's ENVIRONMENT section.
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
messages_table=docs/messages.tsv
settings_table=docs/settings.tsv

# What both tables' cells need: `code` and *emphasis* in the manual page
# (roman text, bold literals with real minus signs, italics; backslashes
# escaped), and escaped bars in a Markdown table.
shared_awk='
  function fail(message) { print "gen-docs: " message > "/dev/stderr"; failed = 1; exit 1 }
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
  function capital(text) { return toupper(substr(text, 1, 1)) substr(text, 2) }
'

# Replaces what lies between the BEGIN messages and END messages marker
# lines of a document with the rows of the message table, formatted for
# that document.
#   render_messages FORMAT DOCUMENT   (FORMAT: markdown or man)
render_messages() {
  awk -v format="$1" -v table="$messages_table" -v document="$2" "$shared_awk"'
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
  ' "$messages_table" "$2"
}

# Replaces what lies between each "BEGIN settings: SECTION;" marker line and
# the next END settings line of a document with the settings whose README
# (markdown) or manual (man) column names SECTION. Every setting must land
# in exactly one place of each document.
#   render_settings FORMAT FILE [DOCUMENT]   (FORMAT: markdown or man; FILE
#                                            holds DOCUMENT's text)
render_settings() {
  awk -v format="$1" -v table="$settings_table" -v document="${3:-$2}" "$shared_awk"'
    # "`A`, `B`" for the names "A, B".
    function names(text,    part, n, i, out) {
      n = split(text, part, ", ")
      out = ""
      for (i = 1; i <= n; i++) out = out (i > 1 ? ", " : "") "`" part[i] "`"
      return out
    }
    function rows(section,    i) {
      if (format == "markdown") {
        print "| variable | values | default | what it does |"
        print "|---|---|---|---|"
      }
      for (i = 1; i <= count; i++) {
        if (place[i] != section) continue
        placed[i]++
        if (format == "markdown") {
          print "| " names(name[i]) " | " markdown(values[i]) " | " markdown(default_[i]) " | " markdown(does[i]) " |"
          continue
        }
        print ".TP"
        print "\\&" man(names(name[i]))
        print "\\&" man(capital(does[i])) "."
        print ".IP"
        print "\\fIValues:\\fR " man(values[i]) "; \\fIdefault:\\fR " man(default_[i]) "."
      }
    }
    FILENAME == table {
      if ($0 ~ /^#/ || $0 == "") next
      if (split($0, cell, "\t") != 6) fail(table ":" FNR ": expected 6 tab-separated columns")
      if (!seen_header) { seen_header = 1; next }
      count++; name[count] = cell[1]; values[count] = cell[2]; default_[count] = cell[3]; does[count] = cell[4]
      place[count] = format == "markdown" ? cell[5] : cell[6]
      next
    }
    state == 0 {
      print
      if ((at = index($0, "BEGIN settings: ")) > 0) {
        section = substr($0, at + 16)
        sub(/;.*/, "", section)
        rows(section)
        state = 1
      }
      next
    }
    state == 1 { if (index($0, "END settings") > 0) { print; state = 0 }; next }
    END {
      if (failed) exit 1
      if (count == 0) fail(table ": no rows")
      if (state != 0) fail(document ": a BEGIN settings marker line has no END settings line")
      for (i = 1; i <= count; i++) {
        if (placed[i] != 1) fail(document ": " name[i] " is listed " (placed[i] + 0) " times, not once (its section: " place[i] ")")
      }
    }
  ' "$settings_table" "$2"
}

stale=()
for pair in markdown:README.md man:docs/vantrel.1; do
  format=${pair%%:*} document=${pair#*:}
  fresh=$(render_messages "$format" "$document" | render_settings "$format" /dev/stdin "$document")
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
  echo "gen-docs: ${stale[*]} out of date with $messages_table and $settings_table: run bash scripts/gen-docs.sh" >&2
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
echo "gen-docs: README.md and docs/vantrel.1 agree with $messages_table and $settings_table; the manual page renders without warnings"
