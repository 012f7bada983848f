#!/usr/bin/env bash
# Cross-builds for armhf (32-bit ARM) with the armhf preset into build/armhf and runs the unit tests there
# under qemu-user. Installs only the missing cross tools and armhf libraries. Ends with "N passed, N failed"
# (ctest's report in build/reports/cross, see scripts/steps/lib.sh).
# Usage: scripts/cross-test.sh [--build-only] [extra ctest arguments]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root" || exit 1
source scripts/steps/lib.sh

install_cross() {
  local sudo="" want=() pkg
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
  fi
  # nlohmann-json is header-only (arch all); mosquitto is the host's broker for the broker tests;
  # dpkg-dev (dpkg-shlibdeps), adduser and init-system-helpers serve the package step.
  for pkg in cmake ninja-build pkg-config nlohmann-json3-dev crossbuild-essential-armhf qemu-user \
      mosquitto libpaho-mqttpp-dev:armhf libpaho-mqtt-dev:armhf libcpp-httplib-dev:armhf \
      libgtest-dev:armhf libgmock-dev:armhf dpkg-dev adduser init-system-helpers; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || want+=("$pkg")
  done
  ((${#want[@]})) || return 0
  echo "Устанавливаю пакеты: ${want[*]}"
  # A foreign architecture needs its own package lists, so update before installing.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${want[@]}" >/dev/null
}

build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi

if [ $build_only -eq 1 ]; then
  install_cross && scripts/build.sh armhf
  exit
fi

reports_begin cross
install_cross || cannot_run "не удалось установить пакеты"
scripts/build.sh armhf || cannot_run "сборка не удалась"
start_mosquitto || cannot_run "mosquitto не запустился"
run_ctest armhf "$@"
