#!/usr/bin/env bash
# Sets up this machine, builds the program, lays out a demo installation
# (scripts/make-demo.sh) and starts the application on the user's display.
# The data directory lies under the build folder; PELLOMAR_DATA_DIR set
# beforehand chooses another one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zelko-agent velmora-sign
install=$(scripts/make-demo.sh "$root/build/demo/install")
export PELLOMAR_DATA_DIR=${PELLOMAR_DATA_DIR:-$root/build/demo/data}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display (DISPLAY / WAYLAND_DISPLAY); start it from a desktop session" >&2
  exit 1
fi
echo "installation:   $install"
echo "data directory: $PELLOMAR_DATA_DIR"
exec "$install/zelko-agent"
