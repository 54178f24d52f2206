#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`) and runs each one: first over
# its kept crashers in fuzz/regressions/<target>/, then for a bounded time
# (FUZZ_SECONDS, default 60) from the seeds in fuzz/corpus/<target>/.
# Exits non-zero when a target crashes or breaks an invariant; the input that
# did it is left in build/fuzz/crashes/<target>/ (copy it into
# fuzz/regressions/<target>/ once the fault is mended).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
targets=(parse_strict_json decode_canonical_base64 backend_lines)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  binary=build/fuzz/fuzz/fuzz_$target
  regressions=fuzz/regressions/$target
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== $target: regression inputs"
    "$binary" "$regressions"/*
  fi
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  work=build/fuzz/corpus/$target
  crashes=build/fuzz/crashes/$target
  mkdir -p "$work" "$crashes"
  echo "== $target: fuzzing for ${seconds}s"
  "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$target"
done
echo "fuzzing passed: ${targets[*]}"
