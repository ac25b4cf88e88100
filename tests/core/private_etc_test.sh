#!/usr/bin/env bash
# private-etc.sh: the users it lays stay while the files under them are replaced by rename,
# the mounts under /etc stay, the files below are not written, and it refuses a mount
# namespace that is not one of the caller's own. A copy of /etc in a namespace of this run
# stands for the host's, so the renames reach nothing outside.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for mount namespaces"
  exit 77
fi
[ "${1:-}" = --inside ] || exec unshare --mount --propagation private "$0" --inside

fail=0
check() { # WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

mount -t tmpfs -o mode=0755 tmpfs /mnt
cp -a /etc /mnt/etc
mount --bind /mnt/etc /etc
echo "a mount under /etc" >/mnt/marker
mount --bind /mnt/marker /etc/hostname
printf 'root:x:0:0:root:/root:/bin/sh\ntrelvotest:x:4242:4242::/home/trelvotest:/bin/sh\n' >/mnt/passwd
printf 'root:x:0:\ntrelvotest:x:4242:\n' >/mnt/group
mkfifo /mnt/up /mnt/go

unshare --mount --propagation private sh -c '
  "$1" passwd=/mnt/passwd group=/mnt/group || exit 3
  echo up >/mnt/up
  read -r _ </mnt/go
  getent passwd 4242; getent group 4242; cat /etc/hostname' sh "$here/private-etc.sh" >/mnt/out 2>&1 &
inner=$!
read -r _ </mnt/up
for f in passwd group; do cp -p "/etc/$f" "/etc/$f.t" && mv "/etc/$f.t" "/etc/$f"; done
echo go >/mnt/go
wait "$inner"
check "it laid the files" test $? -eq 0
check "the user stayed through the renames" grep -q "^trelvotest:x:4242:4242::/home/trelvotest:" /mnt/out
check "the group stayed through the renames" grep -q "^trelvotest:x:4242:" /mnt/out
check "a mount under /etc stayed" grep -q "a mount under /etc" /mnt/out
check "the files below were not written" bash -c '! grep -q trelvotest /etc/passwd /etc/group'
# The first process of a namespace calls it: no ancestor of its is in another.
refused() {
  unshare --mount --pid --fork --mount-proc sh -c '"$1" passwd=/mnt/passwd 2>/dev/null' sh "$here/private-etc.sh"
  [ $? -eq 1 ]
}
check "the namespace of everyone around it is refused" refused
[ "$fail" -eq 0 ] || cat /mnt/out
exit "$fail"
