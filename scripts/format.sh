#!/usr/bin/env bash
# Applies .clang-format to every C++ file of src, tests, bench and fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/format-files.sh
format_files | xargs -r -P "$(nproc)" -n 20 "${CLANG_FORMAT:-clang-format}" -i --style=file
