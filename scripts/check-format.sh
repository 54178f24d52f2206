#!/usr/bin/env bash
# Fails, listing them, when C++ files of src, tests, bench or fuzz differ from
# what .clang-format makes of them (scripts/format.sh mends them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/format-files.sh
clang_format=${CLANG_FORMAT:-clang-format}
# Checked in batches on every core; only when a batch differs is each file
# checked alone, to name it.
mapfile -t files < <(format_files)
if printf '%s\0' "${files[@]}" |
    xargs -0 -n 40 -P "$(nproc)" "$clang_format" --style=file --dry-run --Werror >/dev/null 2>&1; then
  echo "format: every file matches .clang-format"
  exit 0
fi
differing=()
for file in "${files[@]}"; do
  "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || differing+=("$file")
done
echo "not formatted (run scripts/format.sh): ${#differing[@]} file(s)" >&2
printf '  %s\n' "${differing[@]}" >&2
exit 1
