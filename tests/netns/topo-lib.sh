# Shared by with-topo.sh and the helper scripts: names and teardown of one topology.
# A topology's state lives in $TOPO_STATE_ROOT/<id>/ (owner pid and its process namespace, logs, keys).

TOPO_STATE_ROOT=/run/trelvo-topo

topo_namespaces() { # ID -> the namespaces of that topology, one a line
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^trelvo-$1-" || true
}

topo_kill_all() { # NS... : end every process left in the namespaces and wait until they are gone
  # TERM, again every second for what starts meanwhile; KILL after 5 s; a minute at most.
  local ns pids tick
  for ((tick = 0; ; tick++)); do
    pids=""
    for ns in "$@"; do pids+=" $(ip netns pids "$ns" 2>/dev/null)"; done
    pids=$(echo $pids)
    [ -z "$pids" ] && return 0
    if ((tick >= 600)); then
      echo "with-topo: still running after KILL: $pids" >&2
      return 1
    elif ((tick >= 50)); then
      kill -s KILL $pids 2>/dev/null
    elif ((tick % 10 == 0)); then
      kill -s TERM $pids 2>/dev/null
    fi
    sleep 0.1
  done
}

topo_teardown() { # ID
  local id=$1 ns
  local all
  all=$(topo_namespaces "$id")
  # shellcheck disable=SC2086
  [ -n "$all" ] && topo_kill_all $all
  for ns in $all; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  rm -f /var/run/wireguard/tw"$id"*.sock
  rm -rf "${TOPO_STATE_ROOT:?}/$id"
}

topo_sweep_stale() { # tear down topologies whose with-topo.sh died without cleaning up (SIGKILL)
  local dir id owner
  for dir in "$TOPO_STATE_ROOT"/*/; do
    [ -d "$dir" ] || continue
    id=$(basename "$dir")
    owner=$(cat "$dir/owner" 2>/dev/null) || continue
    # An owner in another process namespace has a pid that means nothing in this one.
    owner_ns=$(cat "$dir/owner-pidns" 2>/dev/null)
    [ -z "$owner_ns" ] || [ "$owner_ns" = "$(readlink /proc/self/ns/pid)" ] || continue
    if [ -n "$owner" ] && ! grep -qs with-topo "/proc/$owner/cmdline"; then
      topo_teardown "$id"
    fi
  done
}

topo_resolve_ns() { # pc|isp|relayK or a namespace name -> namespace name
  case "$1" in
    pc) echo "${TOPO_PC:?no topology}" ;;
    isp) echo "${TOPO_ISP:?no topology}" ;;
    relay[0-9]) local v="TOPO_RELAY${1#relay}"; echo "${!v:?no such relay}" ;;
    *) echo "$1" ;;
  esac
}
