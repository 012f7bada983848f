#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan+UBSan) and runs each from its corpus for FUZZ_SECONDS (default 300),
# FUZZ_PARALLEL at a time (default 1: the machine is shared; one process each). Committed seeds stay untouched: each run works on a
# copy, or in FUZZ_WORK/<target> when set (kept, so a later run goes on from the grown corpus).
# FUZZ_TARGETS limits the run to the named targets. Prints the executions of each target; each target is
# one case of the report fuzz.xml (see scripts/steps/lib.sh), and the run ends with "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
reports_begin fuzz
FUZZ_SECONDS=${FUZZ_SECONDS:-300}
scripts/deps.sh build fuzz || cannot_run "не удалось установить пакеты"
cmake --preset fuzz >/dev/null || cannot_run "cmake --preset fuzz не удался"
targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -ra targets <<<"$FUZZ_TARGETS"
else
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
# Only the targets (and what they link), not the service built with clang.
cmake --build --preset fuzz --target "${targets[@]}" || cannot_run "сборка не удалась"

# fuzz_one TARGET WORK: one target's run in its work folder; output to $logs/TARGET.log, status to TARGET.rc.
fuzz_one() {
  local t=$1 work=$2 dict=()
  [ -d "fuzz/corpus/$t" ] && cp -rn "fuzz/corpus/$t/." "$work/"
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  (cd "$work" && "$root/build/fuzz/$t" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -jobs=1 \
     -rss_limit_mb=2048 -timeout=10 "${dict[@]}" "$work" >"$logs/$t.log" 2>&1)
  echo $? >"$logs/$t.rc"
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A works
# FUZZ_PARALLEL targets run at once (default 1: long runs on a shared machine go one after another).
running=0
for t in "${targets[@]}"; do
  if [ -n "${FUZZ_WORK:-}" ]; then
    works[$t]="$FUZZ_WORK/$t"
    mkdir -p "${works[$t]}"
  else
    works[$t]=$(mktemp -d)
  fi
  if [ "$running" -ge "${FUZZ_PARALLEL:-1}" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "-- $t, ${FUZZ_SECONDS} s"
  fuzz_one "$t" "${works[$t]}" &
  running=$((running + 1))
done
wait

for t in "${targets[@]}"; do
  rc=$(cat "$logs/$t.rc" 2>/dev/null || echo 1)
  echo "== $t"
  grep -v '^#[0-9]*.*\(NEW\|REDUCE\|pulse\|RELOAD\)' "$logs/$t.log"
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$logs/$t.log" | grep -oE '[0-9]+$' | tail -n 1)
  echo "$t: ${execs:-?} executions"
  if [ "$rc" -eq 0 ]; then
    report_case fuzz "$t"
    [ -n "${FUZZ_WORK:-}" ] || rm -rf "${works[$t]}"
  else
    echo "$t: FAILED (crash files in ${works[$t]})"
    report_case fuzz "$t" "exit $rc, crash files in ${works[$t]}"
  fi
done
report_line "$RK_REPORT_DIR" 0
