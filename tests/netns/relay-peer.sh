#!/usr/bin/env bash
# relay-peer.sh K add|remove PUBLICKEY [ALLOWEDIP]: add (ALLOWEDIP required, such as
# 10.66.0.9/32) or remove a client peer on relay K of the current topology.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: relay-peer.sh K add|remove PUBLICKEY [ALLOWEDIP]" >&2; exit 2; }
k=$1 action=$2 key=$3
ns_var="TOPO_RELAY$k" wg_var="TOPO_RELAY${k}_WG"
ns=${!ns_var:-} wgif=${!wg_var:-}
[ -n "$ns" ] && [ -n "$wgif" ] || { echo "relay-peer: no relay $k in this topology" >&2; exit 2; }
[[ "$key" =~ ^[A-Za-z0-9+/]{43}=$ ]] || { echo "relay-peer: not a WireGuard public key" >&2; exit 2; }
case "$action" in
  add)
    [ $# -eq 4 ] || { echo "relay-peer: add needs ALLOWEDIP" >&2; exit 2; }
    ip netns exec "$ns" wg set "$wgif" peer "$key" allowed-ips "$4" ;;
  remove) ip netns exec "$ns" wg set "$wgif" peer "$key" remove ;;
  *) echo "relay-peer: add or remove" >&2; exit 2 ;;
esac
