#!/usr/bin/env bash
# The maintainer scripts of one Debian package of the service run for real: install, the service writing
# its configuration as its own user, upgrade, remove and purge. /etc, the systemd unit folder and
# deb-systemd-helper's state are throw-away copies in a private mount namespace, so nothing on this machine
# changes; the script refuses to run outside one. Each check is one case of the report
# package-install-<arch>.xml in $RK_REPORT_DIR (see scripts/steps/lib.sh).
# Usage (as root): unshare -m --propagation private scripts/package/install-test.sh DEB
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/scripts/steps/lib.sh"
source "$root/scripts/package/common.sh"
reports_begin package-install

system_user_ok() {
  local uid
  uid=$(getent passwd "$NAME" | cut -d: -f3)
  [ -n "$uid" ] && [ "$uid" -lt 1000 ] && getent group "$NAME" >/dev/null
}

conf_dir_ok() { [ "$(stat -c '%U:%G %a' "$CONFDIR" 2>/dev/null)" = "$NAME:$NAME 750" ]; }

# Creating the missing file goes through the same temp file and rename as a save from the panel.
service_writes_config() {  # service_writes_config TREE ARCH
  local emu out
  read -ra emu <<<"$(emulator "$2")"
  out=$(cd "$CONFDIR" && setpriv --reuid="$NAME" --regid="$NAME" --init-groups -- \
    timeout 60 "${emu[@]}" "$1/$BIN" -dry-run -config "$CONFDIR/config.json" 2>&1)
  if [ "$(stat -c '%U %a' "$CONFDIR/config.json" 2>/dev/null)" != "$NAME 640" ] ||
    [ -n "$(find "$CONFDIR" -name '.kavrocmd-*')" ]; then
    echo "  $out"
    return 1
  fi
}

others_shut_out() { ! setpriv --reuid=nobody --regid=nogroup --clear-groups -- ls "$CONFDIR" >/dev/null 2>&1; }

upgrade_kept_state() {
  [ "$(getent passwd | grep -c "^$NAME:")" = 1 ] && conf_dir_ok &&
    [ "$(stat -c %U "$CONFDIR/config.json" 2>/dev/null)" = "$NAME" ]
}

# A maintainer script with the environment dpkg gives it (deb-systemd-helper insists on it).
maint() {  # maint CONTROL ARCH SCRIPT ARGS...
  local control=$1 arch=$2 script=$3
  shift 3
  DPKG_MAINTSCRIPT_PACKAGE=$NAME DPKG_MAINTSCRIPT_NAME=$script DPKG_MAINTSCRIPT_ARCH=$arch \
    DPKG_ROOT="" "$control/$script" "$@"
}

remove_ok() {  # remove_ok CONTROL ARCH
  maint "$1" "$2" prerm remove && maint "$1" "$2" postrm remove && [ -f "$CONFDIR/config.json" ]
}
purge_ok() { maint "$1" "$2" postrm purge && [ ! -e "$CONFDIR" ]; }  # purge_ok CONTROL ARCH

# sandbox SCRATCH TREE: the throw-away copies mounted over the real folders.
sandbox() {
  cp -a /etc "$1/etc" && mount --bind "$1/etc" /etc &&
    cp -a /usr/lib/systemd/system "$1/units" && cp "$2/$UNIT" "$1/units/" &&
    mount --bind "$1/units" /usr/lib/systemd/system && mount -t tmpfs tmpfs /var/lib/systemd || return 1
  # No running systemd to talk to.
  if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
}

[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: unshare -m --propagation private $0 DEB" >&2; exit 2; }
# unshare execs this script in the new namespace, so its caller is still in the old one. Anything else,
# an unreadable namespace included, means the mounts below would cover this machine's own /etc.
own_ns=$(readlink /proc/self/ns/mnt)
caller_ns=$(readlink "/proc/$PPID/ns/mnt")
if [ -z "$own_ns" ] || [ -z "$caller_ns" ] || [ "$own_ns" = "$caller_ns" ]; then
  echo "$0: not in a mount namespace of its own; run it as: unshare -m --propagation private $0 DEB" >&2
  exit 2
fi
deb=$1
arch=$(dpkg-deb -f "$deb" Architecture)
suite=package-install-$arch
work=$(mktemp -d)
chmod 755 "$work"  # the service user must reach the unpacked executable
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scratch"
if ! unpack "$deb" "$work" || ! sandbox "$work/scratch" "$work/tree"; then
  report_case "$suite" "$arch: песочница собрана" "$deb"
  exit 1
fi
tree="$work/tree"
control="$work/control"
export DEBIAN_FRONTEND=noninteractive

check "$suite" "$arch: установка: postinst configure" maint "$control" "$arch" postinst configure ""
check "$suite" "$arch: установка: системный пользователь и группа $NAME" system_user_ok
check "$suite" "$arch: установка: $CONFDIR принадлежит $NAME, 750" conf_dir_ok
check "$suite" "$arch: установка: unit включён" test -L "/etc/systemd/system/multi-user.target.wants/$NAME.service"
check "$suite" "$arch: служба от своего пользователя пишет $CONFDIR/config.json" service_writes_config "$tree" "$arch"
check "$suite" "$arch: другие пользователи не видят $CONFDIR" others_shut_out
# A configuration the administrator put there as root (mode 0600) is handed to the service on upgrade.
rm -f "$CONFDIR/config.json"
(umask 077 && echo '{}' >"$CONFDIR/config.json")
check "$suite" "$arch: обновление: postinst configure 0.0.1" maint "$control" "$arch" postinst configure 0.0.1
check "$suite" "$arch: обновление: один пользователь, папка и config.json его" upgrade_kept_state
check "$suite" "$arch: удаление: prerm и postrm remove, конфигурация осталась" remove_ok "$control" "$arch"
check "$suite" "$arch: полное удаление: postrm purge убирает $CONFDIR" purge_ok "$control" "$arch"
read -r _ failed _ <<<"$(report_counts "$RK_REPORT_DIR/$suite.xml")"
[ "$failed" -eq 0 ]
