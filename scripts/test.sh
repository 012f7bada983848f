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
mkdir -p "$reports"
steps=()
for step in scripts/steps/[0-9]*.sh; do
  name=$(basename "$step" .sh)
  if [ -n "${STEPS:-}" ]; then
    keep=0
    for p in $STEPS; do [[ $name == "$p"* ]] && keep=1; done
    [ $keep -eq 1 ] || continue
  fi
  steps+=("$step")
done

# The builds of later steps go ahead in the background at idle priority (SCHED_IDLE) while earlier steps
# run: tests mostly wait on sockets, timers and the broker and leave a core unused, and an idle-priority
# build only ever gets the CPU time nobody else wants. scripts/build.sh locks each build folder, so a step
# whose build is still going on waits for it, and the build then has the machine to itself.
declare -A background_build=(
  [20-tsan]="scripts/build.sh tsan"
  [30-asan]="scripts/build.sh asan"
  [60-cross]="scripts/cross-test.sh --build-only"
)
later=()
for step in "${steps[@]:1}"; do
  cmd=${background_build[$(basename "$step" .sh)]:-}
  [ -n "$cmd" ] && later+=("$cmd")
done
builder=""
if ((${#later[@]})) && scripts/deps.sh build test; then
  printf '%s\n' "${later[@]}" >"$reports/background-builds.txt"
  # A process group of its own (job control just for this), so that an interrupted run can stop it whole;
  # not a session of its own: the kernel's autogroups would then share the CPU between the two sessions
  # evenly, whatever the priority (measured: the first step's build took 2.3 times as long).
  set -m
  chrt --idle 0 bash -c 'while read -r cmd; do $cmd || echo "failed: $cmd"; done <"$1"' _ \
    "$reports/background-builds.txt" >"$reports/background-builds.log" 2>&1 &
  builder=$!
  set +m
  trap '[ -n "$builder" ] && kill -- -"$builder" 2>/dev/null' EXIT
  echo "В фоне собираются: ${later[*]} (журнал: $reports/background-builds.log)"
fi

passed=0
failed=0
for step in "${steps[@]}"; do
  name=$(basename "$step" .sh)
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

if [ -n "$builder" ]; then
  wait "$builder"
  builder=""
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
