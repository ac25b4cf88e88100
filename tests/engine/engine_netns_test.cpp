// The engine against two wireguard-go relays with the multipath forwarder, inside a
// throwaway topology: connect, game traffic only, route test, failure reasons, failover.
#include <gtest/gtest.h>

#include <iostream>

#include "engine/netns_support.h"
#include "platform/tun.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

using namespace testing;

// Quotes one value for the command strings below, so that the shell passes it on as a single word.
std::string shell(const std::string& s) { return topo_detail::shell_quote(s); }

// Counts datagrams that leave relay K's WireGuard interface toward dst:7.
class RelayCounter {
 public:
  // Adding a table or chain that already exists is no error for nft, so several counters can share
  // one chain on the same relay. Each adds its own rule, and the rule's comment holds the
  // destination so that the other methods can find it again. Priority -200 runs ahead of
  // destination NAT at -100, so the rule still sees the address the PC sent to.
  RelayCounter(const Topo& topo, std::size_t k, const std::string& dst) : topo_(topo), k_(k), dst_(dst) {
    const auto& r = topo.relays[k];
    ns_run(r.ns, "nft add table inet trelvo_seen && nft add chain inet trelvo_seen pre "
                 "'{ type filter hook prerouting priority -200; policy accept; }' && "
                 "nft add rule inet trelvo_seen pre iifname " + shell(r.wg) + " ip daddr " + dst +
                 " udp dport 7 counter comment " + shell(dst));
  }
  // Takes out this counter's rule and leaves the table and chain, which another counter may still
  // use. nft deletes a rule by its handle, so the listing is asked for handles with -a, and sed
  // keeps what follows "handle ". The quotes in the grep pattern make the destination match as a
  // whole, not as the start of a longer address.
  ~RelayCounter() {
    std::string handle;
    ns_run(topo_.relays[k_].ns,
           "nft -a list chain inet trelvo_seen pre | grep -F 'comment \"" + dst_ + "\"' | sed 's/.*handle //'",
           &handle);
    // With no handle found there is nothing to delete, and the command would lack its argument.
    if (!handle.empty())
      ns_run(topo_.relays[k_].ns, "nft delete rule inet trelvo_seen pre handle " + handle);
  }
  // The matching line holds text such as "counter packets 3 bytes 276 comment ...". Skipping the 8
  // characters of "packets " leaves "3 bytes ...", and stoi stops at the space, giving 3. A result
  // of -1 means the rule was not found, which differs from a rule that counted 0.
  int packets() const {
    std::string out;
    ns_run(topo_.relays[k_].ns, "nft list chain inet trelvo_seen pre | grep -F 'comment \"" + dst_ + "\"'", &out);
    const auto at = out.find("packets ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 8));
  }

 private:
  // Held by reference and read again in the destructor, so the topology must outlive the counter.
  const Topo& topo_;
  std::size_t k_;
  std::string dst_;
};

class EngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home();
    // expect_nothing_left checks that the journal file is absent, so one from an earlier run must
    // be gone before the test starts.
    remove_route_journal();
  }
  // Looks for three traces of a session: the adapter, an IPv4 route in the main table that does
  // not name the PC's own interface, and the route journal on disk.
  void expect_nothing_left(const Topo& topo) {
    EXPECT_FALSE(find_interface("TrelvoHQ"));
    EXPECT_EQ(count_lines(topo, "ip -4 route show | grep -v " + topo.pc_if), 0);
    EXPECT_FALSE(std::filesystem::exists(route_journal_path()));
  }
};

TEST_F(EngineNetns, ConnectCarriesOnlyGameTrafficThenDisconnects) {
  TRELVO_NEED_TOPO(topo);
  ASSERT_EQ(topo.relays.size(), 2u);
  // Both counters sit on relay 1: one for an address inside the routed game network, one for an
  // address outside it as the control.
  RelayCounter game(topo, 0, "203.0.113.9"), other(topo, 0, "9.9.9.9");
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", true), topo_profile(topo, 1, "R2", false)}));
  // The wait ends on off as well as on active, so a refused connect reaches the assertion with its
  // message instead of using up the 30 s.
  auto s = wait_state(h, [](const EngineState& s) { return is_active(s) || is_off_after(s, 0); }, 30s);
  ASSERT_EQ(s.status, EngineStatus::active()) << s.message;
  EXPECT_EQ(s.relay_label, "R1");
  EXPECT_EQ(s.relay_endpoint, topo.relays[0].endpoint);
  EXPECT_EQ(s.copies, 3u);
  EXPECT_EQ(s.mtu, 1400u);
  EXPECT_EQ(s.backups, std::vector<std::string>{"R2"});
  EXPECT_TRUE(find_interface("TrelvoHQ"));
  auto journal = load_route_journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->routes, std::vector<std::string>{"203.0.113.0/24"});
  EXPECT_EQ(journal->adapter_luid, *find_interface("TrelvoHQ"));

  EXPECT_TRUE(udp_echo("203.0.113.9", 2s));
  // The state reports 3 copies, yet the relay's WireGuard interface shows the game datagram once.
  EXPECT_EQ(game.packets(), 1);
  EXPECT_TRUE(udp_echo("9.9.9.9", 2s));
  EXPECT_EQ(other.packets(), 0);

  s = wait_state(h, [](const EngineState& s) { return s.history.size() >= 2; }, 10s);
  EXPECT_GE(s.live.received, 1u);
  EXPECT_GE(s.game_tx_total, 1u);
  EXPECT_GE(s.game_rx_total, 1u);

  // The event count is taken before the command goes out, so the wait below can tell the
  // disconnect's events from those of the connect.
  const auto events = s.events.size();
  h.cmd_tx.send(Cmd::Disconnect{});
  s = wait_state(h, [&](const EngineState& s) { return is_off_after(s, events); }, 10s);
  EXPECT_EQ(s.message, "Trelvo OFF: all routes removed, normal connection.");
  expect_nothing_left(topo);
  EXPECT_TRUE(udp_echo("203.0.113.9", 2s));  // the normal connection again
  // Still 1 after the second game echo, so that echo did not pass through the relay.
  EXPECT_EQ(game.packets(), 1);
  quit_engine(h);
}

// Relay-to-PC loss as the user sees it: nftables drops every 4th datagram the relay sends
// to the tunnel's socket while a burst of game datagrams is echoed back.
TEST_F(EngineNetns, DownLossShowsRealDrops) {
  TRELVO_NEED_TOPO(topo);
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false)}));
  auto s = wait_state(h, [](const EngineState& s) { return is_active(s) || is_off_after(s, 0); }, 30s);
  ASSERT_EQ(s.status, EngineStatus::active()) << s.message;
  std::string port;
  ns_run(topo.pc, "ss -Hun dst " + topo.relays[0].endpoint + " | awk '{print $(NF-1)}' | sed 's/.*://' | head -1", &port);
  while (!port.empty() && port.back() == '\n') port.pop_back();
  ASSERT_FALSE(port.empty());
  // The port is the tunnel's local one, so the drop hits what comes from the relay, not what the
  // PC sends.
  ASSERT_EQ(ns_run(topo.pc, topo.netns_dir + "/drop-udp.sh " + topo.pc + " " + port + " 4"), 0);

  auto sock = UdpSocket::open();
  ASSERT_TRUE(sock);
  const std::vector<std::uint8_t> datagram(64, 0x42);
  // Losing every 4th of 200 echoes makes about 50 losses, comfortably above the 30 that the wait
  // below asks for.
  for (int i = 0; i < 200; ++i) {
    (void)sock->send_to(datagram, SocketAddress::from_v4(Ipv4::of(203, 0, 113, 9), 7));
    std::this_thread::sleep_for(1ms);
  }
  s = wait_state(h, [](const EngineState& s) { return s.down_packets_30s >= 150 && s.down_lost_total >= 30; }, 20s);
  // The drop is lifted before the assertions, since a failing ASSERT leaves the test at once.
  ns_run(topo.pc, topo.netns_dir + "/undrop-udp.sh " + topo.pc + " " + port);
  ASSERT_TRUE(s.down_loss_pct) << s.down_packets_30s;
  // The drop rate is 25 %, but packets that arrived before it began count as received and pull the
  // figure down, hence the wider margin below than above.
  EXPECT_GT(*s.down_loss_pct, 15.0) << "port " << port << ", " << s.down_packets_30s << " packets, " << s.down_lost_total << " lost; " << "a quarter of what came after the drop began";
  EXPECT_LT(*s.down_loss_pct, 30.0);
  quit_engine(h);
}

TEST_F(EngineNetns, RouteTestPicksTheBestScoreAndConnectFollowsIt) {
  TRELVO_NEED_TOPO(topo);
  // Relay 1 loses every second echo: a loss above 5 % leaves it without a score.
  const std::string ns1 = topo.relays[0].ns;
  // "numgen inc mod 2" yields 0, 1, 0, 1 and the rule drops on 0. Of 12 echo requests 6 are lost,
  // which gives the 6 received that are checked below and a loss of 50 %.
  ASSERT_EQ(ns_run(ns1, "nft add table inet trelvo_icmp && nft add chain inet trelvo_icmp pre "
                        "'{ type filter hook prerouting priority -200; policy accept; }' && "
                        "nft add rule inet trelvo_icmp pre icmp type echo-request numgen inc mod 2 0 drop"),
            0);
  auto h = start_engine();
  h.cmd_tx.send(Cmd::TestRoutes{{topo_profile(topo, 0, "R1", false), topo_profile(topo, 1, "R2", false)}});
  // The testing flag is also false before the engine has read the command, so the wait asks for
  // the start and result events too.
  auto s = wait_state(h, [](const EngineState& s) { return s.events.size() >= 2 && !s.testing; }, 30s);
  // Removed before the assertions, and before the connect below needs relay 1 in working order.
  ns_run(ns1, "nft delete table inet trelvo_icmp");
  ASSERT_EQ(s.tests.size(), 2u);
  for (const auto& t : s.tests) {
    EXPECT_TRUE(t.handshake_ms) << t.label << ": " << t.error.value_or("");
    ASSERT_TRUE(t.stats) << t.label;
    EXPECT_EQ(t.stats->sent, 12u);
  }
  EXPECT_EQ(s.tests[0].endpoint, topo.relays[0].endpoint);
  EXPECT_EQ(s.tests[0].stats->received, 6u);
  EXPECT_FALSE(relay_test_score(s.tests[0]));
  EXPECT_EQ(s.tests[1].stats->received, 12u);
  EXPECT_EQ(s.message, "Route test done. Best relay: R2 (" + format_relay_test_line(s.tests[1]) + ")");

  // Relay 1 answers all echoes again and stands first in the list, so picking R2 has to come from
  // the stored test results, where R1 has no score.
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", false), topo_profile(topo, 1, "R2", false)}));
  // The route test left two events, so an off state counts only with events after those.
  s = wait_state(h, [](const EngineState& s) { return is_active(s) || is_off_after(s, 2); }, 30s);
  EXPECT_EQ(s.relay_label, "R2") << s.message;
  EXPECT_EQ(s.backups, std::vector<std::string>{"R1"});
  // Quits while connected, without a Disconnect, so the check that follows covers the cleanup done
  // on quit.
  quit_engine(h);
  expect_nothing_left(topo);
}

TEST_F(EngineNetns, EachFailureGivesItsReasonAndLeavesNothing) {
  TRELVO_NEED_TOPO(topo);
  // Each broken profile is a working one taken apart into fields, changed in one field and written
  // back, so that a single cause explains its failure. Here the peer key belongs to nobody, so the
  // relay cannot complete the handshake.
  auto wrong_key = topo_profile(topo, 0, "WrongKey", false);
  WgConfText t = wg_conf_text_of(*parse_wg_conf(wrong_key.conf));
  t.public_key = generate_wg_keypair().second;
  wrong_key.conf = wg_conf_text(t);
  auto nowhere = topo_profile(topo, 0, "Nowhere", false);
  t = wg_conf_text_of(*parse_wg_conf(nowhere.conf));
  // The .test domain is reserved and not in public DNS, so the name cannot resolve.
  t.endpoint = "nowhere.test:51820";
  nowhere.conf = wg_conf_text(t);
  const std::string ns2 = topo.relays[1].ns;
  // Relay 2 still completes the handshake, but its kernel passes no packets on.
  ASSERT_EQ(ns_run(ns2, "sysctl -qw net.ipv4.ip_forward=0"), 0);

  auto h = start_engine();
  h.cmd_tx.send(topo_connect({wrong_key, nowhere, topo_profile(topo, 1, "NoForward", false)}));
  auto s = wait_state(h, [](const EngineState& s) { return is_off_after(s, 0); }, 60s);
  // Turned back on before the first assertion that could end the test early.
  ns_run(ns2, "sysctl -qw net.ipv4.ip_forward=1");
  ASSERT_EQ(s.status, EngineStatus::off());
  const std::string head = "Stayed on your normal connection, so gameplay is not disrupted.\n";
  ASSERT_TRUE(s.message.starts_with(head)) << s.message;
  std::vector<std::string> lines;
  // After the fixed opening line the message has one line per relay, in the order of the connect
  // list, since no route test has ranked them.
  std::stringstream rest(s.message.substr(head.size()));
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << s.message;
  EXPECT_EQ(lines[0], "WrongKey: no WireGuard handshake from " + topo.relays[0].endpoint +
                          " (check keys, port and firewall)");
  // Only the start is compared, because the resolver's own error text follows it.
  EXPECT_TRUE(lines[1].starts_with("Nowhere: cannot resolve nowhere.test:51820: ")) << lines[1];
  EXPECT_EQ(lines[2],
            "NoForward: the relay answers but does not forward traffic to the internet (IP forwarding or NAT is off "
            "on the server), so the game would freeze");
  // "table all" reaches every routing table, while expect_nothing_left reads only the main one.
  EXPECT_EQ(count_lines(topo, "ip -4 route show table all | grep -E '1\\.1\\.1\\.1|8\\.8\\.8\\.8|9\\.9\\.9\\.9'"), 0);
  expect_nothing_left(topo);
  quit_engine(h);
}

TEST_F(EngineNetns, FailoverWhenTheFirstRelayStopsAnswering) {
  TRELVO_NEED_TOPO(topo);
  auto h = start_engine();
  h.cmd_tx.send(topo_connect({topo_profile(topo, 0, "R1", true), topo_profile(topo, 1, "R2", true)}));
  auto s = wait_state(h, [](const EngineState& s) { return is_active(s) || is_off_after(s, 0); }, 30s);
  ASSERT_EQ(s.relay_label, "R1") << s.message;
  ASSERT_TRUE(udp_echo("203.0.113.9", 2s));

  // Traffic flows again once a datagram comes back through relay 2: while the session
  // switches, the game's traffic takes the normal connection.
  RelayCounter second(topo, 1, "203.0.113.9");
  const std::string drop = topo.netns_dir + "/drop-udp.sh ";
  const auto dropped = std::chrono::steady_clock::now();
  // Four ports are blocked together, because a session with several paths could go on over one
  // left open.
  for (int port : {51820, 443, 4500, 51005}) ASSERT_EQ(ns_run(topo.pc, drop + "relay1 " + std::to_string(port)), 0);
  bool flowing = false;
  while (!flowing && std::chrono::steady_clock::now() - dropped < 60s) {
    // Read anew for each attempt, so an echo answered over the normal connection leaves the count
    // unchanged and the loop goes on.
    const int before = second.packets();
    flowing = udp_echo("203.0.113.9", 200ms) && second.packets() > before;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  // Unblocked before the assertion, so relay 1 is reachable again even when the failover did not
  // happen.
  for (int port : {51820, 443, 4500, 51005})
    ns_run(topo.pc, topo.netns_dir + "/undrop-udp.sh relay1 " + std::to_string(port));
  ASSERT_TRUE(flowing);
  std::cout << "failover: game traffic flowed again " << seconds << " s after relay 1 stopped answering\n";
  RecordProperty("failover_seconds", std::to_string(seconds));

  s = h.state->copy();
  EXPECT_EQ(s.relay_label, "R2");
  EXPECT_EQ(s.status, EngineStatus::active());
  EXPECT_EQ(s.failovers, 1u);
  EXPECT_EQ(s.backups, std::vector<std::string>{"R1"});
  std::vector<std::string> texts;
  // Cuts the "HH:MM:SS " prefix, 8 characters and a space, so the texts can be compared exactly.
  for (const auto& e : s.events) texts.push_back(e.substr(9));
  auto at = std::find(texts.begin(), texts.end(), "Relay R1 stopped answering; switching...");
  ASSERT_NE(at, texts.end());
  // The search starts at the "stopped answering" event, which proves the order of the two and not
  // just their presence.
  EXPECT_TRUE(std::find(at, texts.end(), "Trelvo ON: switched to R2") != texts.end());
  auto journal = load_route_journal();
  ASSERT_TRUE(journal);
  // The journal must name the adapter that exists after the switch, not the one the first relay
  // used.
  EXPECT_EQ(journal->adapter_luid, find_interface("TrelvoHQ"));
  quit_engine(h);
  expect_nothing_left(topo);
}

}  // namespace
}  // namespace trelvo
