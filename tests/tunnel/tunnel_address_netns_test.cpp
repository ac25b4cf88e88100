// The tunnel's own address routes nothing: whatever prefix a profile carries, the kernel
// gets no route into the device from it.
#include <gtest/gtest.h>

#include "core/wg_conf.h"
#include "netns/topo.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_device.h"

namespace trelvo {
namespace {

std::string in_pc(const Topo& topo, const std::string& cmd) {
  std::string out;
  ns_run(topo.pc, cmd, &out);
  return out;
}

TEST(TunnelAddressNetns, AddressPrefixPutsNoRouteOnTheDevice) {
  TRELVO_NEED_TOPO(topo);
  auto driver = load_wintun();
  ASSERT_TRUE(driver) << driver.error().message;
  const auto& relay = topo.relays[0];
  // A LAN-sized prefix inside pc's own network, and half of the internet.
  for (const std::string address : {"10.77.0.200/24", "128.0.0.2/1"}) {
    WgConfText text;
    text.private_key = topo.client_private;
    text.address = address;
    text.public_key = relay.public_key;
    text.endpoint = relay.endpoint;
    auto conf = parse_wg_conf(wg_conf_text(text));
    ASSERT_TRUE(conf) << conf.error().message;
    auto endpoint = resolve_endpoint_v4(*conf);
    ASSERT_TRUE(endpoint);
    const auto& ip = endpoint->ip;
    auto t = start_tunnel(**driver, *conf, SocketAddress::from_v4(Ipv4::of(ip[0], ip[1], ip[2], ip[3]), endpoint->port),
                          Ipv4::of(10, 66, 0, 1), {}, {});
    ASSERT_TRUE(t) << t.error().message;
    const std::string own = address.substr(0, address.find('/'));
    const std::string routes = in_pc(topo, "ip -4 route show table all dev TrelvoHQ");
    EXPECT_EQ(routes.rfind("local " + own + " ", 0), 0u) << routes;
    EXPECT_EQ(routes.find('\n'), routes.size() - 1) << "only the address's own local entry:\n" << routes;
    for (const char* dst : {"10.77.0.1", "10.77.0.99", "128.1.2.3", "203.0.113.9"})
      EXPECT_NE(in_pc(topo, std::string("ip -4 route get ") + dst).find("dev " + topo.pc_if), std::string::npos)
          << dst << " left the LAN's path";
    drop_tunnel(**t);
  }
}

}  // namespace
}  // namespace trelvo
