#!/usr/bin/env bash
# The whole test suite built with ThreadSanitizer (the program under test too, so its pool, timer, broker
# and HTTP threads are watched in the end-to-end tests), with a real mosquitto for the broker tests.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
scripts/deps.sh build test || { echo "0 passed, 1 failed"; exit 1; }
BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo scripts/build.sh -DRK_SANITIZE=thread -DRK_TESTS=ON -DRK_BENCH=OFF ||
  { echo "0 passed, 1 failed"; exit 1; }
start_mosquitto || { echo "0 passed, 1 failed"; exit 1; }
# Any report fails the test that caused it; in a child program it ends that program with status 66.
# atexit_sleep_ms=0: the program now ends through exit(), and by default ThreadSanitizer sleeps 1 s there
# while other threads still run (the library's), which would count against the tests' prompt-exit bounds.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 atexit_sleep_ms=0 suppressions=$root/scripts/tsan.supp"
ctest_counts build-tsan
