#!/usr/bin/env bash
# The whole test suite built with ThreadSanitizer (the program under test too, so its pool, timer, broker
# and HTTP threads are watched in the end-to-end tests), with a real mosquitto for the broker tests.
# Any report fails the test that caused it; in a child program it ends that program with status 66
# (TSAN_OPTIONS in the tsan test preset).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
reports_begin 20-tsan
scripts/deps.sh build test || cannot_run "не удалось установить пакеты"
scripts/build.sh tsan || cannot_run "сборка не удалась"
start_mosquitto || cannot_run "mosquitto не запустился"
run_ctest tsan
