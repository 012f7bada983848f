#!/usr/bin/env bash
# Browser tests of the web panel: Debian's Chromium driven by playwright-core against the real service
# and kavro-sim controllers, from the test preset's build. Screenshots go to $RK_SCREENSHOT_DIR
# (default build/panel-shots).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
reports_begin 40-browser

scripts/deps.sh build browser || cannot_run "не удалось установить пакеты"
scripts/build.sh test || cannot_run "сборка не удалась"
export RK_BUILD_DIR="$root/build/test"
[ -x "$RK_BUILD_DIR/ruvo-kavrocommands" ] && [ -x "$RK_BUILD_DIR/kavro-sim" ] ||
  cannot_run "нет ruvo-kavrocommands или kavro-sim в $RK_BUILD_DIR"
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) || cannot_run "npm ci не удался"

export RK_SCREENSHOT_DIR="${RK_SCREENSHOT_DIR:-$root/build/panel-shots}"
(cd tests/browser && node --test --test-concurrency=1 --test-timeout=180000 \
  --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=junit --test-reporter-destination="$RK_REPORT_DIR/browser.xml" ./*.test.js)
status=$?
echo "Снимки панели: $RK_SCREENSHOT_DIR"
report_line "$RK_REPORT_DIR" "$status"
