#!/bin/sh
# private-etc.sh NAME=FILE...
# In the caller's mount namespace, lays a writable overlay over /etc and puts each FILE in it
# as /etc/NAME (passwd=..., group=...). A host that replaces its own /etc/passwd by rename
# (useradd, passwd, a package's install script) reaches none of it, where a file bind-mounted
# over /etc/passwd is dropped by the kernel in every namespace. The overlay's folder lives on
# a tmpfs of this namespace only, so it goes with the namespace and leaves nothing behind.
set -eu

[ $# -gt 0 ] || { echo "usage: private-etc.sh NAME=FILE..." >&2; exit 2; }
for pair in "$@"; do
  name=${pair%%=*}
  case "$name" in "" | */* | . | ..) echo "private-etc: not a name in /etc: $name" >&2; exit 2 ;; esac
  [ -f "${pair#*=}" ] || { echo "private-etc: no file ${pair#*=}" >&2; exit 2; }
done
# The caller's mount namespace must be one made below another: some ancestor's differs.
# Where none does, this is the namespace everyone else lives in too.
own=$(readlink /proc/self/ns/mnt)
p=$PPID
made=""
while [ -z "$made" ] && [ "$p" -ge 1 ] 2>/dev/null; do
  m=$(readlink "/proc/$p/ns/mnt" 2>/dev/null) || break
  [ "$m" = "$own" ] || made=1
  [ "$p" -eq 1 ] && break
  p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null) || break
done
if [ -z "$made" ]; then
  echo "private-etc: refused: this mount namespace is not one of the caller's own" >&2
  exit 1
fi
case "$(findmnt -no PROPAGATION --target /etc)" in
  *shared*) echo "private-etc: refused: this mount namespace passes its mounts on" >&2; exit 1 ;;
esac

top=$(mktemp -d /tmp/trelvo-etc.XXXXXX)
trap 'umount -l "$top" 2>/dev/null; rmdir "$top"' EXIT
mount -t tmpfs -o mode=0700 tmpfs "$top"
mount --make-private "$top"
mkdir "$top/upper" "$top/work" "$top/keep"
chown --reference=/etc "$top/upper"
chmod --reference=/etc "$top/upper"

# The overlay shows /etc's own files, not what is mounted under it (ip netns exec's
# resolv.conf): those move onto it, outermost first, all but the files this run replaces.
kept=""
i=0
for target in $(findmnt -rn -o TARGET | grep '^/etc/'); do
  target=$(printf '%b' "$target")
  case "$target" in /etc/passwd | /etc/group) continue ;; esac
  inside=""
  for k in $kept; do case "$target" in "${k#*=}"/*) inside=1 ;; esac; done
  [ -z "$inside" ] || continue
  if [ -d "$target" ]; then mkdir "$top/keep/$i"; else : >"$top/keep/$i"; fi
  mount --rbind "$target" "$top/keep/$i"
  kept="$kept $i=$target"
  i=$((i + 1))
done

mount -t overlay overlay -o "lowerdir=/etc,upperdir=$top/upper,workdir=$top/work" /etc
for k in $kept; do mount --move "$top/keep/${k%%=*}" "${k#*=}"; done
for pair in "$@"; do
  cat "${pair#*=}" >"/etc/${pair%%=*}"
  chmod 0644 "/etc/${pair%%=*}"
done
