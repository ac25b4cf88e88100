#!/bin/sh
# own-pids.sh CMD [ARGS...]
# Runs CMD in a process namespace of its own, with a /proc of its own: a test that looks for
# a process by name (a game stand-in, cs2.exe) sees only its own, never another test's or
# the host's of the same name. What CMD leaves running in there ends with the namespace,
# and so does everything in it when this script's process is killed.
# A shell is the namespace's first process, so orphans are reaped as init would. unshare
# holds a termination sent to it: Ctrl-C reaches CMD through its process group, and
# with-topo.sh's teardown ends every process of the topology's pc namespace. It goes after
# with-topo.sh's --, so the topology itself is made in the host's namespaces.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a process namespace of its own"
  exit 77
fi
[ $# -gt 0 ] || { echo "usage: own-pids.sh CMD [ARGS...]" >&2; exit 2; }
# A /run/trelvo of its own too: the pids in its trace locks are this namespace's, which
# another namespace would take for ended processes.
mkdir -p /run/trelvo
# shellcheck disable=SC2016
exec unshare --pid --fork --kill-child --mount --propagation private --mount-proc sh -c \
  'mount -t tmpfs -o mode=0755 tmpfs /run/trelvo && "$@"; exit $?' own-pids "$@"
