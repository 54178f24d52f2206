#!/usr/bin/env bash
# Fails, listing them, when C++ files of src, tests, bench or fuzz differ from
# what .clang-format makes of them (scripts/format.sh mends them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/format-files.sh
clang_format=${CLANG_FORMAT:-clang-format}
differing=()
while IFS= read -r file; do
  "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || differing+=("$file")
done < <(format_files)
if [ ${#differing[@]} -gt 0 ]; then
  echo "not formatted (run scripts/format.sh): ${#differing[@]} file(s)" >&2
  printf '  %s\n' "${differing[@]}" >&2
  exit 1
fi
echo "format: every file matches .clang-format"
