#!/usr/bin/env bash
# `cmake --install` into a private folder, with the configured prefix and with another given
# at install time: the executable, polkit actions and a menu entry that name it where it was
# installed, the icon, and a loud refusal of a path the menu entry could not name.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL $*"; exit 1; }

# The one component there is, so build/install_manifest.txt stays that of a real install.
install_into() { DESTDIR="$1" cmake --install "$build" --component Unspecified "${@:2}"; }

check_prefix() {
  local prefix="$1" root="$dest/$2"
  shift 2
  install_into "$root" "$@" >/dev/null
  [ -x "$root$prefix/bin/trelvo" ] || fail "no executable in $prefix/bin"
  local policy="$root/usr/share/polkit-1/actions/com.trelvohq.trelvo.policy"
  local desktop="$root$prefix/share/applications/trelvo.desktop"
  [ -f "$policy" ] || fail "no polkit action in /usr/share/polkit-1/actions"
  python3 "$here/check_installed.py" "$prefix/bin/trelvo" "$policy" "$desktop" || fail "installed with prefix $prefix"
  grep -q "<allow_active>auth_admin_keep</allow_active>" "$policy" || fail "the action does not keep the answer"
  desktop-file-validate "$desktop" || fail "the menu entry does not validate"
  for size in 48 64 128 256; do
    [ -s "$root$prefix/share/icons/hicolor/${size}x${size}/apps/trelvo.png" ] || fail "no $size px icon"
  done
  [ -s "$root$prefix/share/doc/trelvo/copyright" ] || fail "no copyright file"
}

configured="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
check_prefix "$configured" configured
check_prefix /opt/trelvo opt --prefix /opt/trelvo

# A path the menu entry's Exec line would need quoting for is refused, not written wrong.
if install_into "$dest/spaced" --prefix "/opt/my trelvo" >"$dest/spaced.log" 2>&1; then
  fail "installed at a path holding a space"
fi
grep -q "cannot be installed at /opt/my trelvo/bin/trelvo" "$dest/spaced.log" || fail "the refusal does not say why"
[ -z "$(find "$dest/spaced" -type f 2>/dev/null)" ] || fail "a refused install left files behind"
echo ok
