#!/usr/bin/env bash
# bystanders.sh up PORT... | servers PORT... | relay-count PORT | pc-service PORT
# Run from CMD of with-topo.sh. "up" gives the PC of the topology the neighbours a desktop
# has: a container (namespace box, 172.17.0.2) behind a bridge with a Docker-like masquerade,
# and a LAN host (namespace lan, 192.168.77.2) behind a second link that the PC masquerades
# out of its uplink only, as a router or hotspot would, then does what "servers" does, which
# leaves the PC as it is (no rule that tracks connections). On isp, 198.51.100.0/24 joins the
# "internet" and game-flows.py serves each PORT on 203.0.113.9 and 198.51.100.9. Relay 1
# counts, per PORT, what comes out of its tunnel toward that port: "relay-count PORT" prints
# the number of packets. "pc-service PORT" serves PORT on the PC's own addresses toward the
# container and the LAN, as a resolver on the PC would. The namespaces and the servers belong
# to the topology and go with its teardown.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${TOPO_ID:?run this from with-topo.sh}"
box="trelvo-$TOPO_ID-box"
lan="trelvo-$TOPO_ID-lan"
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

up() {
  local pc=$TOPO_PC
  # Named in with-topo.sh's mount namespace: one made in ours (ip netns exec gives each
  # process a mount namespace of its own) would be invisible to the test and the teardown.
  local owner
  owner=$(cat "$TOPO_STATE_DIR/owner")
  for ns in "$box" "$lan"; do
    nsenter --mount="/proc/$owner/ns/mnt" ip netns add "$ns"
    ip -n "$ns" link set lo up
  done

  ip -n "$pc" link add docker0 type bridge
  ip -n "$pc" addr add 172.17.0.1/16 dev docker0
  ip -n "$pc" link set docker0 up
  ip -n "$pc" link add vbox type veth peer name eth0 netns "$box"
  ip -n "$pc" link set vbox master docker0 up
  ip -n "$box" addr add 172.17.0.2/16 dev eth0
  ip -n "$box" link set eth0 up
  ip -n "$box" route add default via 172.17.0.1

  ip -n "$pc" link add lan0 type veth peer name eth0 netns "$lan"
  ip -n "$pc" addr add 192.168.77.1/24 dev lan0
  ip -n "$pc" link set lan0 up
  ip -n "$lan" addr add 192.168.77.2/24 dev eth0
  ip -n "$lan" link set eth0 up
  ip -n "$lan" route add default via 192.168.77.1

  ip netns exec "$pc" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$pc" nft -f - <<'NFT'
table ip dockerlike {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr 172.17.0.0/16 oifname != "docker0" masquerade
  }
}
table ip hotspot {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr 192.168.77.0/24 oifname "isp0" masquerade
  }
}
NFT
  servers "$@"
}

servers() {
  local isp=$TOPO_ISP ports
  # A second test in the same topology finds them serving already.
  grep -qs serving "$TOPO_STATE_DIR/game-flows.log" && return
  ports=$(IFS=,; echo "$*")
  ip -n "$isp" route add local 198.51.100.0/24 dev lo table local
  serve "$isp" 203.0.113.9,198.51.100.9 "$ports" game-flows

  local rules="" port
  for port in "$@"; do
    rules+="counter p$port {}"$'\n'
  done
  rules+="chain seen { type filter hook prerouting priority raw; policy accept;"$'\n'
  for port in "$@"; do
    rules+="iifname \"$TOPO_RELAY1_WG\" meta l4proto { tcp, udp } th dport $port counter name \"p$port\""$'\n'
  done
  ip netns exec "$TOPO_RELAY1" nft -f - <<<"table inet bystanders {"$'\n'"$rules}"$'\n'"}"
}

serve() { # NS ADDRESSES PORTS LOG: game-flows.py's server, once it serves
  local log="$TOPO_STATE_DIR/$4.log"
  ip netns exec "$1" "$python" -u "$here/game-flows.py" serve "$2" "$3" >"$log" 2>&1 </dev/null &
  local server=$! end=$((SECONDS + 60))
  until grep -qs serving "$log"; do
    kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
    [ "$SECONDS" -lt "$end" ] || { echo "bystanders: the server did not come up" >&2; exit 1; }
    sleep 0.1
  done
}

relay_count() {
  ip netns exec "$TOPO_RELAY1" nft list counter inet bystanders "p$1" | awk '$1 == "packets" { print $2 }'
}

case "${1:-}" in
  up) shift; up "$@" ;;
  servers) shift; servers "$@" ;;
  relay-count) relay_count "$2" ;;
  pc-service) serve "$TOPO_PC" 172.17.0.1,192.168.77.1 "$2" pc-service ;;
  *) echo "usage: bystanders.sh up PORT... | servers PORT... | relay-count PORT | pc-service PORT" >&2; exit 2 ;;
esac
