#!/usr/bin/env bash
# Checks that every C++ source under src/, tests/, tools/, bench/ and fuzz/ is
# formatted as .clang-format says, with Debian's clang-format. Shows the
# difference for each file that is not, and fails.
#   scripts/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh clang-format

mapfile -d '' files < <(find src tests tools bench fuzz -type f \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z)
differing=()
for file in "${files[@]}"; do
  if ! clang-format --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
    differing+=("$file")
  fi
done
if [ ${#differing[@]} -gt 0 ]; then
  echo "check-format: ${#differing[@]} of ${#files[@]} files differ from .clang-format ($(clang-format --version))" >&2
  echo "check-format: format them with: clang-format -i ${differing[*]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted as .clang-format says"
