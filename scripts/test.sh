#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the fuzz targets briefly and every test.
#   bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# Sanitizer and fuzz trees build at -O1 with line tables: half the build time of
# -O2 -g, and the level the sanitizers are made for.
opt=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# Benchmarks are built by the Release tree and run by hand, never here.
cmake -S . -B build/asan -G Ninja "${opt[@]}" -DZEDIREVE_SANITIZE=ON -DZEDIREVE_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"

# Fuzz targets: clang + libFuzzer, each run for a while from its seed corpus.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja "${opt[@]}" -DZEDIREVE_FUZZ=ON >/dev/null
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

# ThreadSanitizer: the core and app suites named *Concurrency* (workers,
# pools, shared locks), built as one program.
cmake -S . -B build/tsan -G Ninja "${opt[@]}" -DZEDIREVE_TSAN=ON -DZEDIREVE_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R 'Concurrency' --no-tests=error

# Windows: the same sources cross-built with mingw-w64 and run under Wine
# (scripts/test_windows.sh). ZEDIREVE_WINDOWS=0 leaves it out.
if [[ "${ZEDIREVE_WINDOWS:-1}" != 0 ]]; then
  bash scripts/test_windows.sh "$jobs"
fi
