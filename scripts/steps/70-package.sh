#!/usr/bin/env bash
# The Debian packages for amd64 and armhf: built with cpack; files, unit, dependencies and maintainer
# scripts checked; the packaged executable started in dry-run mode in an empty folder; and the maintainer
# scripts run for real (install, upgrade, remove, purge) in a private mount namespace.
set -uo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root" || exit 1

NAME=ruvo-kavrocommands
CONFDIR=/etc/$NAME
BIN=usr/bin/$NAME
UNIT=usr/lib/systemd/system/$NAME.service
SUMMARY="Конфигурация config.json: контроллеров — 0, команд к отправке — 0"
passed=0
failed=0

check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}

field() { dpkg-deb -f "$deb" "$1"; }
unit_value() { sed -n "s/^$1=//p" "$tree/$UNIT" | tail -n 1; }

names_ok() { [ "$(field Package)" = "$NAME" ] && [ "$(field Architecture)" = "$arch" ]; }

same_files() {
  local got
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
  [ "$got" = "./$BIN ./$UNIT " ] || { echo "  файлы: $got"; return 1; }
}

modes_ok() {
  local list
  list=$(dpkg-deb -c "$deb")
  grep -qE "^-rwxr-xr-x root/root .* \\./$BIN\$" <<<"$list" &&
    grep -qE "^-rw-r--r-- root/root .* \\./$UNIT\$" <<<"$list"
}

elf_ok() {  # right machine, stripped
  readelf -h "$tree/$BIN" | grep -q "Machine: *$machine" || return 1
  ! readelf -S "$tree/$BIN" | grep -q '\.symtab'
}

# Every shared library the executable needs comes from a package that Depends names.
depends_cover_libs() {
  local multiarch depends so pkg ok=0
  multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  depends=", $(field Depends),"
  for so in $(readelf -d "$tree/$BIN" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    pkg=$( (dpkg -S "/usr/lib/$multiarch/$so" || dpkg -S "/lib/$multiarch/$so") 2>/dev/null |
      head -n 1 | cut -d: -f1)
    if [ -z "$pkg" ] || [[ $depends != *", $pkg ("* && $depends != *", $pkg,"* ]]; then
      echo "  $so (${pkg:-пакет не найден}) не в Depends: $(field Depends)"
      ok=1
    fi
  done
  return $ok
}

adduser_declared() { grep -qE '(^|, )adduser( |,|$)' <<<"$(field Depends)"; }

scripts_ok() {
  local s
  for s in postinst prerm postrm; do
    if ! [ -x "$control/$s" ] || ! sh -n "$control/$s"; then
      echo "  $s"
      return 1
    fi
  done
}

# The unit runs as the package's user, in and on the configuration folder, which it leaves writable.
unit_paths_ok() {
  [ "$(unit_value User)" = "$NAME" ] && [ "$(unit_value Group)" = "$NAME" ] &&
    [ "$(unit_value ExecStart)" = "/usr/bin/$NAME -config $CONFDIR/config.json" ] &&
    [ "$(unit_value WorkingDirectory)" = "$CONFDIR" ] &&
    [ "$(unit_value ReadWritePaths)" = "$CONFDIR" ]
}

unit_settings_ok() {
  [ "$(unit_value Type)" = notify ] && [ -n "$(unit_value WatchdogSec)" ] && [ "$(unit_value Restart)" = on-failure ] &&
    [ "$(unit_value ProtectSystem)" = strict ] && [ "$(unit_value NoNewPrivileges)" = yes ] &&
    [ "$(unit_value PrivateTmp)" = yes ] && [ "$(unit_value ProtectHome)" = yes ] &&
    [ "$(unit_value WantedBy)" = multi-user.target ]
}

# systemd-analyze reports most problems with exit status 0: any output is a failure. ExecStart must exist
# on this machine, so a copy of the unit points at the unpacked executable.
unit_verifies() {
  local copy out
  copy="$work/verify-$arch/$NAME.service"
  mkdir -p "$(dirname "$copy")"
  sed "s|/usr/bin/$NAME|$tree/usr/bin/$NAME|" "$tree/$UNIT" >"$copy"
  if ! out=$(systemd-analyze verify --man=no "$copy" 2>&1) || [ -n "$out" ]; then
    echo "$out"
    return 1
  fi
}

# The packaged executable in an empty folder: creates config.json (0640) and prints the summary.
dry_run_ok() {
  local dir out status
  dir="$work/dry-$arch"
  mkdir -p "$dir"
  out=$(cd "$dir" && timeout 60 "${run[@]}" "$tree/$BIN" -dry-run 2>&1)
  status=$?
  if ! grep -qxF "$SUMMARY" <<<"$out" || [ $status -ne 0 ] ||
    [ "$(stat -c %a "$dir/config.json" 2>/dev/null)" != 640 ]; then
    echo "  выход $status: $out"
    return 1
  fi
}

# --- the sandbox (runs inside "unshare -m"): /etc, the systemd unit folder and deb-systemd-helper's state
# are throw-away copies, so nothing on this machine changes.

system_user_ok() {
  local uid
  uid=$(getent passwd "$NAME" | cut -d: -f3)
  [ -n "$uid" ] && [ "$uid" -lt 1000 ] && getent group "$NAME" >/dev/null
}

conf_dir_ok() { [ "$(stat -c '%U:%G %a' "$CONFDIR" 2>/dev/null)" = "$NAME:$NAME 750" ]; }

# Creating the missing file goes through the same temp file and rename as a save from the panel.
service_writes_config() {
  local out
  out=$(cd "$CONFDIR" && setpriv --reuid="$NAME" --regid="$NAME" --init-groups -- \
    timeout 60 "${run[@]}" "$tree/$BIN" -dry-run -config "$CONFDIR/config.json" 2>&1)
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
maint() {  # maint SCRIPT ARGS...
  local script=$1
  shift
  DPKG_MAINTSCRIPT_PACKAGE=$NAME DPKG_MAINTSCRIPT_NAME=$script DPKG_MAINTSCRIPT_ARCH=$arch \
    DPKG_ROOT="" "$control/$script" "$@"
}

remove_ok() { maint prerm remove && maint postrm remove && [ -f "$CONFDIR/config.json" ]; }
purge_ok() { maint postrm purge && [ ! -e "$CONFDIR" ]; }

sandbox() {  # scratch dir
  local s=$1
  if ! { cp -a /etc "$s/etc" && mount --bind "$s/etc" /etc &&
    cp -a /usr/lib/systemd/system "$s/units" && cp "$tree/$UNIT" "$s/units/" &&
    mount --bind "$s/units" /usr/lib/systemd/system && mount -t tmpfs tmpfs /var/lib/systemd; }; then
    check "песочница собрана" false
    return
  fi
  # No running systemd to talk to.
  if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
  export DEBIAN_FRONTEND=noninteractive

  check "установка: postinst configure" maint postinst configure ""
  check "установка: системный пользователь и группа $NAME" system_user_ok
  check "установка: $CONFDIR принадлежит $NAME, 750" conf_dir_ok
  check "установка: unit включён" test -L "/etc/systemd/system/multi-user.target.wants/$NAME.service"
  check "служба от своего пользователя пишет $CONFDIR/config.json" service_writes_config
  check "другие пользователи не видят $CONFDIR" others_shut_out
  # A configuration the administrator put there as root (mode 0600) is handed to the service on upgrade.
  rm -f "$CONFDIR/config.json"
  (umask 077 && echo '{}' >"$CONFDIR/config.json")
  check "обновление: postinst configure 0.0.1" maint postinst configure 0.0.1
  check "обновление: один пользователь, папка и config.json его" upgrade_kept_state
  check "удаление: prerm и postrm remove, конфигурация осталась" remove_ok
  check "полное удаление: postrm purge убирает $CONFDIR" purge_ok
}

set_arch() {
  arch=$1
  case $arch in
    amd64) build=build machine="Advanced Micro Devices X86-64" run=() ;;
    armhf) build=build-armhf machine="ARM" run=(qemu-arm -L /) ;;
  esac
}

if [ "${1:-}" = "--sandbox" ]; then  # --sandbox ARCH SCRATCH TREE CONTROL
  set_arch "$2"
  tree=$4
  control=$5
  sandbox "$3"
  echo "$passed passed, $failed failed"
  exit 0
fi

# Adds the counts of a sandbox run.
run_sandbox() {
  local out line
  if ! unshare -m --propagation private true 2>/dev/null || [ ! -d /var/lib/systemd ]; then
    echo "skip $arch: установка в песочнице требует root, unshare и /var/lib/systemd"
    return
  fi
  mkdir -p "$work/sandbox-$arch"
  chmod 755 "$work"  # the service user must reach the unpacked executable
  out=$(unshare -m --propagation private bash "$self" --sandbox "$arch" "$work/sandbox-$arch" "$tree" "$control" 2>&1)
  grep -vE '^[0-9]+ passed, [0-9]+ failed$' <<<"$out" | sed "s/^\(ok  \|FAIL\) /\1 $arch: /"
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' <<<"$out" | tail -n 1)
  if [ -z "$line" ]; then
    check "$arch: песочница" false
    return
  fi
  passed=$((passed + ${line%% *}))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
}

scripts/deps.sh build test || { echo "0 passed, 1 failed"; exit 1; }
BUILD_DIR=build scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }
scripts/cross-test.sh --build-only || { echo "0 passed, 1 failed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for a in amd64 armhf; do
  set_arch $a
  echo "== $arch"
  started=$SECONDS
  (cd "$build" && cpack -G DEB -B "$work/out-$arch" >/dev/null) || echo "  cpack в $build не сработал"
  deb=$(find "$work/out-$arch" -maxdepth 1 -name "${NAME}_*_$arch.deb" 2>/dev/null | head -n 1)
  check "$arch: пакет собран" test -n "$deb"
  [ -n "$deb" ] || continue
  tree="$work/tree-$arch"
  control="$work/control-$arch"
  dpkg-deb -x "$deb" "$tree"
  dpkg-deb -e "$deb" "$control"

  check "$arch: Package, Architecture" names_ok
  check "$arch: только исполняемый файл и unit (без kavro-sim и тестов)" same_files
  check "$arch: права файлов" modes_ok
  check "$arch: исполняемый файл для $machine, без символов" elf_ok
  check "$arch: Depends покрывает все разделяемые библиотеки" depends_cover_libs
  check "$arch: Depends содержит adduser" adduser_declared
  check "$arch: postinst, prerm, postrm исполняемые, без синтаксических ошибок" scripts_ok
  check "$arch: пользователь и папка конфигурации в unit" unit_paths_ok
  check "$arch: Type, Restart, защита в unit" unit_settings_ok
  if command -v systemd-analyze >/dev/null; then
    check "$arch: systemd-analyze verify" unit_verifies
  else
    echo "skip $arch: systemd-analyze нет на этой машине"
  fi
  check "$arch: пробный прогон в пустой папке" dry_run_ok
  run_sandbox
  echo "  $arch: исполняемый файл $(stat -c %s "$tree/$BIN") байт, пакет $(stat -c %s "$deb") байт," \
    "$((SECONDS - started)) с"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
