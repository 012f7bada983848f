#!/usr/bin/env bash
# Figures of the running service (MQTT-to-frame latency, /api/state under load, memory); see bench/service_bench.cpp.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh build test bench
BUILD_DIR=build scripts/build.sh -DRK_TESTS=ON -DRK_BENCH=ON
build/service_bench "$@"  # label=binary pairs compare builds in one run
