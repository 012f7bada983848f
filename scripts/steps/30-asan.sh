#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
scripts/deps.sh build test || { echo "0 passed, 1 failed"; exit 1; }
BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo scripts/build.sh -DRK_SANITIZE=address -DRK_BENCH=OFF ||
  { echo "0 passed, 1 failed"; exit 1; }
start_mosquitto || { echo "0 passed, 1 failed"; exit 1; }
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest_counts build-asan
