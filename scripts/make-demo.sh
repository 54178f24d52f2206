#!/usr/bin/env bash
# Lays out a runnable installation folder of the desktop shell, as an
# installer would leave it:
#   zelko-agent              the program (built with the test trust record)
#   resources/node/node      a copy of this machine's Node.js runtime
#   resources/bin/...        the program each job's keeper runs (built beside
#                            zelko-agent, at the same place below its folder;
#                            the build names the path in velmora-paths.sh)
#   resources/app/server.js  the demo backend (or the script given with -s)
#   resources/app/backend/update-health.js
#                            the release's health check (demo/app/backend)
#   resources/python/Lib/site-packages/pellomar/skills/demo
#                            the one skill the release ships (its seed set)
#   distribution.json        the installed release's identity
#   update-seed/             the signed first-run seed, made with velmora-sign
#
#   scripts/make-demo.sh [-b BUILD_DIR] [-s SERVER_JS] [-v VERSION] [-l] [OUT]
# BUILD_DIR (default build/default) must hold the built zelko-agent and
# velmora-sign; VERSION is the release's version (default 0.5.5); OUT
# defaults to build/demo/install and is made afresh.
# -l lays out a lean installation for tests that make many of them: the
# program without its debug information, and as resources/node/node a
# two-line script that runs this machine's Node.js runtime instead of a
# copy of it (some hundred kilobytes in place of some hundred megabytes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/default
server=$root/demo/app/server.js
version=0.5.5
lean=false
while getopts "b:s:v:l" option; do
  case $option in
    b) build=$OPTARG ;;
    s) server=$OPTARG ;;
    v) version=$OPTARG ;;
    l) lean=true ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-s SERVER_JS] [-v VERSION] [-l] [OUT]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
out=${1:-$root/build/demo/install}

# Where the build puts the keeper, below the program's folder and ours.
job_keeper_path=$(sed -n "s/^job_keeper_path='\(.*\)'\$/\1/p" "$build/velmora-paths.sh" 2>/dev/null || true)
[ -n "$job_keeper_path" ] || { echo "make-demo: $build is not configured (cmake --preset default)" >&2; exit 1; }
agent=$build/src/main/zelko-agent
keeper=$build/src/main/$job_keeper_path
sign=$build/tests/tools/signing/velmora-sign
for tool in "$agent" "$keeper" "$sign"; do
  [ -x "$tool" ] || { echo "make-demo: $tool is not built (cmake --build --preset default)" >&2; exit 1; }
done
node=$(command -v node) || { echo "make-demo: no Node.js runtime on PATH (scripts/setup.sh installs one)" >&2; exit 1; }
node=$(readlink -f "$node")

rm -rf "$out" "$out.staging"
skills=$out.staging/resources/python/Lib/site-packages/pellomar/skills
mkdir -p "$out" "$out.staging/resources/node" "$(dirname "$out.staging/$job_keeper_path")" \
  "$out.staging/resources/app/backend" "$skills/demo"
trap 'rm -rf "$out.staging"' EXIT
if $lean; then
  objcopy --strip-debug "$agent" "$out/zelko-agent"
  printf '#!/bin/sh\nexec '\''%s'\'' "$@"\n' "${node//\'/\'\\\'\'}" >"$out.staging/resources/node/node"
  chmod 0755 "$out.staging/resources/node/node"
else
  cp "$agent" "$out/zelko-agent"
  cp "$node" "$out.staging/resources/node/node"
fi
install -m 0755 "$keeper" "$out.staging/$job_keeper_path"
cp "$server" "$out.staging/resources/app/server.js"
cp "$root/demo/app/backend/update-health.js" "$out.staging/resources/app/backend/update-health.js"
# The first start installs the seed set from the release's own skills folder.
printf '# Demo skill\n' >"$skills/demo/SKILL.md"

# The seed names the executable's hash, so it is made from the copied
# program; --installed also copies the resources and writes
# distribution.json beside them.
"$sign" seed --install "$out" --installed \
  --resources "$out.staging/resources" --skills "$skills" \
  --app-version "$version" --client-version "$version" \
  --bootstrap "$out/zelko-agent" >/dev/null
echo "$out"
