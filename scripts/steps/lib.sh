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

# start_mosquitto: a real broker on a free loopback port for the broker tests; exports RK_MQTT_PORT and
# stops the broker by its PID when the step's shell exits.
start_mosquitto() {
  local conf port tries=0
  conf=$(mktemp)
  while [ $tries -lt 20 ]; do
    port=$((20000 + RANDOM % 40000))
    printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$conf"
    mosquitto -c "$conf" >/dev/null 2>&1 &
    MOSQUITTO_PID=$!
    for _ in $(seq 1 50); do
      if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
        export RK_MQTT_PORT=$port
        trap 'kill $MOSQUITTO_PID 2>/dev/null; wait $MOSQUITTO_PID 2>/dev/null' EXIT
        echo "mosquitto на 127.0.0.1:$port (PID $MOSQUITTO_PID)"
        return 0
      fi
      kill -0 $MOSQUITTO_PID 2>/dev/null || break
      sleep 0.1
    done
    kill $MOSQUITTO_PID 2>/dev/null
    tries=$((tries + 1))
  done
  echo "mosquitto не запустился" >&2
  return 1
}
