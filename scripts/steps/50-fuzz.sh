#!/usr/bin/env bash
# A short fuzzing smoke run of every target; long runs: FUZZ_SECONDS=300 scripts/fuzz.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-15} exec scripts/fuzz.sh
