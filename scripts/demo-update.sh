#!/usr/bin/env bash
# Stages a newer signed release of the demo installation, as its backend
# would after a download: <install>/.updates/next (plan.json, the signed
# documents, the new resources) and the release's skill packages under the
# data directory's skill store. The open demo page then offers
# "Install the staged update".
#
#   scripts/demo-update.sh [--failing-health] [-b BUILD_DIR] [-v VERSION] [INSTALL]
# VERSION defaults to 0.5.6; INSTALL to build/demo/install; the data
# directory is PELLOMAR_DATA_DIR or build/demo/data. With --failing-health
# the release's update-health.js refuses, so the shell keeps the old release
# and records the refusal in .updates/last-attempt.json.
# Prints the transaction id and the catalog digest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/default
version=0.5.6
health=$root/demo/app/backend/update-health.js
args=()
for arg in "$@"; do
  if [ "$arg" = --failing-health ]; then health=$root/demo/failing-health/update-health.js; else args+=("$arg"); fi
done
set -- "${args[@]+"${args[@]}"}"
while getopts "b:v:" option; do
  case $option in
    b) build=$OPTARG ;;
    v) version=$OPTARG ;;
    *) echo "usage: $0 [--failing-health] [-b BUILD_DIR] [-v VERSION] [INSTALL]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
install=${1:-$root/build/demo/install}
data=${PELLOMAR_DATA_DIR:-$root/build/demo/data}

sign=$build/tests/tools/signing/velmora-sign
[ -x "$sign" ] || { echo "demo-update: $sign is not built (cmake --build --preset default)" >&2; exit 1; }
job_keeper_path=$(sed -n "s/^job_keeper_path='\(.*\)'\$/\1/p" "$build/velmora-paths.sh" 2>/dev/null || true)
[ -n "$job_keeper_path" ] || { echo "demo-update: $build is not configured (cmake --preset default)" >&2; exit 1; }
[ -x "$install/zelko-agent" ] || { echo "demo-update: no demo installation in $install (scripts/make-demo.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The new release: this checkout's demo backend, the installed Node runtime,
# job keeper and skills, one skill more and the chosen health check. The
# release requires the installed executable, so it keeps that executable's
# keeper.
resources=$work/resources
skills=$resources/python/Lib/site-packages/pellomar/skills
mkdir -p "$resources/node" "$(dirname "$work/$job_keeper_path")" "$resources/app/backend"
cp "$install/resources/node/node" "$resources/node/node"
cp "$install/$job_keeper_path" "$work/$job_keeper_path"
cp "$root/demo/app/server.js" "$resources/app/server.js"
cp "$health" "$resources/app/backend/update-health.js"
mkdir -p "$skills"
cp -R "$install/resources/python/Lib/site-packages/pellomar/skills/." "$skills/"
mkdir -p "$skills/release-notes"
printf '# Release notes\n\nWhat changed in %s.\n' "$version" >"$skills/release-notes/SKILL.md"

# A fresh transaction each time; the sequence only grows, so a later
# staging always outranks what an earlier one installed.
tx=$(tr 'A-F' 'a-f' </proc/sys/kernel/random/uuid)
rm -rf "$install/.updates/next"
digest=$("$sign" next --install "$install" --tx-id "$tx" --data "$data" \
  --resources "$resources" --skills "$skills" \
  --app-version "$version" --client-version "$version" \
  --bootstrap "$install/zelko-agent" --sequence "$(date +%s)")
echo "txId:   $tx"
echo "digest: $digest"
