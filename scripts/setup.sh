#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: packages already present are left alone, and apt is only touched
# when something is missing. Runs as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format
  # fuzzing: clang 16 with libc++ 16 (clang cannot compile libstdc++ 12's <expected>)
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # application
  libwebkit2gtk-4.1-dev libgtk-3-dev libnotify-dev libayatana-appindicator3-dev
  libsodium-dev libssl-dev libicu-dev libbrotli-dev
  # tests, screenshots and the demo installation
  xvfb xauth dbus dbus-x11 imagemagick xdotool x11-utils procps
  nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js runs the test backends and the demo; a machine that already has a
# node on PATH (any source) keeps it.
command -v node >/dev/null 2>&1 || missing+=(nodejs)

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
