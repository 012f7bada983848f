#!/usr/bin/env bash
# Demo on this machine: a mosquitto on loopback, two simulated controllers (kavro-sim) and the service with
# a demo configuration; the panel is at http://127.0.0.1:8932. Ctrl+C stops everything.
# The helpers run in sessions of their own, so Ctrl+C reaches the service first and it ends cleanly.
# MQTT_PORT (default 18830) and WEB (default 127.0.0.1:8932) can be set in the environment.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh build test >&2
scripts/build.sh release >&2
bin=build/release

mqtt_port=${MQTT_PORT:-18830}
web=${WEB:-127.0.0.1:8932}
work=$(mktemp -d /tmp/rk-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$work/mosquitto.conf"
setsid mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break
  sleep 0.1
done

# Each simulator prints "слушаю HOST:PORT" first.
sim_addr=()
for n in 1 2; do
  setsid "$bin/kavro-sim" -listen 127.0.0.1:0 -quiet >"$work/sim$n.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    [ -s "$work/sim$n.log" ] && break
    sleep 0.1
  done
  sim_addr+=("$(head -n 1 "$work/sim$n.log" | sed -E 's/^слушаю //')")
done

cat >"$work/config.json" <<JSON
{
  "web": {"listen": "$web", "password": ""},
  "broker": {"url": "tcp://127.0.0.1:$mqtt_port", "user": "", "pass": "", "clientId": "", "qos": 0,
             "topics": ["demo/#"]},
  "options": {"triggerDelaySec": 2, "delayMs": 200, "waitMs": 2000, "timeoutMs": 5000,
              "sendOnStart": true, "keepCrc": false},
  "controllers": [
    {"name": "Зал", "addr": "${sim_addr[0]}", "enabled": true, "voverizu": [
      {"hex": "7E 02 01 00 00 00 01 00 03 35 00 0A 4A 9A", "comment": "плавный разгон", "enabled": true},
      {"hex": "7E 02 01 00 00 00 02 00 03 34 01 50 7B C4", "comment": "яркость", "enabled": true}]},
    {"name": "Коридор", "addr": "${sim_addr[1]}", "enabled": true, "voverizu": [
      {"hex": "7E 02 00 00 00 00 03 00 02 36 02 30 70", "comment": "режим канала", "enabled": true}]}
  ]
}
JSON

echo "Демо: контроллеры ${sim_addr[*]}, брокер 127.0.0.1:$mqtt_port, конфигурация $work/config.json"
echo "Триггер: mosquitto_pub -h 127.0.0.1 -p $mqtt_port -t demo/scene -m on"
"$bin/ruvo-kavrocommands" "$work/config.json" || true
