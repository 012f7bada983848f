#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan+UBSan) and runs each from its corpus for FUZZ_SECONDS (default 300),
# one after another (one process each: the machine is shared). Committed seeds stay untouched: each run works on a
# copy, or in FUZZ_WORK/<target> when set (kept, so a later run goes on from the grown corpus).
# FUZZ_TARGETS limits the run to the named targets. Prints the executions of each target and ends with
# "N passed, N failed" (one per target).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
FUZZ_SECONDS=${FUZZ_SECONDS:-300}
scripts/deps.sh build fuzz || { echo "0 passed, 1 failed"; exit 1; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DRK_FUZZ=ON -DRK_TESTS=OFF -DRK_BENCH=OFF >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -ra targets <<<"$FUZZ_TARGETS"
else
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build build-fuzz --target "${targets[@]}" || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
for t in "${targets[@]}"; do
  if [ -n "${FUZZ_WORK:-}" ]; then
    work="$FUZZ_WORK/$t"
    mkdir -p "$work"
  else
    work=$(mktemp -d)
  fi
  [ -d "fuzz/corpus/$t" ] && cp -rn "fuzz/corpus/$t/." "$work/"
  echo "-- $t, ${FUZZ_SECONDS} s"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  log=$(mktemp)
  (cd "$work" && "$root/build-fuzz/$t" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -jobs=1 \
     -rss_limit_mb=2048 -timeout=10 "${dict[@]}" "$work" >"$log" 2>&1)
  rc=$?
  grep -v '^#[0-9]*.*\(NEW\|REDUCE\|pulse\|RELOAD\)' "$log"
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1)
  rm -f "$log"
  echo "$t: ${execs:-?} executions"
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    [ -n "${FUZZ_WORK:-}" ] || rm -rf "$work"
  else
    echo "$t: FAILED (crash files in $work)"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
