#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan+UBSan) and runs each from its corpus for FUZZ_SECONDS (default 300).
# Committed seeds stay untouched: each run works on a copy. Ends with "N passed, N failed" (one per target).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
FUZZ_SECONDS=${FUZZ_SECONDS:-300}
scripts/deps.sh build fuzz || { echo "0 passed, 1 failed"; exit 1; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DRK_FUZZ=ON -DRK_TESTS=OFF -DRK_BENCH=OFF >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz --target "${targets[@]}" || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$work/"
  echo "-- $t, ${FUZZ_SECONDS} s"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  if (cd "$work" && "$root/build-fuzz/$t" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
        -rss_limit_mb=2048 -timeout=10 "${dict[@]}" "$work" 2>&1 | grep -v '^#[0-9]*.*\(NEW\|REDUCE\|pulse\)'); then
    passed=$((passed + 1))
  else
    echo "$t: FAILED (crash files in $work)"
    failed=$((failed + 1))
    continue
  fi
  rm -rf "$work"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
