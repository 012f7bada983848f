#!/usr/bin/env bash
# Installs the Debian packages a group of tasks needs, only those not installed yet.
# Usage: scripts/deps.sh [build] [test] [browser] [fuzz] [bench]
set -euo pipefail

declare -A GROUPS_PKGS=(
  [build]="cmake ninja-build g++ pkg-config libpaho-mqttpp-dev libpaho-mqtt-dev nlohmann-json3-dev libboost-dev libc-ares-dev libssl-dev"
  [test]="libgtest-dev libgmock-dev libbenchmark-dev mosquitto mosquitto-clients openssl"
  [browser]="chromium nodejs npm"
  [fuzz]="clang-16 libclang-rt-16-dev"
  [bench]="mosquitto wrk"
)

want=()
for group in "${@:-build}"; do
  for pkg in ${GROUPS_PKGS[$group]:?unknown group $group}; do
    # A tool already on the PATH from another source (the image's Node.js brings its own npm) counts as installed.
    command -v "$pkg" >/dev/null 2>&1 && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
      want+=("$pkg")
    fi
  done
done

if ((${#want[@]})); then
  echo "Устанавливаю пакеты: ${want[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${want[@]}" >/dev/null
fi
