// The relay set-up script, run for real as root on relay 1 of topology T: in a private
// mount namespace with tmpfs over the paths it writes, wireguard-go behind a stand-in ip,
// stand-in systemctl/journalctl, the real iptables. Then our tunnel reaches the "internet"
// through it with a pool key, plain and through the installed multipath forwarder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "access/key_pool.h"
#include "access/relay_script.h"
#include "access/test_env.h"
#include "core/wg_conf.h"
#include "netns/topo.h"
#include "platform/sys.h"
#include "probe/icmp.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_probe.h"
#include "netns/process.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::run;
using topo_detail::shell_quote;

constexpr Ipv4 kServer = Ipv4::of(203, 0, 113, 9);

// The relay's root file system as its first installation left it: its own mount namespace
// (held by a sleeping process) with tmpfs over every path the script writes, the server key
// and the unit that runs the interface script.
class Relay {
 public:
  Relay(const Topo& topo, const fs::path& work) : topo_(topo), work_(work) {}
  ~Relay() {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }

  bool start() {
    const auto ready = work_ / "ready";
    const std::string mounts =
        "for d in /etc/wireguard /usr/local/sbin /etc/systemd/system /var/log /run; do "
        "mount -t tmpfs -o mode=0755 tmpfs $d || exit 1; done; : >" + shell_quote(ready.string()) +
        "; exec sleep 600";
    holder_ = ::fork();
    if (holder_ == 0) {
      ::execlp("ip", "ip", "netns", "exec", topo_.relays[0].ns.c_str(), "unshare", "--mount", "--propagation",
               "private", "sh", "-c", mounts.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 250 && !fs::exists(ready); ++i) std::this_thread::sleep_for(20ms);
    if (!fs::exists(ready)) return false;
    // The holder is `sleep` now, exec'd in place of the shell.
    int status = -1;
    sh("wg genkey >/etc/wireguard/duskwarp.key && cat >/etc/systemd/system/duskwarp-relay.service <<'EOF'\n"
       "[Unit]\nDescription=DuskWarp relay interface\n[Service]\nType=oneshot\n"
       "ExecStart=/usr/local/sbin/duskwarp-up.sh\n[Install]\nWantedBy=multi-user.target\nEOF",
       &status);
    return status == 0;
  }

  // Runs a shell command as root on the relay, with the stand-ins first on PATH.
  std::string sh(const std::string& command, int* status = nullptr) const {
    const std::string stand_ins = std::string(TRELVO_SOURCE_DIR) + "/tests/access/relay-stand-ins";
    return run("nsenter -t " + std::to_string(holder_) + " -m -n -- env PATH=" + stand_ins +
                   ":/usr/sbin:/usr/bin:/sbin:/bin sh -c " + shell_quote(command) + " 2>&1",
               status);
  }

  std::string public_key() const { return test::lines_of(sh("wg pubkey </etc/wireguard/duskwarp.key")).at(0); }

 private:
  const Topo& topo_;
  fs::path work_;
  pid_t holder_ = -1;
};

// Every rule of the relay's iptables tables, in order.
std::string rules(const Relay& relay) {
  return relay.sh("for t in nat filter mangle; do iptables -t $t -S; done");
}

void expect_in_order(const std::string& output, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const auto& line : wanted) {
    auto found = output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n--- output:\n" << output;
    at = found + line.size();
  }
}

struct TunnelRun {
  int pings = 0;
  bool server_answered = false;
  std::vector<std::uint64_t> per_path;
};

TunnelRun tunnel_through(const Topo& topo, const std::string& relay_public, const Slot& slot,
                         std::vector<std::uint16_t> ports) {
  TunnelRun out;
  WgConf conf;
  conf.private_key = *decode_wg_key(slot.private_key, "PrivateKey");
  conf.public_key = *decode_wg_key(relay_public, "PublicKey");
  conf.address = {10, 66, 0, static_cast<std::uint8_t>(slot.index + 2)};
  auto driver = load_wintun();
  EXPECT_TRUE(driver.ok());
  if (!driver) return out;
  const GameRoute server{kServer.octets(), 32};
  auto t = start_tunnel(**driver, conf, SocketAddress::from_v4(*Ipv4::parse(topo.relays[0].ip), 51820),
                        Ipv4::of(10, 66, 0, 1), {server}, ports);
  EXPECT_TRUE(t.ok()) << t.error().message;
  if (!t) return out;
  Tunnel& tunnel = **t;
  if (!wait_handshake(tunnel, 8s)) {
    ADD_FAILURE() << "no handshake with the relay";
    return out;
  }
  for (int i = 0; i < 5; ++i) out.pings += ping_through_tunnel(tunnel, 2s).has_value();
  EXPECT_TRUE(add_route(tunnel.luid, Ipv4Net{kServer, 32}).ok());
  auto icmp = open_icmp();
  EXPECT_TRUE(icmp.ok());
  for (int i = 0; icmp && i < 3 && !out.server_answered; ++i)
    out.server_answered = icmp_echo(*icmp, kServer, 2s).has_value();
  EXPECT_GE(tunnel.counters().game_rx_packets, out.server_answered ? 1u : 0u);
  std::this_thread::sleep_for(100ms);  // later multipath copies of the last reply
  for (auto& n : tunnel.paths().path_received) out.per_path.push_back(n);
  drop_tunnel(tunnel);
  return out;
}

TEST(RelayScriptNetns, SetsUpTheRelayTwiceAlikeAndCarriesOurTunnel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  ASSERT_FALSE(topo.relays.empty());
  const auto& r1 = topo.relays[0];
  // Only the script may give the relay its WireGuard, forwarding and address translation.
  // The harness's wireguard-go is the only process on this relay (no forwarder).
  int killed = -1;
  run("kill $(ip netns pids " + shell_quote(r1.ns) + ")", &killed);
  ASSERT_EQ(killed, 0);
  ASSERT_EQ(ns_run(r1.ns, "nft delete table ip topo && sysctl -qw net.ipv4.ip_forward=0"), 0);
  for (int i = 0; i < 100 && ns_run(r1.ns, "ip link show " + r1.wg + " >/dev/null 2>&1") == 0; ++i)
    std::this_thread::sleep_for(50ms);

  char tmpl[] = "/tmp/trelvo-relay-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path work = tmpl;
  Relay relay(topo, work);
  ASSERT_TRUE(relay.start()) << "relay file system not ready";

  Pool pool = new_key_pool({});
  pool.slots[7].revoked = true;
  auto user_data = build_relay_update_script(pool);
  ASSERT_TRUE(user_data.ok()) << user_data.error().message;
  const std::string marker = "Content-Type: text/x-shellscript; charset=\"us-ascii\"\n\n";
  const auto begin = user_data->find(marker) + marker.size();
  const auto end = user_data->rfind("--//--\n");
  std::ofstream(work / "setup.sh") << user_data->substr(begin, end - begin);
  const std::string setup = "bash " + shell_quote((work / "setup.sh").string());

  int status = -1;
  const std::string first = relay.sh(setup, &status);
  ASSERT_EQ(status, 0) << first;
  expect_in_order(first, {"DUSKWARP-PEERS begin\n", "duskwarp-relay: active\n",
                          "duskwarp-up ok: 249 user(s), forwarding duskwarp -> isp0\n", "peers on the relay: 249\n",
                          "multipath forwarder: active\n", "duskwarp-mp: listening on UDP", "DUSKWARP-PEERS done\n"});
  EXPECT_EQ(first.find("FAILED"), std::string::npos) << first;
  EXPECT_NE(relay.sh("cat /var/log/duskwarp-fix.log").find("DUSKWARP-PEERS done"), std::string::npos);
  EXPECT_EQ(relay.sh("stat -c %a /usr/local/sbin/duskwarp-up.sh /usr/local/sbin/duskwarp-mp.py /etc/wireguard/duskwarp.peers"),
            "700\n755\n600\n");
  EXPECT_EQ(relay.sh("sysctl -n net.ipv4.ip_forward"), "1\n");
  EXPECT_EQ(relay.sh("stat -c %u /proc/$(cat /run/stand-in-systemd/duskwarp-mp.pid)"), "65534\n")
      << "the forwarder runs as an unprivileged user";

  const std::string peers = relay.sh("wg show duskwarp allowed-ips | sort");
  EXPECT_EQ(test::lines_of(peers).size(), 249u) << peers;
  EXPECT_NE(peers.find(pool.slots[5].public_key + "\t10.66.0.7/32"), std::string::npos);
  EXPECT_EQ(peers.find(pool.slots[7].public_key), std::string::npos) << "the revoked slot";
  EXPECT_EQ(relay.sh("wg show duskwarp listen-port"), "51820\n");

  const std::string rules_once = rules(relay);
  for (const char* rule : {"-A POSTROUTING -s 10.66.0.0/24 -o isp0 -j MASQUERADE",
                           "-A INPUT -p udp -m udp --dport 51820 -j ACCEPT", "-A INPUT -p udp -m udp --dport 443 -j ACCEPT",
                           "-A INPUT -p udp -m udp --dport 4500 -j ACCEPT", "-A INPUT -p udp -m udp --dport 51005 -j ACCEPT",
                           "-A FORWARD -i duskwarp -j ACCEPT", "-A FORWARD -o duskwarp -j ACCEPT",
                           "-A FORWARD -o duskwarp -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"})
    EXPECT_NE(rules_once.find(std::string(rule) + "\n"), std::string::npos) << rule << "\n" << rules_once;

  // At every boot the script runs again: same peers, no rule twice.
  const std::string second = relay.sh(setup, &status);
  ASSERT_EQ(status, 0) << second;
  expect_in_order(second, {"duskwarp-up ok: 249 user(s)", "peers on the relay: 249\n", "multipath forwarder: active\n",
                           "DUSKWARP-PEERS done\n"});
  EXPECT_EQ(relay.sh("wg show duskwarp allowed-ips | sort"), peers);
  EXPECT_EQ(rules(relay), rules_once);

  const std::string relay_public = relay.public_key();
  {
    SCOPED_TRACE("plain");
    auto plain = tunnel_through(topo, relay_public, pool.slots[5], {});
    EXPECT_EQ(plain.pings, 5);
    EXPECT_TRUE(plain.server_answered) << "203.0.113.9 through the relay's address translation";
  }
  {
    SCOPED_TRACE("multipath");
    auto multi = tunnel_through(topo, relay_public, pool.slots[6], {443, 4500, 51005});
    EXPECT_EQ(multi.pings, 5);
    EXPECT_TRUE(multi.server_answered);
    ASSERT_EQ(multi.per_path.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(multi.per_path[i], 5u) << "path " << i;
  }
  {
    SCOPED_TRACE("revoked slot");
    WgConf conf;
    conf.private_key = *decode_wg_key(pool.slots[7].private_key, "PrivateKey");
    conf.public_key = *decode_wg_key(relay_public, "PublicKey");
    conf.address = {10, 66, 0, 9};
    auto driver = load_wintun();
    ASSERT_TRUE(driver.ok());
    auto t = start_tunnel(**driver, conf, SocketAddress::from_v4(*Ipv4::parse(r1.ip), 51820),
                          Ipv4::of(10, 66, 0, 1), {}, {});
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(wait_handshake(**t, 3s)) << "the relay does not know a revoked key";
    drop_tunnel(**t);
  }

  // A failed interface step fails the whole set-up, so cloud-init does not count the relay as set up.
  const std::string default_route = relay.sh("ip -4 route show default");
  ASSERT_FALSE(default_route.empty());
  relay.sh("ip -4 route del default");
  const std::string no_route = relay.sh(setup, &status);
  EXPECT_NE(status, 0) << no_route;
  EXPECT_NE(no_route.find("DUSKWARP-PEERS FAILED: duskwarp-up: no default route\n"), std::string::npos) << no_route;
  EXPECT_EQ(no_route.find("DUSKWARP-PEERS done"), std::string::npos) << no_route;
  relay.sh("ip -4 route add " + default_route);

  // A machine that is not a relay: the FAILED line, exit 1, nothing changed.
  relay.sh("rm /etc/wireguard/duskwarp.key");
  const std::string refused = relay.sh(setup, &status);
  EXPECT_EQ(status, 1) << refused;
  EXPECT_NE(refused.find("DUSKWARP-PEERS FAILED: no /etc/wireguard/duskwarp.key (not a duskwarp-relay server)\n"),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("DUSKWARP-PEERS done"), std::string::npos);
  EXPECT_EQ(relay.sh("wg show duskwarp allowed-ips | sort"), peers);

  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace
}  // namespace trelvo
