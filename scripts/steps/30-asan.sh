#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer (their options are in the
# asan test preset: leaks checked, the first report ends the program).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
reports_begin 30-asan
scripts/deps.sh build test || cannot_run "не удалось установить пакеты"
scripts/build.sh asan || cannot_run "сборка не удалась"
start_mosquitto || cannot_run "mosquitto не запустился"
run_ctest asan
