#!/usr/bin/env bash
# Installs what is missing, builds, runs every test and ends with "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

"$root/scripts/deps.sh" build test || exit 1

passed=0
failed=0

# Adds the counts of one ctest run (read from its summary line) to the totals.
run_ctest() {
  local dir=$1 label=$2 log
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 300) 2>&1 | tee "$log"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    echo "$label: ctest gave no summary" >&2
    failed=$((failed + 1))
  fi
  rm -f "$log"
}

echo "== сборка"
if BUILD_DIR=build scripts/build.sh; then
  echo "== тесты"
  run_ctest build "tests"
else
  echo "сборка не удалась" >&2
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
