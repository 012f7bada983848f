#!/usr/bin/env bash
# Configures and builds one preset of CMakePresets.json into build/<preset> (default: release).
# Usage: scripts/build.sh [preset] [cmake --build arguments, e.g. --target fuzz_x]
# One build per preset at a time: a second one waits for the first (scripts/test.sh builds later steps'
# presets in the background while a step is being tested).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
mkdir -p build
exec 9>"build/.lock-$preset"
flock 9
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "$@"
