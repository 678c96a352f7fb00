#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the fuzz targets briefly and every test.
#   bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEDIREVE_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"

# Fuzz targets: clang + libFuzzer, each run for a while from its seed corpus.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEDIREVE_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
fuzz_seconds=${ZEDIREVE_FUZZ_SECONDS:-60}
pids=()
for exe in build/fuzz/tests/fuzz/fuzz_*; do
  [[ -x "$exe" ]] || continue
  name=$(basename "$exe"); name=${name#fuzz_}
  work=build/fuzz/corpus/$name
  rm -rf "$work"; mkdir -p "$work"
  if [[ -d tests/fuzz/corpus/$name ]]; then cp -r tests/fuzz/corpus/$name/. "$work"/; fi
  echo "fuzz: $name for ${fuzz_seconds}s"
  "$exe" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/crash-$name- "$work" >build/fuzz/$name.log 2>&1 &
  pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if ! wait "$pid"; then
    echo "fuzz: $name FOUND A FAULT" >&2
    tail -n 60 build/fuzz/$name.log >&2
    fuzz_failed=1
  else
    grep -E 'stat::number_of_executed_units' build/fuzz/$name.log | sed "s/^/fuzz: $name /" || true
  fi
done
[[ $fuzz_failed -eq 0 ]] || exit 1

ctest --test-dir build/asan --output-on-failure -j "$jobs"

# ThreadSanitizer: the core and app suites, running the test suites named
# *Concurrency* (workers, pools, shared locks).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEDIREVE_TSAN=ON -DZEDIREVE_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target core_tests app_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R 'Concurrency' --no-tests=error

# Windows: the same sources cross-built with mingw-w64 (only what this stage
# runs, at -O1 to keep the build short), the core and platform suites run
# under Wine with a virtual X server, in a fresh Wine prefix under
# build/windows. Wine is not Windows: the suites name where the two differ.
# The app layer still calls POSIX directly and is not built for Windows yet.
# The core's worker pool and range reader use POSIX calls that have no
# Windows form yet, so this stage runs only when asked: ZEDIREVE_WINDOWS=1.
if [[ "${ZEDIREVE_WINDOWS:-0}" == 1 ]]; then
  bash scripts/windows_deps.sh
  cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DZEDIREVE_BENCH=OFF >/dev/null
  cmake --build build/windows -j "$jobs" --target core_tests platform_tests
  export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # One server for the whole run; the prefix's background services start here
  # with their output on /dev/null, so that ctest does not wait for them.
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wineboot -i </dev/null >/dev/null 2>&1
  # Without a window manager Wine waits two seconds on every window close.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
  xvfb-run -a -s '-screen 0 1600x1000x24' ctest --test-dir build/windows --output-on-failure -j "$jobs" \
    -R '^(core|platform)_tests$' --no-tests=error
  wineserver -k
fi
