#!/usr/bin/env bash
# Configures and builds one preset of CMakePresets.json into build/<preset> (default: release).
# Usage: scripts/build.sh [preset] [cmake --build arguments, e.g. --target fuzz_x]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "$@"
