# shellcheck shell=bash disable=SC2034
# What the package checks share: the package's names and how to unpack it. Needs scripts/steps/lib.sh.
NAME=ruvo-kavrocommands
CONFDIR=/etc/$NAME
BIN=usr/bin/$NAME
UNIT=usr/lib/systemd/system/$NAME.service

# unpack DEB DIR: the files into DIR/tree, the maintainer scripts into DIR/control.
unpack() { dpkg-deb -x "$1" "$2/tree" && dpkg-deb -e "$1" "$2/control"; }

# emulator ARCH: the words that start an ARCH executable on this machine (none for the machine's own).
# -L / makes qemu take the armhf loader and libraries from their multiarch folders.
emulator() {
  case $1 in
    armhf) echo "qemu-arm -L /" ;;
    *) echo "" ;;
  esac
}

# The packaged executable in an empty folder creates config.json and prints this summary.
SUMMARY="Конфигурация config.json: контроллеров — 0, команд к отправке — 0"
