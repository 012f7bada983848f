#!/usr/bin/env bash
# The armhf build (32-bit ARM, the target device) and its unit and end-to-end tests under qemu-user.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
exec scripts/cross-test.sh
