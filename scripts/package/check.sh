#!/usr/bin/env bash
# Static checks of one Debian package of the service: names, files and modes, the executable (machine,
# stripped, every shared library covered by Depends), the maintainer scripts, the systemd unit, and the
# packaged executable started in dry-run mode in an empty folder. Each check is one case of the report
# package-check-<arch>.xml in $RK_REPORT_DIR (see scripts/steps/lib.sh).
# Usage: scripts/package/check.sh DEB
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/scripts/steps/lib.sh"
source "$root/scripts/package/common.sh"
reports_begin package-check

field() { dpkg-deb -f "$1" "$2"; }  # field DEB NAME
unit_value() { sed -n "s/^$2=//p" "$1/$UNIT" | tail -n 1; }  # unit_value TREE KEY

names_ok() {  # names_ok DEB ARCH
  [ "$(field "$1" Package)" = "$NAME" ] && [ "$(field "$1" Architecture)" = "$2" ]
}

same_files() {  # same_files DEB
  local got
  got=$(dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
  [ "$got" = "./$BIN ./$UNIT " ] || { echo "  файлы: $got"; return 1; }
}

modes_ok() {  # modes_ok DEB
  local list
  list=$(dpkg-deb -c "$1")
  grep -qE "^-rwxr-xr-x root/root .* \\./$BIN\$" <<<"$list" &&
    grep -qE "^-rw-r--r-- root/root .* \\./$UNIT\$" <<<"$list"
}

elf_ok() {  # elf_ok TREE MACHINE: right machine, stripped
  readelf -h "$1/$BIN" | grep -q "Machine: *$2" || return 1
  ! readelf -S "$1/$BIN" | grep -q '\.symtab'
}

# Every shared library the executable needs comes from a package that Depends names.
depends_cover_libs() {  # depends_cover_libs DEB TREE ARCH
  local multiarch depends so pkg ok=0
  multiarch=$(dpkg-architecture -a"$3" -qDEB_HOST_MULTIARCH 2>/dev/null)
  depends=", $(field "$1" Depends),"
  for so in $(readelf -d "$2/$BIN" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    pkg=$( (dpkg -S "/usr/lib/$multiarch/$so" || dpkg -S "/lib/$multiarch/$so") 2>/dev/null |
      head -n 1 | cut -d: -f1)
    if [ -z "$pkg" ] || [[ $depends != *", $pkg ("* && $depends != *", $pkg,"* ]]; then
      echo "  $so (${pkg:-пакет не найден}) не в Depends: $(field "$1" Depends)"
      ok=1
    fi
  done
  return $ok
}

adduser_declared() { grep -qE '(^|, )adduser( |,|$)' <<<"$(field "$1" Depends)"; }  # adduser_declared DEB

scripts_ok() {  # scripts_ok CONTROL
  local s
  for s in postinst prerm postrm; do
    if ! [ -x "$1/$s" ] || ! sh -n "$1/$s"; then
      echo "  $s"
      return 1
    fi
  done
}

# The unit runs as the package's user, in and on the configuration folder, which it leaves writable.
unit_paths_ok() {  # unit_paths_ok TREE
  [ "$(unit_value "$1" User)" = "$NAME" ] && [ "$(unit_value "$1" Group)" = "$NAME" ] &&
    [ "$(unit_value "$1" ExecStart)" = "/usr/bin/$NAME -config $CONFDIR/config.json" ] &&
    [ "$(unit_value "$1" WorkingDirectory)" = "$CONFDIR" ] &&
    [ "$(unit_value "$1" ReadWritePaths)" = "$CONFDIR" ]
}

unit_settings_ok() {  # unit_settings_ok TREE
  [ "$(unit_value "$1" Type)" = simple ] && [ "$(unit_value "$1" Restart)" = on-failure ] &&
    [ "$(unit_value "$1" ProtectSystem)" = strict ] && [ "$(unit_value "$1" NoNewPrivileges)" = yes ] &&
    [ "$(unit_value "$1" PrivateTmp)" = yes ] && [ "$(unit_value "$1" ProtectHome)" = yes ] &&
    [ "$(unit_value "$1" WantedBy)" = multi-user.target ]
}

# systemd-analyze reports most problems with exit status 0: any output is a failure. ExecStart must exist
# on this machine, so a copy of the unit points at the unpacked executable.
unit_verifies() {  # unit_verifies TREE SCRATCH
  local copy="$2/$NAME.service" out
  mkdir -p "$2"
  sed "s|/usr/bin/$NAME|$1/usr/bin/$NAME|" "$1/$UNIT" >"$copy"
  if ! out=$(systemd-analyze verify --man=no "$copy" 2>&1) || [ -n "$out" ]; then
    echo "$out"
    return 1
  fi
}

# The packaged executable in an empty folder: creates config.json (0640) and prints the summary.
dry_run_ok() {  # dry_run_ok TREE ARCH SCRATCH
  local emu out status
  read -ra emu <<<"$(emulator "$2")"
  mkdir -p "$3"
  out=$(cd "$3" && timeout 60 "${emu[@]}" "$1/$BIN" -dry-run 2>&1)
  status=$?
  if ! grep -qxF "$SUMMARY" <<<"$out" || [ $status -ne 0 ] ||
    [ "$(stat -c %a "$3/config.json" 2>/dev/null)" != 640 ]; then
    echo "  выход $status: $out"
    return 1
  fi
}

[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 DEB" >&2; exit 2; }
deb=$1
arch=$(field "$deb" Architecture)
case $arch in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  armhf) machine="ARM" ;;
  *) echo "$deb: architecture '$arch' is not checked here" >&2; exit 2 ;;
esac
suite=package-check-$arch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! unpack "$deb" "$work"; then
  report_case "$suite" "$arch: пакет распакован" "dpkg-deb -x/-e $deb"
  exit 1
fi
tree="$work/tree"
control="$work/control"

check "$suite" "$arch: Package, Architecture" names_ok "$deb" "$arch"
check "$suite" "$arch: только исполняемый файл и unit (без kavro-sim и тестов)" same_files "$deb"
check "$suite" "$arch: права файлов" modes_ok "$deb"
check "$suite" "$arch: исполняемый файл для $machine, без символов" elf_ok "$tree" "$machine"
check "$suite" "$arch: Depends покрывает все разделяемые библиотеки" depends_cover_libs "$deb" "$tree" "$arch"
check "$suite" "$arch: Depends содержит adduser" adduser_declared "$deb"
check "$suite" "$arch: postinst, prerm, postrm исполняемые, без синтаксических ошибок" scripts_ok "$control"
check "$suite" "$arch: пользователь и папка конфигурации в unit" unit_paths_ok "$tree"
check "$suite" "$arch: Type, Restart, защита в unit" unit_settings_ok "$tree"
if command -v systemd-analyze >/dev/null; then
  check "$suite" "$arch: systemd-analyze verify" unit_verifies "$tree" "$work/verify"
else
  echo "skip $arch: systemd-analyze нет на этой машине"
fi
check "$suite" "$arch: пробный прогон в пустой папке" dry_run_ok "$tree" "$arch" "$work/dry"
echo "  $arch: исполняемый файл $(stat -c %s "$tree/$BIN") байт, пакет $(stat -c %s "$deb") байт"
read -r _ failed _ <<<"$(report_counts "$RK_REPORT_DIR/$suite.xml")"
[ "$failed" -eq 0 ]
