#!/usr/bin/env bash
# Installs what is missing, builds the application and the tests and runs every test with ctest,
# in a folder of its own (build-test): lightly optimised (-Og compiles in two thirds of -O2's
# time), without debug info (a quarter to two fifths of a library file's compile), and with each
# library's sources compiled in batches (TEGU_UNITY_BUILD). Failures are read from QtTest's
# messages. The benchmarks are compiled here as well, so that a warning in them fails the run, but
# never run: measuring needs the optimised code, which scripts/bench.sh builds apart.
# SANITIZE=1: the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own folder (build-asan), without the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${SANITIZE:-0}" = 1 ]; then
  BUILD_DIR=${BUILD_DIR:-build-asan}
  # -O1 as the sanitizers advise, line tables enough for their reports, library sources in batches
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTEGU_UNITY_BUILD=ON -DTEGU_BUILD_TESTS=ON
    -DTEGU_BUILD_BENCH=OFF -DTEGU_SANITIZE=ON)
else
  BUILD_DIR=${BUILD_DIR:-build-test}
  options=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-Og -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-Og -DNDEBUG"
    -DTEGU_UNITY_BUILD=ON -DTEGU_BUILD_TESTS=ON -DTEGU_BUILD_BENCH=ON -DTEGU_BENCH_COMPILE_CHECK=ON)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja "${options[@]}" >/dev/null
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
cmake --build "$BUILD_DIR" --parallel "$(nproc)" 2>&1 | tee "$build_log"
# A compiler warning in the project's own sources fails the run (the compiler cache replays a cached
# file's warnings); code generated into the build folder and Qt's headers don't count.
own_warnings=$(grep -E '^[^ :]*(^|/)(src|tests|bench)/[^:]+:[0-9]+:[0-9]+: warning:' "$build_log" \
  | grep -v -e "$BUILD_DIR/" -e '_autogen/' | sort -u || true)
if [ -n "$own_warnings" ]; then
  echo "Compiler warnings in the project's sources (fix them; the test build allows none):"
  printf '%s\n' "$own_warnings"
  exit 1
fi
cd "$BUILD_DIR"
# Some tests run a program as the unprivileged user `nobody` (what a start does with files it may
# not write): run as root, the folders above the build folder must let that user through.
if [ "$(id -u)" = 0 ]; then
  d=$(pwd -P)
  while [ "$d" != / ]; do chmod o+x "$d" 2>/dev/null || true; d=$(dirname "$d"); done
fi
# Each test starts a virtual display of its own (tests/own_display.sh), so that tests side by side
# never share a clipboard, keyboard focus or pointer.
status=0
ctest --output-on-failure --parallel "$(nproc)" "$@" || status=$?
if [ "$status" != 0 ]; then
  # A failed test's whole output above can be too long to read in a log's tail: its failed checks again, last,
  # each after the lines its test printed just before it (what the program logged on the way there).
  echo "Failed checks:"
  awk '/^FAIL!/ { if (n == 0) { print "--- before it:"; for (i = NR - 25; i < NR; i++) if (i > shown && (i in seen)) print seen[i] }
                  n = 6 }
       { seen[NR] = $0; delete seen[NR - 25] }
       n > 0 { print; shown = NR; n--; if (/^   Loc:/) n = 0 }' Testing/Temporary/LastTest*.log 2>/dev/null | head -200 || true
fi
exit "$status"
