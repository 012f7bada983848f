#!/usr/bin/env bash
# Release build and every unit and end-to-end test under ctest, with a real mosquitto for the broker tests.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
reports_begin 10-unit
scripts/deps.sh build test || cannot_run "не удалось установить пакеты"
scripts/build.sh test || cannot_run "сборка не удалась"
start_mosquitto || cannot_run "mosquitto не запустился"
run_ctest test
