#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, for window tests
# that sign in: the signed-in window pings the game's servers on its own, and in here those
# echoes go nowhere instead of onto the host's network.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a private network namespace"
  exit 77
fi
exec unshare --net sh -c 'ip link set lo up && exec "$@"' private-net "$@"
