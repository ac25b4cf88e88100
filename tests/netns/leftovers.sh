#!/usr/bin/env bash
# leftovers.sh [--ref PID]
# Lists what runs or lives outside the host's namespaces, to check that a run of the suite
# left nothing: every process whose network, mount or process namespace is not the host's,
# and every network namespace there is, whoever holds it (a name under /run/netns, a process
# in it, an open descriptor of it, or a bind mount of it in any mount namespace). The host's
# namespaces are those of PID 1, or of --ref PID (this shell's when PID 1's cannot be read).
# Exit status 1 when something is listed. Needs root to see every process.
set -uo pipefail

ref=1
if [ "${1:-}" = --ref ]; then ref=${2:?usage: leftovers.sh [--ref PID]}; fi
ns_of() { readlink "/proc/$1/ns/$2" 2>/dev/null; }
if [ -z "$(ns_of "$ref" net)" ]; then
  echo "leftovers: the namespaces of process $ref cannot be read; those of this shell are the host's"
  ref=$$
fi
host_net=$(ns_of "$ref" net) host_mnt=$(ns_of "$ref" mnt) host_pid=$(ns_of "$ref" pid)
echo "host: $host_net $host_mnt $host_pid (process $ref)"
found=0

# Processes outside the host's namespaces (with the pid they have inside their own).
procs=$(
  for dir in /proc/[0-9]*; do
    p=${dir#/proc/}
    [ "$p" = $$ ] || [ "$p" = "$BASHPID" ] && continue
    # The kernel's own threads (kdevtmpfs has a mount namespace of its own) are none of ours.
    [ "$(awk '{print $4}' "$dir/stat" 2>/dev/null)" = 2 ] && continue
    net=$(ns_of "$p" net) || continue
    mnt=$(ns_of "$p" mnt) pid=$(ns_of "$p" pid)
    [ "$net" = "$host_net" ] && [ "$mnt" = "$host_mnt" ] && [ "$pid" = "$host_pid" ] && continue
    inner=$(awk '/^NSpid:/ {print $NF}' "$dir/status" 2>/dev/null)
    user=$(stat -c %U "$dir" 2>/dev/null)
    cmd=$(tr '\0\n\t' '   ' <"$dir/cmdline" 2>/dev/null | cut -c1-120)
    cwd=$(readlink "$dir/cwd" 2>/dev/null)  # whose run it is: a build folder's test directory
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$p" "${inner:-?}" "$user" \
      "$([ "$net" = "$host_net" ] && echo - || echo "$net")" \
      "$([ "$mnt" = "$host_mnt" ] && echo - || echo "$mnt")" \
      "$([ "$pid" = "$host_pid" ] && echo - || echo "$pid")" "${cwd:--}" "$cmd"
  done
)
if [ -n "$procs" ]; then
  found=1
  echo
  echo "processes outside the host's namespaces (- : the host's):"
  { printf 'PID\tINNER\tUSER\tNET\tMNT\tPIDNS\tCWD\tCOMMAND\n'; echo "$procs"; } | column -t -s $'\t'
fi

# Every network namespace but the host's, with what holds it.
holders=$(
  for dir in /proc/[0-9]*; do
    p=${dir#/proc/}
    net=$(ns_of "$p" net) && [ "$net" != "$host_net" ] && echo "$net process $p"
    for fd in "$dir"/fd/*; do
      l=$(readlink "$fd" 2>/dev/null) && [[ "$l" == net:* ]] && [ "$l" != "$host_net" ] && echo "$l descriptor $p:${fd##*/}"
    done
  done
  # Bind mounts of a namespace, in each mount namespace seen once.
  declare -A seen
  for dir in /proc/[0-9]*; do
    m=$(ns_of "${dir#/proc/}" mnt) || continue
    [ -n "${seen[$m]:-}" ] && continue
    seen[$m]=1
    awk -v m="$m" '{ for (i = 7; $i != "-"; i++); if ($(i+1) == "nsfs" && $4 ~ /^net:/) print $4, "mount", $5, "in", m }' \
      "$dir/mountinfo" 2>/dev/null
  done | sort -u
)
names=$(ip netns list 2>/dev/null | awk '{print $1}')
if [ -n "$names" ]; then
  found=1
  echo
  echo "named network namespaces (ip netns list):"
  for n in $names; do
    if [ "$(stat -f -c %T "/run/netns/$n" 2>/dev/null)" = nsfs ]; then
      echo "  $n: net:[$(stat -L -c %i "/run/netns/$n")]"
    else
      echo "  $n: only a name here (its mount is in another mount namespace, or gone)"
    fi
  done
fi
others=$(echo "$holders" | awk -v h="$host_net" 'NF && $1 != h {print $1}' | sort -u)
if [ -n "$others" ]; then
  found=1
  echo
  echo "network namespaces other than the host's, and what holds each:"
  echo "$holders" | awk -v h="$host_net" '
    NF && $1 != h {
      if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
      if ($2 == "process") procs[$1] = procs[$1] " " $3
      else if ($2 == "descriptor") fds[$1] = fds[$1] " " $3
      else if ($2 == "mount") { key = $1 SUBSEP $3; if (!(key in at)) paths[$1] = paths[$1] " " $3; at[key]++ }
    }
    END {
      for (i = 1; i <= n; i++) {
        ns = order[i]
        print "  " ns
        if (procs[ns] != "") print "    processes:" procs[ns]
        if (fds[ns] != "") print "    open descriptors (pid:fd):" fds[ns]
        split(substr(paths[ns], 2), list, " ")
        for (j in list) print "    bind-mounted at " list[j] " in " at[ns SUBSEP list[j]] " mount namespace(s)"
      }
    }'
fi
[ "$found" -eq 0 ] && echo "nothing left"
exit "$found"
