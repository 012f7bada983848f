#!/usr/bin/env bash
# The Debian packages for amd64 and armhf, made with cpack's presets: each gets the static checks
# (scripts/package/check.sh) and, where this machine allows it, the install test of its maintainer scripts
# in a private mount namespace (scripts/package/install-test.sh).
# The amd64 package comes from the test build: its service is the same Release executable the release
# preset would build again.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source scripts/steps/lib.sh
reports_begin 70-package

scripts/deps.sh build test || cannot_run "не удалось установить пакеты"
scripts/build.sh test || cannot_run "сборка не удалась"
scripts/cross-test.sh --build-only || cannot_run "сборка armhf не удалась"

# The install test mounts over /etc and the unit folder, which only root in a namespace of its own can do.
sandbox_possible() { unshare -m --propagation private true 2>/dev/null && [ -d /var/lib/systemd ]; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for arch in amd64 armhf; do
  echo "== $arch"
  started=$SECONDS
  cpack --preset "$arch" -B "$work/$arch" >/dev/null || echo "  cpack --preset $arch не сработал"
  deb=$(find "$work/$arch" -maxdepth 1 -name "ruvo-kavrocommands_*_$arch.deb" 2>/dev/null | head -n 1)
  check package "$arch: пакет собран" test -n "$deb"
  [ -n "$deb" ] || continue
  scripts/package/check.sh "$deb" || status=1
  if sandbox_possible; then
    unshare -m --propagation private scripts/package/install-test.sh "$deb" || status=1
    [ -f "$RK_REPORT_DIR/package-install-$arch.xml" ] || check package "$arch: песочница" false
  else
    echo "skip $arch: установка в песочнице требует root, unshare и /var/lib/systemd"
  fi
  echo "  $arch: $((SECONDS - started)) с"
done
report_line "$RK_REPORT_DIR" "$status"
