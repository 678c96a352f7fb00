#!/usr/bin/env bash
# Installs what is missing, builds the workbench and starts it:
#   bash scripts/run.sh [archive.img]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEDIREVE_TESTS=OFF -DZEDIREVE_BENCH=OFF >/dev/null
cmake --build build/release --target zedireve
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: this machine has no X11 or Wayland session." >&2
  echo "Start the workbench under a virtual X server instead:" >&2
  echo "  xvfb-run -a -s '-screen 0 1600x1000x24' bash scripts/run.sh $*" >&2
  exit 1
fi
exec build/release/zedireve "$@"
