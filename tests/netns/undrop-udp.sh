#!/usr/bin/env bash
# undrop-udp.sh NS PORT: remove what drop-udp.sh NS PORT added.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/topo-lib.sh"
[ $# -eq 2 ] || { echo "usage: undrop-udp.sh NS PORT" >&2; exit 2; }
ns=$(topo_resolve_ns "$1")
port=$2
handles=$(ip netns exec "$ns" nft -a list chain inet trelvo_drop prerouting 2>/dev/null |
  grep -F "comment \"drop-udp $port\"" | sed -n 's/.*# handle \([0-9]*\)$/\1/p' || true)
for h in $handles; do
  ip netns exec "$ns" nft delete rule inet trelvo_drop prerouting handle "$h"
done
