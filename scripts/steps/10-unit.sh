#!/usr/bin/env bash
# Release build and every unit and end-to-end test under ctest, with a real mosquitto for the broker tests.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
scripts/deps.sh build test || { echo "0 passed, 1 failed"; exit 1; }
# Tests and benchmarks on explicitly: scripts/run.sh builds the same tree with them off.
BUILD_DIR=build scripts/build.sh -DRK_TESTS=ON -DRK_BENCH=ON || { echo "0 passed, 1 failed"; exit 1; }
start_mosquitto || { echo "0 passed, 1 failed"; exit 1; }
ctest_counts build
