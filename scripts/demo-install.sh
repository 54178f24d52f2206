#!/usr/bin/env bash
# Installs the demo release into a folder through the setup tool and the
# program's real installer helper, as a maker's setup program would, or
# uninstalls it again.
#
#   scripts/demo-install.sh [-b BUILD_DIR] [FOLDER]               install
#   scripts/demo-install.sh [-b BUILD_DIR] --uninstall [FOLDER]   uninstall
# FOLDER defaults to build/demo/installed; the data directory is
# PELLOMAR_DATA_DIR or build/demo/installed-data. The signed release comes
# from scripts/make-demo.sh (made afresh in build/demo/release). The setup
# tool prints each acknowledgement of the helper and its exit code.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/default
mode=install
args=()
for arg in "$@"; do
  if [ "$arg" = --uninstall ]; then mode=uninstall; else args+=("$arg"); fi
done
set -- "${args[@]+"${args[@]}"}"
while getopts "b:" option; do
  case $option in
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [--uninstall] [FOLDER]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
folder=${1:-$root/build/demo/installed}
export PELLOMAR_DATA_DIR=${PELLOMAR_DATA_DIR:-$root/build/demo/installed-data}

setup=$build/tests/tools/setup/velmora-setup
[ -x "$setup" ] || { echo "demo-install: $setup is not built (cmake --build --preset default)" >&2; exit 1; }

if [ "$mode" = uninstall ]; then
  exec "$setup" uninstall --install "$folder" --helper "$build/src/main/zelko-agent"
fi
release=$root/build/demo/release
"$root/scripts/make-demo.sh" -b "$build" "$release" >/dev/null
"$setup" install --release "$release" --install "$folder" --helper "$build/src/main/zelko-agent"
echo "installed in $folder; start it with: PELLOMAR_DATA_DIR=$PELLOMAR_DATA_DIR $folder/zelko-agent"
