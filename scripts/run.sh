#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service with the given arguments.
# Usage: scripts/run.sh [flags] [config]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" build >&2
"$root/scripts/build.sh" release >&2
exec "$root/build/release/ruvo-kavrocommands" "$@"
