#!/usr/bin/env bash
# Installs what is missing, builds, runs every test step and ends with "N passed, N failed".
# Each step is scripts/steps/NN-name.sh, run in name order. A step leaves JUnit reports in the folder
# build/reports/NN-name that it is given (see scripts/steps/lib.sh); their cases are added up, and a step
# that failed without reporting a failed case counts one.
# STEPS="10 20" limits the run to steps whose names start with those prefixes.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/steps/lib.sh

reports="$root/build/reports"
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
  rm -rf "${reports:?}/$name"
  mkdir -p "$reports/$name"
  started=$SECONDS
  RK_REPORT_DIR="$reports/$name" bash "$step"
  rc=$?
  read -r p f _ <<<"$(step_counts "$reports/$name" "$rc")"
  echo "$name: $p passed, $f failed (exit $rc, $((SECONDS - started)) s)"
  passed=$((passed + p))
  failed=$((failed + f))
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
