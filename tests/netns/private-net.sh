#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, for window tests
# that sign in: the signed-in window pings the game's servers on its own, and in here those
# echoes go nowhere instead of onto the host's network.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a private network namespace"
  exit 77
fi
# A /run/trelvo of its own too: a root window or helper in here never meets another test's
# pipes or trace lock.
mkdir -p /run/trelvo
exec unshare --net --mount --propagation private sh -c \
  'mount -t tmpfs -o mode=0755 tmpfs /run/trelvo && ip link set lo up && exec "$@"' private-net "$@"
