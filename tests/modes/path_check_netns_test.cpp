// The path check in topology T: relay 1 (wireguard-go, forwarding and masquerading) with
// the isp's DNS stub on 1.1.1.1:53; then the same relay with forwarding turned off.
#include <gtest/gtest.h>

#include <iostream>

#include "access/test_env.h"
#include "core/json.h"
#include "modes/modes.h"
#include "netns/topo.h"

namespace trelvo {
namespace {

using testing::write_text;

// Registered while statics are initialised, before any test runs. gtest owns the environment and
// deletes it, so this pointer must not be deleted here.
testing::TempHome* g_home = static_cast<testing::TempHome*>(
    ::testing::AddGlobalTestEnvironment(new testing::TempHome));

// Each search starts where the previous match ended, so the fragments must appear in the given
// order, with any text between them. A failed ASSERT leaves just this function; the calling test
// goes on.
void expect_lines(const std::string& report, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const auto& w : wanted) {
    auto found = report.find(w, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << w << "\n--- report:\n" << report;
    at = found + w.size();
  }
}

// Two runs against one relay with a single kernel setting changed between them, so a different
// verdict can come from nothing but forwarding.
TEST(PathCheckNetns, ForwardingRelayThenOneThatDoesNotForward) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TRELVO_NEED_TOPO(topo);
  const auto data = g_home->root() / "data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string conf = "[Interface]\nPrivateKey = " + topo.client_private +
                           "\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = " + topo.relays[0].public_key +
                           "\nEndpoint = relay1.test:51820\n";
  // The dump brings its own quotes and escapes the conf's line breaks, so the value is inserted
  // without quotes around it.
  write_text(data / "TrelvoHQ" / "settings.json",
             "{\"relays\": [{\"label\": \"relay one\", \"region\": \"eu-west\", \"conf\": " + Json(conf).dump() + "}]}");

  const auto good = run_path_check();
  std::cerr << good.text << "\n";
  // The fragments stop where a measured time begins, so they match whatever the timing was.
  expect_lines(good.text, {"Trelvo path check (", "\nrelay: relay one (10.77.1.2:51820)",
                           "\nLAN address: Some(10.77.0.2)", "\nhandshake ok (rtt Some(",
                           "\naddress translation for sockets opened before the route: in place",
                           "\nping relay inside the tunnel (10.66.0.1): ", "\n\n== UDP to 1.1.1.1:53 ==\n",
                           "before route: unconnected answer in ", "| connected answer in ", "| LAN-bound answer in ",
                           "\nroute added, the system sends 1.1.1.1 via tunnel: true",
                           "after route (sockets opened BEFORE = game already in a match):\n",
                           "  unconnected (sendto)       answer in ", "  connected                  answer in ",
                           "  bound to LAN address       answer in ",
                           "after route (socket opened AFTER = game started while ON):\n",
                           "  new unconnected socket     answer in ", "\n\nping 1.1.1.1 through the relay: ",
                           "\nping 1.1.1.1 direct:            ", "\n\nRESULT: "});
  // The ordered search can't notice an extra bad line, so the failure wordings are ruled out one
  // by one.
  EXPECT_EQ(good.text.find("no replies"), std::string::npos) << good.text;
  EXPECT_EQ(good.text.find("NO ANSWER"), std::string::npos) << good.text;
  EXPECT_EQ(good.text.find("[FAIL]"), std::string::npos);
  EXPECT_EQ(good.text.find("does not forward"), std::string::npos) << "a forwarding relay is never blamed";
  // Sockets connected or bound to the LAN address before the route keep it as their
  // source; the kernel translates it, so against a forwarding relay every socket answers.
  EXPECT_TRUE(good.ok);
  EXPECT_TRUE(good.text.ends_with("\nRESULT: the relay forwards traffic; sockets move into the tunnel and keep working"))
      << good.text;
  // These look at the system itself instead of the report: the commands fail when the link or the
  // table is gone.
  EXPECT_NE(ns_run(topo.pc, "ip link show TrelvoHQ >/dev/null 2>&1"), 0) << "the tunnel is dropped";
  // The pipeline's status is grep's, where 1 means that no line matched.
  EXPECT_EQ(ns_run(topo.pc, "ip route show table all | grep -q 1.1.1.1"), 1) << "the host route is removed";
  EXPECT_NE(ns_run(topo.pc, "nft list table ip trelvo >/dev/null 2>&1"), 0) << "the translation is removed";

  // The relay still completes handshakes, but packets for other hosts no longer leave it. That is
  // why the second report has a good handshake and yet no replies from 1.1.1.1.
  ASSERT_EQ(ns_run(topo.relays[0].ns, "sysctl -qw net.ipv4.ip_forward=0"), 0);
  const auto broken = run_path_check();
  std::cerr << broken.text << "\n";
  EXPECT_FALSE(broken.ok);
  // The handshake is asked for first, which shows that the run got as far as a working tunnel
  // before blaming the relay.
  expect_lines(broken.text, {"\nhandshake ok", "\n\nping 1.1.1.1 through the relay: no replies (10 sent)",
                             "\n\nRESULT: BROKEN: the relay does not forward traffic to the internet"});
  EXPECT_TRUE(broken.text.ends_with("BROKEN: the relay does not forward traffic to the internet"));
}

}  // namespace
}  // namespace trelvo
