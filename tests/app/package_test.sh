#!/usr/bin/env bash
# Makes the Debian package from the build's install rules into a private folder and reads it
# back: its fields, every file with its owner and mode, the installed path its polkit actions
# and menu entry name, the window's logo as the menu icon, and lintian's verdict.
set -euo pipefail
build="$1" cpack="${2:-cpack}"
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL $*"; exit 1; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
"$cpack" --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack"; }
deb="$out/trelvo_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$out"; fail "no trelvo_${version}_amd64.deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package) $(field Version) $(field Architecture)" = "trelvo $version amd64" ] || fail "control: $(field Package) $(field Version) $(field Architecture)"
depends=", $(field Depends),"
# libc6 and libsodium come from dpkg-shlibdeps reading the executable.
for dep in pkexec polkitd zenity xdg-utils traceroute libc6 libsodium23; do
  [[ "$depends" =~ ,\ *${dep}[\ ,] ]] || fail "Depends lacks $dep: $depends"
done
[[ "$(field Recommends)" == *polkit-1-auth-agent* ]] || fail "Recommends names no polkit agent: $(field Recommends)"

# Every entry, its mode and owner: nothing more, nothing setuid, nothing writable by others.
icons=""
for size in 48 64 128 256; do
  icons+="-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/trelvo.png"$'\n'
done
expected="$(sort <<EOF
-rwxr-xr-x root/root ./usr/bin/trelvo
-rw-r--r-- root/root ./usr/share/applications/trelvo.desktop
-rw-r--r-- root/root ./usr/share/doc/trelvo/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/trelvo/copyright
-rw-r--r-- root/root ./usr/share/polkit-1/actions/com.trelvohq.trelvo.policy
${icons%$'\n'}
EOF
)"
listing="$(dpkg-deb -c "$deb")"
files="$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort)"
[ "$files" = "$expected" ] || { diff <(echo "$expected") <(echo "$files") || true; fail "the package's files"; }
bad_dirs="$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")"
[ -z "$bad_dirs" ] || fail "folders with other modes: $bad_dirs"

control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $2, $6}')"
grep -qx -- "-rwxr-xr-x root/root ./postinst" <<<"$control" || fail "no executable postinst: $control"
# A postrm would leave the package listed after `apt remove`, waiting for a purge.
! grep -q "postrm" <<<"$control" || fail "the package has a postrm"

root="$out/root"
dpkg-deb -x "$deb" "$root"
python3 "$here/check_installed.py" /usr/bin/trelvo "$root/usr/share/polkit-1/actions/com.trelvohq.trelvo.policy" \
  "$root/usr/share/applications/trelvo.desktop" || fail "the installed files name another program"
desktop-file-validate "$root/usr/share/applications/trelvo.desktop" || fail "the menu entry does not validate"
! grep -l "@[A-Z_]*@" "$root/usr/share/polkit-1/actions/"* "$root/usr/share/applications/"* ||
  fail "a placeholder was left unfilled"

# The menu shows the lit logo (blue) the window uses, not the grey glyph of a connection that is off.
blue="$(convert "$root/usr/share/icons/hicolor/256x256/apps/trelvo.png" -background black -flatten \
  -format '%[fx:mean.b - mean.r]' info:)"
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0.1 else 1)" "$blue" || fail "the menu icon is not the lit logo ($blue)"

# Errors fail; warnings (no manual page, say) are shown only.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1 || {
  cat "$out/lintian.log"
  fail "lintian reports errors"
}
cat "$out/lintian.log"
echo ok
