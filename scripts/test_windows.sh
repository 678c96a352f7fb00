#!/usr/bin/env bash
# The Windows stage of scripts/test.sh, also runnable alone: the same sources
# cross-built with mingw-w64 into build/windows (only what this stage runs, at
# -O1 to keep the build short); the fs, core, platform, app and ui suites, and
# the GUI suite (gui_tests.exe: zedireve.exe's smoke-test runs and the runner's
# window with its dialogs), run under Wine with a virtual X server, in a fresh
# Wine prefix under build/windows. Wine is not Windows: the suites name where
# the two differ.
#   bash scripts/test_windows.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# The second half runs inside the virtual X server: the prefix's desktop
# process starts with the first Wine program and keeps the display it found.
if [[ "${2:-}" == --under-x ]]; then
  # One server for the whole run; the prefix's background services start here
  # with their output on /dev/null, so that ctest does not wait for them.
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wineboot -i </dev/null >/dev/null 2>&1
  # Without a window manager Wine waits two seconds on every window close.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
  # A crash prints its backtrace and ends the suite, instead of a crash
  # dialog that nobody closes holding it until its time limit.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
  ctest --test-dir build/windows --output-on-failure -j "$jobs" -R '^(fs|core|platform|app|ui|gui)_tests$' --no-tests=error
  exit
fi

bash scripts/windows_deps.sh
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DZEDIREVE_BENCH=OFF >/dev/null
cmake --build build/windows -j "$jobs" --target fs_tests core_tests platform_tests app_tests ui_tests gui_tests zedireve
# Linked statically: no library DLL of the compiler or of ours (lib*.dll) is
# imported, only the system's.
imports=$(x86_64-w64-mingw32-objdump -p build/windows/zedireve.exe | sed -n 's/^[[:space:]]*DLL Name: //p')
if grep -qi '^lib' <<<"$imports"; then
  echo "windows: zedireve.exe imports non-system DLLs:" $(grep -i '^lib' <<<"$imports") >&2
  exit 1
fi

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
xvfb-run -a -s '-screen 0 1600x1000x24' bash "$0" "$jobs" --under-x
