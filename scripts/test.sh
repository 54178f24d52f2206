#!/usr/bin/env bash
# Sets up the machine, builds and runs the whole test suite.
#   scripts/test.sh          plain build (build/default)
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build (build/asan)
# Under CI (CI=true) warnings of the project's own code are errors.
# GUI tests need a display and a session bus: the suite runs under a private
# X server and D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

bash scripts/setup.sh
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake --preset "$preset" -DVELMORA_WERROR=$werror >/dev/null
cmake --build --preset "$preset"

export WEBKIT_DISABLE_COMPOSITING_MODE=1
# No accessibility bus under the private session: its start-up warnings
# would only add noise to the stderr the GUI tests read.
export NO_AT_BRIDGE=1
if [ "$preset" = asan ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
fi
# The two whole-program crash matrices (labels crash and install-crash) run
# real installations through the program under test dozens of times; under
# the sanitizers the update matrix alone took 1,299 s of test time on two
# cores (24 cases, some 50 s each), while the transactions they drive are
# killed at every point in-process by the update and update_recovery tests
# there. They run in the plain suite.
exclude=()
[ "$preset" = asan ] && exclude=(-LE crash)
# The session's accessibility bus listens at a fixed path below the user's
# runtime folder (~/.cache when none is set), which every session of the
# user shares: another run of the suite that ends removes it under this one,
# and the accessibility registry the web engine asks for is then never
# activated (the session bus gives up after two minutes). Each run has a
# runtime folder of its own.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
# -noreset: an X server resets when its last client leaves, and a program
# that connects during the reset is dropped without a word; on a busy
# machine that happened to about 1 connection in 40 while two clients
# came and went.
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  ctest --preset "$preset" "${exclude[@]}"
