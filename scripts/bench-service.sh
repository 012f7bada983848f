#!/usr/bin/env bash
# Figures of the running service (MQTT-to-frame latency, /api/state under load, memory); see bench/service_bench.cpp.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh build test bench
scripts/build.sh test
build/test/service_bench
