#!/usr/bin/env bash
# Installs what is missing, builds, runs every test step and ends with "N passed, N failed".
# Each step is scripts/steps/NN-name.sh, run in name order; its last "N passed, N failed" line is added up.
# STEPS="10 20" limits the run to steps whose names start with those prefixes.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

passed=0
failed=0
for step in scripts/steps/[0-9]*.sh; do
  name=$(basename "$step" .sh)
  if [ -n "${STEPS:-}" ]; then
    keep=0
    for p in $STEPS; do [[ $name == "$p"* ]] && keep=1; done
    [ $keep -eq 1 ] || continue
  fi
  echo "== $name"
  log=$(mktemp)
  bash "$step" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  rm -f "$log"
  if [ -n "$line" ]; then
    p=$(sed -E 's/^([0-9]+) passed.*/\1/' <<<"$line")
    f=$(sed -E 's/^[0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"$line")
    passed=$((passed + p))
    failed=$((failed + f))
    [ "$rc" -ne 0 ] && [ "$f" -eq 0 ] && failed=$((failed + 1))
  else
    echo "$name: no test count (exit $rc)"
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
