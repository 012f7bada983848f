#!/usr/bin/env bash
# ThreadSanitizer build of the event-log, controller-link, dispatcher and one-shot tests, run under ctest.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
scripts/deps.sh build test || { echo "0 passed, 1 failed"; exit 1; }
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRK_SANITIZE=thread -DRK_TESTS=ON -DRK_BENCH=OFF >/dev/null \
  || { echo "0 passed, 1 failed"; exit 1; }
cmake --build build-tsan --target test_logbuf test_plc test_app test_once \
  || { echo "0 passed, 1 failed"; exit 1; }
# Any report fails the test that caused it.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# Folders of other modules are not built here; ctest lists them as *_NOT_BUILT.
ctest_counts build-tsan -E '_NOT_BUILT'
