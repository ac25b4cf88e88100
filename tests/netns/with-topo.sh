#!/usr/bin/env bash
# with-topo.sh [--relays N] [--no-forwarder] -- CMD [ARGS...]
# Builds topology T (pc - isp - relay1..N) in fresh network namespaces, runs CMD inside pc
# with the topology described in TOPO_* variables, tears everything down and returns CMD's
# exit status. See README.md beside this file.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=topo-lib.sh
. "$here/topo-lib.sh"

usage() { echo "usage: with-topo.sh [--relays N] [--no-forwarder] -- CMD [ARGS...]" >&2; exit 2; }

relays=1
forwarder=1
while [ $# -gt 0 ]; do
  case "$1" in
    --relays) [ $# -ge 2 ] || usage; relays=$2; shift 2 ;;
    --no-forwarder) forwarder=0; shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
[[ "$relays" =~ ^[0-9]$ ]] || { echo "with-topo: --relays takes 0 to 9" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root and network namespaces"
  exit 77
fi

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
needed=(ip nft "$python")
[ "$relays" -gt 0 ] && needed+=(wg wireguard-go)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "with-topo: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

mkdir -p "$TOPO_STATE_ROOT"
topo_sweep_stale

# Claim a fresh id: mkdir is atomic, so two runs never share one.
for _ in 1 2 3 4 5 6 7 8; do
  id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
  mkdir "$TOPO_STATE_ROOT/$id" 2>/dev/null && break
  id=""
done
[ -n "$id" ] || { echo "with-topo: no free topology id" >&2; exit 1; }
state="$TOPO_STATE_ROOT/$id"
chmod 700 "$state"
readlink /proc/$$/ns/pid >"$state/owner-pidns"  # before the owner: a sweep reads them in turn
echo $$ >"$state/owner"

cmd_pid=""
signalled=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$cmd_pid" ]; then
    # CMD takes down what it made itself before its namespaces go (within a minute).
    kill -TERM "$cmd_pid" 2>/dev/null
    for _ in $(seq 1 600); do kill -0 "$cmd_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # The relays' side of a failure; a run ended by Ctrl-C or a termination did not fail.
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -z "$signalled" ]; then
    for log in "$state"/wg*.log "$state"/mp*.log; do
      [ -s "$log" ] && { echo "--- with-topo: end of $(basename "$log")"; tail -n 25 "$log"; } >&2
    done
  fi
  topo_teardown "$id"
}
on_signal() { signalled=1; exit "$1"; }
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

die() {
  echo "with-topo: setup failed: $*" >&2
  [ -s "$state/setup.log" ] && tail -n 5 "$state/setup.log" >&2
  exit 1
}
run() { "$@" 2>>"$state/setup.log" || die "$*"; }
in_ns() { local ns=$1; shift; run ip netns exec "$ns" "$@"; }

wait_for() { # DESCRIPTION PID TEST-COMMAND... : until TEST-COMMAND holds while process PID (- none)
  # runs; a loaded machine may take its time, so only a minute without either gives up.
  local what=$1 pid=$2 end=$((SECONDS + 60)); shift 2
  until "$@"; do
    [ "$pid" = - ] || kill -0 "$pid" 2>/dev/null || die "$what ended before it came up"
    [ "$SECONDS" -lt "$end" ] || die "$what did not come up within a minute"
    sleep 0.1
  done
}

pc="trelvo-$id-pc"
isp="trelvo-$id-isp"

if ! ip netns add "$pc" 2>>"$state/setup.log"; then
  echo "SKIP: needs root and network namespaces ($(tail -n 1 "$state/setup.log"))"
  exit 77
fi
run ip netns add "$isp"
for ns in "$pc" "$isp"; do run ip -n "$ns" link set lo up; done

# pc <-> isp
run ip -n "$isp" link add pc0 type veth peer name isp0 netns "$pc"
run ip -n "$isp" addr add 10.77.0.1/24 dev pc0
run ip -n "$isp" link set pc0 up
run ip -n "$pc" addr add 10.77.0.2/24 dev isp0
run ip -n "$pc" link set isp0 up
run ip -n "$pc" route add default via 10.77.0.1
in_ns "$isp" sysctl -qw net.ipv4.ip_forward=1

# The "internet" lives on isp's loopback; 203.0.113.250 swallows everything sent to it.
for a in 1.1.1.1 8.8.8.8 9.9.9.9; do run ip -n "$isp" addr add "$a/32" dev lo; done
run ip -n "$isp" route add local 203.0.113.0/24 dev lo table local
in_ns "$isp" nft -f - <<'NFT'
table inet topo {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 203.0.113.250 drop
  }
}
NFT

mkdir -p "/etc/netns/$pc"
echo "nameserver 1.1.1.1" >"/etc/netns/$pc/resolv.conf"

# Keys shared by all relays: client A (no preshared key) and client B (with one).
keys="$state/keys"
mkdir -m 700 "$keys"
umask 077
if [ "$relays" -gt 0 ]; then
  wg genkey >"$keys/client.key"
  wg pubkey <"$keys/client.key" >"$keys/client.pub"
  wg genkey >"$keys/client2.key"
  wg pubkey <"$keys/client2.key" >"$keys/client2.pub"
  wg genpsk >"$keys/client2.psk"
fi

dns_names=()
for k in $(seq 1 "$relays"); do
  relay="trelvo-$id-relay$k"
  wgif="tw${id}r$k"
  run ip netns add "$relay"
  run ip -n "$relay" link set lo up
  run ip -n "$isp" link add "relay$k" type veth peer name isp0 netns "$relay"
  run ip -n "$isp" addr add "10.77.$k.1/24" dev "relay$k"
  run ip -n "$isp" link set "relay$k" up
  run ip -n "$relay" addr add "10.77.$k.2/24" dev isp0
  run ip -n "$relay" link set isp0 up
  run ip -n "$relay" route add default via "10.77.$k.1"
  in_ns "$relay" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$relay" nft -f - <<'NFT'
table ip topo {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr 10.66.0.0/24 oifname "isp0" masquerade
  }
}
NFT

  ip netns exec "$relay" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=verbose wireguard-go "$wgif" >"$state/wg$k.log" 2>&1 &
  echo $! >>"$state/pids"
  wait_for "wireguard-go on relay $k" $! test -S "/var/run/wireguard/$wgif.sock"
  wg genkey >"$keys/relay$k.key"
  wg pubkey <"$keys/relay$k.key" >"$keys/relay$k.pub"
  in_ns "$relay" wg set "$wgif" listen-port 51820 private-key "$keys/relay$k.key" \
    peer "$(cat "$keys/client.pub")" allowed-ips 10.66.0.2/32 \
    peer "$(cat "$keys/client2.pub")" preshared-key "$keys/client2.psk" allowed-ips 10.66.0.3/32
  run ip -n "$relay" addr add 10.66.0.1/24 dev "$wgif"
  run ip -n "$relay" link set "$wgif" mtu 1420 up

  if [ "$forwarder" -eq 1 ]; then
    ip netns exec "$relay" "$python" -u "$source_dir/assets/relay/multipath_forwarder.py" 443 51005 4500 \
      >"$state/mp$k.log" 2>&1 &
    echo $! >>"$state/pids"
    wait_for "the multipath forwarder on relay $k" $! grep -qs "listening on UDP" "$state/mp$k.log"
  fi

  dns_names+=("relay$k.test=10.77.$k.2")
  export "TOPO_RELAY$k=$relay" "TOPO_RELAY${k}_IP=10.77.$k.2" "TOPO_RELAY${k}_ENDPOINT=10.77.$k.2:51820"
  export "TOPO_RELAY${k}_PUBLIC=$(cat "$keys/relay$k.pub")" "TOPO_RELAY${k}_TUNNEL_IP=10.66.0.1"
  export "TOPO_RELAY${k}_WG=$wgif"
done
umask 022

ip netns exec "$isp" "$python" -u "$here/isp-services.py" "server.test=203.0.113.9" "${dns_names[@]}" \
  >"$state/isp.log" 2>&1 &
echo $! >>"$state/pids"
wait_for "the DNS stub" $! grep -qs "ready" "$state/isp.log"

export TOPO_ID="$id" TOPO_PC="$pc" TOPO_ISP="$isp" TOPO_RELAYS="$relays" TOPO_NETNS_DIR="$here"
export TOPO_FORWARDER="$forwarder"
export TOPO_PC_IF=isp0 TOPO_PC_IP=10.77.0.2 TOPO_PC_GATEWAY=10.77.0.1 TOPO_STATE_DIR="$state"
if [ "$relays" -gt 0 ]; then
  export TOPO_CLIENT_PRIVATE="$(cat "$keys/client.key")" TOPO_CLIENT_PUBLIC="$(cat "$keys/client.pub")"
  export TOPO_CLIENT_ADDRESS=10.66.0.2
  export TOPO_CLIENT2_PRIVATE="$(cat "$keys/client2.key")" TOPO_CLIENT2_PUBLIC="$(cat "$keys/client2.pub")"
  export TOPO_CLIENT2_PSK="$(cat "$keys/client2.psk")" TOPO_CLIENT2_ADDRESS=10.66.0.3
fi

# The kernel reports a veth as operationally up a moment after both ends are set up;
# tests that look at link state must not see it earlier.
link_up() { [ "$(ip netns exec "$1" cat "/sys/class/net/$2/operstate" 2>/dev/null)" = up ]; }
wait_for "pc's link" - link_up "$pc" isp0
for k in $(seq 1 "$relays"); do
  wait_for "relay $k's link" - link_up "trelvo-$id-relay$k" isp0
  wait_for "isp's link to relay $k" - link_up "$isp" "relay$k"
done
wait_for "isp's link to pc" - link_up "$isp" pc0

echo "with-topo: topology $id up (relays: $relays)" >&2
# In the background so that a signal reaches our trap at once; keep CMD's standard input.
ip netns exec "$pc" "$@" 0<&0 &
cmd_pid=$!
wait "$cmd_pid"
rc=$?
cmd_pid=""
exit "$rc"
