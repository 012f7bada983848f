# Shared by the test steps: ctest_counts DIR runs ctest there and prints "N passed, N failed".
ctest_counts() {
  local dir=$1 log line total bad
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 300 "${@:2}") 2>&1 | tee "$log"
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$line" ]; then
    echo "0 passed, 1 failed"
    return 1
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  echo "$((total - bad)) passed, $bad failed"
  [ "$bad" -eq 0 ]
}
