// start_session against the stand-in service and wireguard-go relays in the test topology:
// relay 1 never learns this PC's key, relay 2 learns it a moment after the session starts.
#include <gtest/gtest.h>

#include "account/device.h"
#include "account/session.h"
#include "account/tunnel_session.h"
#include "netns/topo.h"
#include "support.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using testing::service;

// Both relays get the same region and an empty last field, so they differ only in label, endpoint,
// key and tunnel address.
NetRelay relay_of(const TopoRelay& r, std::string label) {
  return NetRelay{std::move(label), "eu-west", r.endpoint, r.public_key, r.tunnel_ip, {}};
}

TEST(StartSessionWithRelays, SilentFirstRelayThenTheSecondAccepts) {
  TRELVO_NEED_TOPO(topo);
  ASSERT_GE(topo.relays.size(), 2u);
  ASSERT_TRUE(service().ready());
  const std::string peer = topo.netns_dir + "/relay-peer.sh";
  // The peer command names relay "2" alone, so the first relay is never told the key. It runs with
  // a delay of 1.0, so the second relay may not know the key yet when the session reply arrives.
  service().reset(Json{{"users", Json::array({Json{{"email", "ann@example.com"}, {"password", "pw"}}})},
                       {"session", Json{{"tunnel_ip", "10.66.0.9"}, {"prefix", 24}}},
                       {"peer_cmd", Json::array({peer, "2", "add", "{key}", "{ip}/32"})},
                       {"peer_delay", 1.0}});
  service().use();
  testing::clear_home();
  auto session = sign_in_with_password("ann@example.com", "pw");
  ASSERT_TRUE(session.ok()) << session.error().message;
  Network network;
  network.relays = {relay_of(topo.relays[0], "first"), relay_of(topo.relays[1], "second")};

  const auto t0 = std::chrono::steady_clock::now();
  auto started = start_session(*session, network);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(started.ok()) << started.error().message;
  ASSERT_EQ(started->relays.size(), 2u);
  EXPECT_EQ(started->relays[0].label, "first");
  EXPECT_EQ(started->relays[1].label, "second");
  // One silent probe of 1.5 s to the first relay, then the second answers.
  EXPECT_GE(seconds, 1.4);
  EXPECT_LT(seconds, 10.0);

  // This has to be the key the session used, because both checks below search the relays' output
  // for it.
  const std::string key = load_or_create_device_key().public_key;
  std::string second, first;
  ns_run(topo.relays[1].ns, "wg show " + topo.relays[1].wg + " latest-handshakes", &second);
  ns_run(topo.relays[0].ns, "wg show " + topo.relays[0].wg + " latest-handshakes", &first);
  // wg prints each peer as key, tab, time of the last handshake, with 0 for none. With the
  // 44-character key at 0 and the newline at 55, the text checked is 55 - 0 - 44 = 11 characters:
  // the tab and ten digits. A line of only tab and 0 finds no other character and fails.
  auto pos = second.find(key);
  ASSERT_NE(pos, std::string::npos) << second;
  EXPECT_NE(second.substr(pos + key.size(), second.find('\n', pos) - pos - key.size()).find_first_not_of("\t 0"),
            std::string::npos)
      << "no handshake on the second relay: " << second;
  EXPECT_EQ(first.find(key), std::string::npos) << first;
}

}  // namespace
}  // namespace trelvo
