#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests, the benchmarks
# and a headless GUI run need; skips what is already installed.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config
  # libraries
  libimgui-dev libglfw3-dev nlohmann-json3-dev libstb-dev libgl-dev libx11-dev libxrandr-dev
  # tests, fuzzing, benchmarks
  libgtest-dev googletest libbenchmark-dev clang libclang-rt-14-dev libsquish-dev openssl
  # headless GUI: X server, Mesa's software OpenGL
  xvfb xauth libgl1-mesa-dri libglx-mesa0
  # file dialogs, opening folders, revealing files
  zenity xdg-utils libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root, or: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
