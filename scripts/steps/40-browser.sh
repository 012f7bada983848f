#!/usr/bin/env bash
# Browser tests of the web panel: Debian's Chromium driven by playwright-core against the real service
# and kavro-sim controllers. Screenshots go to $RK_SCREENSHOT_DIR (default build/panel-shots).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

give_up() {
  echo "$1"
  echo "0 passed, 1 failed"
  exit 1
}

scripts/deps.sh build browser || give_up "не удалось установить пакеты"
BUILD_DIR=build scripts/build.sh || give_up "сборка не удалась"
[ -x build/ruvo-kavrocommands ] && [ -x build/kavro-sim ] || give_up "нет build/ruvo-kavrocommands или build/kavro-sim"
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) || give_up "npm ci не удался"

export RK_SCREENSHOT_DIR="${RK_SCREENSHOT_DIR:-$root/build/panel-shots}"
log=$(mktemp)
(cd tests/browser && node --test --test-reporter=tap --test-concurrency=1 --test-timeout=180000 ./*.test.js) 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
# The TAP report closes with "# pass N" and "# fail N" (older runners print "ℹ pass N").
pass=$(grep -E '^(ℹ |# )pass [0-9]+$' "$log" | tail -n 1 | grep -oE '[0-9]+$')
fail=$(grep -E '^(ℹ |# )fail [0-9]+$' "$log" | tail -n 1 | grep -oE '[0-9]+$')
rm -f "$log"
if [ -z "$pass" ] || [ -z "$fail" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
[ "$rc" -ne 0 ] && [ "$fail" -eq 0 ] && fail=1
echo "Снимки панели: $RK_SCREENSHOT_DIR"
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
