#!/usr/bin/env bash
# A short fuzzing smoke run of every target, one per core at a time; long runs: FUZZ_SECONDS=300 scripts/fuzz.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-15} FUZZ_PARALLEL=${FUZZ_PARALLEL:-$(nproc)} exec scripts/fuzz.sh
