#!/usr/bin/env bash
# `cmake --install` into a private folder: the executable, a polkit action naming it, a menu
# entry that validates and the icon, each where a desktop looks for it.
set -euo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" >/dev/null
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
fail() { echo "FAIL $*"; exit 1; }
[ -x "$dest$prefix/bin/trelvo" ] || fail "no executable in $prefix/bin"
policy="$dest/usr/share/polkit-1/actions/com.trelvohq.trelvo.policy"
[ -f "$policy" ] || fail "no polkit action in /usr/share/polkit-1/actions"
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$prefix/bin/trelvo</annotate>" "$policy" ||
  fail "the action names another program"
grep -q "<allow_active>auth_admin_keep</allow_active>" "$policy" || fail "the action does not keep the answer"
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$policy" || fail "the action is not XML"
desktop-file-validate "$dest$prefix/share/applications/trelvo.desktop" || fail "the menu entry does not validate"
grep -q "^Exec=$prefix/bin/trelvo$" "$dest$prefix/share/applications/trelvo.desktop" || fail "the entry starts another program"
[ -s "$dest$prefix/share/icons/hicolor/256x256/apps/trelvo.png" ] || fail "no icon"
echo ok
