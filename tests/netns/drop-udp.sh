#!/usr/bin/env bash
# drop-udp.sh NS PORT [EVERY_NTH]: drop every datagram (or every Nth) arriving from outside
# on UDP port PORT in namespace NS (a namespace name, or pc, isp, relay1, relay2).
# Replaces an earlier drop rule for the same port.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/topo-lib.sh"
[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: drop-udp.sh NS PORT [EVERY_NTH]" >&2; exit 2; }
ns=$(topo_resolve_ns "$1")
port=$2
nth=${3:-1}
[[ "$port" =~ ^[0-9]+$ && "$nth" =~ ^[1-9][0-9]*$ ]] || { echo "drop-udp: PORT and EVERY_NTH are numbers" >&2; exit 2; }
"$here/undrop-udp.sh" "$ns" "$port"
match="udp dport $port"
[ "$nth" -gt 1 ] && match+=" numgen inc mod $nth 0"
# prerouting, so datagrams forwarded through NS are caught too; loopback stays untouched
ip netns exec "$ns" nft -f - <<NFT
table inet trelvo_drop {
  chain prerouting { type filter hook prerouting priority -300; policy accept; }
}
add rule inet trelvo_drop prerouting iifname != "lo" $match drop comment "drop-udp $port"
NFT
