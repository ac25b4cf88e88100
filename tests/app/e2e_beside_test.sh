#!/usr/bin/env bash
# `scripts/run --e2e` twice at the same time, while another copy of Trelvo holds the traffic
# trace's lock in /run/trelvo: each self-test has its own network, /run/trelvo and instance
# lock, so both pass. The whole test runs in a mount namespace of its own, so the lock it
# holds is never the host's.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for network and mount namespaces"
  exit 77
fi
# The finished build runs as it is: a build through scripts/run while the suite runs would
# reconfigure and relink the program under every other test (where `build` is a link, the
# path it names differs from the build's own).
checkout=$1 build=$2
if [ "${E2E_BESIDE_INNER:-}" != 1 ]; then
  mkdir -p /run/trelvo
  exec env E2E_BESIDE_INNER=1 unshare --mount --propagation private "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /run/trelvo

work=$(mktemp -d /tmp/trelvo-e2e-beside.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Held by this script until it ends, as another copy's traffic trace would hold it. The
# self-tests do not inherit the descriptor.
exec 9>/run/trelvo/TrelvoDiscovery.lock
flock -n 9

run_one() {  # $1: name
  mkdir -m 0700 "$work/$1"
  TRELVOHQ_HOME="$work/$1" TRELVO_PREBUILT="$build" "$checkout/scripts/run" --e2e --quiet >"$work/$1.out" 2>&1 9>&-
}
run_one first &
first=$!
# The second starts once the first is under way, so the two run side by side.
for _ in $(seq 600); do [ -s "$work/first/trelvo.log" ] && break; sleep 0.5; done
run_one second &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1

for name in first second; do
  if ! grep -q "RESULT: ALL PASSED" "$work/$name/e2e-result.txt" 2>/dev/null; then
    echo "FAIL: the $name self-test did not pass"
    cat "$work/$name.out" "$work/$name/e2e-result.txt" 2>/dev/null || true
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "both self-tests passed side by side"
exit "$status"
