#!/bin/bash
# Installs the user key pool with @COUNT@ users as the relay's WireGuard peers and keeps the server key.
exec > >(tee -a /var/log/duskwarp-fix.log) 2>&1
echo "DUSKWARP-PEERS begin"
umask 077

if [ ! -s /etc/wireguard/duskwarp.key ]; then
  echo "DUSKWARP-PEERS FAILED: no /etc/wireguard/duskwarp.key (not a duskwarp-relay server)"
  exit 1
fi

# One "public-key address/32" line per user; the quoted delimiter keeps the shell from
# expanding anything in them.
cat > /etc/wireguard/duskwarp.peers <<'DUSKWARP_PEERS_END'
@PEERS@DUSKWARP_PEERS_END

cat > /usr/local/sbin/duskwarp-up.sh <<'DUSKWARP_UP_END'
#!/bin/bash
# Brings up the WireGuard interface duskwarp with the pool's peers, forwarding and address
# translation toward the default route. Run by duskwarp-relay.service at every start.
# The reason also stays in /run for the set-up script, which must not report success after it.
fail() {
  echo "duskwarp-up FAILED: $*"
  echo "$*" >/run/duskwarp-up.failed
  exit 1
}
rm -f /run/duskwarp-up.failed

out_if=$(ip -4 route show default | awk 'NR == 1 { print $5 }')
[ -n "$out_if" ] || fail "no default route"
sysctl -qw net.ipv4.ip_forward=1 || fail "cannot turn on ip_forward"

ip link del duskwarp 2>/dev/null
ip link add duskwarp type wireguard || fail "ip link add"
wg set duskwarp listen-port 51820 private-key /etc/wireguard/duskwarp.key || fail "wg set"

peers=0
while read -r key addr _; do
  [ -n "$key" ] || continue
  wg set duskwarp peer "$key" allowed-ips "$addr" || fail "wg set peer $addr"
  peers=$((peers + 1))
done < /etc/wireguard/duskwarp.peers

ip addr add 10.66.0.1/24 dev duskwarp || fail "ip addr add"
ip link set duskwarp mtu 1420 up || fail "ip link set up"

# Inserts a rule at the head of its chain unless it is there already.
ensure() {
  local table=$1 chain=$2
  shift 2
  iptables -t "$table" -C "$chain" "$@" 2>/dev/null && return 0
  iptables -t "$table" -I "$chain" "$@" || fail "iptables -t $table -I $chain $*"
}

ensure nat POSTROUTING -s 10.66.0.0/24 -o "$out_if" -j MASQUERADE
ensure filter INPUT -p udp --dport 51820 -j ACCEPT
for port in 443 4500 51005; do
  # Older relays redirected these ports to WireGuard; the forwarder listens on them now.
  iptables -t nat -D PREROUTING -i "$out_if" -p udp --dport "$port" -j REDIRECT --to-ports 51820 2>/dev/null
  ensure filter INPUT -p udp --dport "$port" -j ACCEPT
done
ensure filter FORWARD -i duskwarp -j ACCEPT
ensure filter FORWARD -o duskwarp -j ACCEPT
ensure mangle FORWARD -o duskwarp -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu

echo "duskwarp-up ok: $peers user(s), forwarding duskwarp -> $out_if"
DUSKWARP_UP_END
chmod 700 /usr/local/sbin/duskwarp-up.sh

if ! command -v python3 >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y python3
fi

cat > /usr/local/sbin/duskwarp-mp.py <<'DUSKWARP_MP_PY_END'
@MP_PY@DUSKWARP_MP_PY_END
chmod 755 /usr/local/sbin/duskwarp-mp.py

cat > /etc/systemd/system/duskwarp-mp.service <<'DUSKWARP_UNIT_END'
[Unit]
Description=DuskWarp multipath forwarder
After=duskwarp-relay.service

[Service]
ExecStart=/usr/bin/python3 /usr/local/sbin/duskwarp-mp.py 443 51005 4500
# An unprivileged user of its own that may bind the ports below 1024 and nothing more.
DynamicUser=yes
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
NoNewPrivileges=yes
LimitNOFILE=16384
Restart=always
RestartSec=2

[Install]
WantedBy=multi-user.target
DUSKWARP_UNIT_END

rm -f /run/duskwarp-up.failed
systemctl daemon-reload
systemctl enable duskwarp-mp
relay_started=yes
systemctl restart duskwarp-relay || relay_started=no
systemctl restart duskwarp-mp
sleep 1

# cloud-init counts a relay as set up by this script's exit status.
if [ -e /run/duskwarp-up.failed ]; then
  echo "DUSKWARP-PEERS FAILED: duskwarp-up: $(cat /run/duskwarp-up.failed)"
  exit 1
fi
if [ "$relay_started" = no ]; then
  echo "DUSKWARP-PEERS FAILED: duskwarp-relay did not start"
  journalctl -u duskwarp-relay -b -n 3 --no-pager
  exit 1
fi

echo "duskwarp-relay: $(systemctl is-active duskwarp-relay)"
journalctl -u duskwarp-relay -b -n 3 --no-pager
echo "peers on the relay: $(wg show duskwarp peers 2>/dev/null | wc -l)"
echo "multipath forwarder: $(systemctl is-active duskwarp-mp)"
journalctl -u duskwarp-mp -b -n 2 --no-pager
echo "DUSKWARP-PEERS done"
