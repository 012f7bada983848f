#!/usr/bin/env bash
# Release build and every unit and end-to-end test under ctest.
# Tests and benchmarks are switched on explicitly: scripts/run.sh shares build/ and turns them off.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
scripts/deps.sh build test || { echo "0 passed, 1 failed"; exit 1; }
BUILD_DIR=build scripts/build.sh -DRK_TESTS=ON -DRK_BENCH=ON || { echo "0 passed, 1 failed"; exit 1; }
ctest_counts build
