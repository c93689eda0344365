#!/usr/bin/env bash
# Installs what is missing and builds the benchmarks in a folder of their own (build-bench),
# optimised like the application (-O2) and without debug info; with arguments, runs that
# benchmark program, e.g. `bash scripts/bench.sh bench_app_state --benchmark_filter=SaveAfterAppend`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DTEGU_UNITY_BUILD=ON -DTEGU_BUILD_TESTS=ON -DTEGU_BUILD_BENCH=ON >/dev/null
# the benchmarks and what they start (the application, the test peers they share), not the tests
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target bench/all tegu
if [ $# -gt 0 ]; then
  program=$1
  shift
  exec "$BUILD_DIR/bench/$program" "$@"
fi
