// Runs inside a topology built by with-topo.sh: checks what the harness promises its users.
#include "netns/topo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace trelvo {
namespace {

int run_here(const std::string& command, std::string* output = nullptr) {
  return ns_run(topo_from_env()->pc, command, output);
}

TEST(Topo, InternetAnswersPingExceptTheBlackHole) {
  TRELVO_NEED_TOPO(topo);
  for (const char* address : {"1.1.1.1", "8.8.8.8", "9.9.9.9", "203.0.113.9", "203.0.113.200"}) {
    EXPECT_EQ(run_here(std::string("ping -c 1 -W 2 ") + address + " >/dev/null"), 0) << address;
  }
  EXPECT_NE(run_here("ping -c 1 -W 1 203.0.113.250 >/dev/null"), 0);
}

TEST(Topo, UdpEchoAnswersFromTheAddressAsked) {
  TRELVO_NEED_TOPO(topo);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  ::inet_pton(AF_INET, "203.0.113.77", &to.sin_addr);
  ASSERT_EQ(::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char reply[16];
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  ::close(fd);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(reply, 4), "ping");
  EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
}

TEST(Topo, DnsStubKnowsTheRelaysOnly) {
  TRELVO_NEED_TOPO(topo);
  for (size_t k = 0; k < topo.relays.size(); ++k) {
    std::string out;
    EXPECT_EQ(run_here("getent ahostsv4 relay" + std::to_string(k + 1) + ".test", &out), 0);
    EXPECT_EQ(out.substr(0, out.find(' ')), topo.relays[k].ip);
  }
  EXPECT_NE(run_here("getent ahostsv4 nowhere.test"), 0);
}

TEST(Topo, RelaysServeWireGuardAndTheForwarder) {
  TRELVO_NEED_TOPO(topo);
  ASSERT_EQ(topo.relays.size(), static_cast<size_t>(std::atoi(std::getenv("TOPO_RELAYS"))));
  bool forwarder = std::string(std::getenv("TOPO_FORWARDER")) == "1";
  for (const TopoRelay& relay : topo.relays) {
    std::string wg;
    ASSERT_EQ(ns_run(relay.ns, "wg show " + relay.wg, &wg), 0) << relay.ns;
    EXPECT_NE(wg.find("listening port: 51820"), std::string::npos) << wg;
    EXPECT_NE(wg.find(topo.client_public), std::string::npos) << wg;
    EXPECT_NE(wg.find(topo.client2_public), std::string::npos) << wg;
    EXPECT_NE(wg.find(relay.public_key), std::string::npos) << wg;
    std::string ports;
    ASSERT_EQ(ns_run(relay.ns, "ss -Hlun", &ports), 0);
    for (const char* port : {":443 ", ":51005 ", ":4500 "}) {
      EXPECT_EQ(ports.find(port) != std::string::npos, forwarder) << port << "\n" << ports;
    }
  }
}

struct Client {
  const char* name;
  std::string Topo::*private_key;
  std::string Topo::*psk;  // null for client A
  std::string Topo::*address;
};

std::string write_secret(const std::string& folder, const std::string& name, const std::string& text) {
  std::string path = folder + "/" + name;
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
  return path;
}

// A wireguard-go client in pc with the harness's keys reaches the relay's tunnel address, and
// through the relay's masquerading an "internet" address behind isp.
TEST(Topo, WireGuardGoClientsReachThroughEveryRelay) {
  TRELVO_NEED_TOPO(topo);
  const Client clients[] = {{"a", &Topo::client_private, nullptr, &Topo::client_address},
                            {"b", &Topo::client2_private, &Topo::client2_psk, &Topo::client2_address}};
  char folder_template[] = "/tmp/topo-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  for (size_t k = 0; k < topo.relays.size(); ++k) {
    const TopoRelay& relay = topo.relays[k];
    for (const Client& client : clients) {
      SCOPED_TRACE(relay.ns + " client " + client.name);
      std::string wgif = "tc" + topo.id + std::to_string(k + 1) + client.name;
      std::string key = write_secret(folder, "key", topo.*client.private_key);
      std::string peer = "peer " + relay.public_key + " endpoint " + relay.endpoint +
                         " allowed-ips 10.66.0.1/32,203.0.113.0/24";
      if (client.psk) peer += " preshared-key " + write_secret(folder, "psk", topo.*client.psk);
      std::string up =
          "set -e; WG_PROCESS_FOREGROUND=1 wireguard-go " + wgif + " >/dev/null 2>&1 &\n"
          "for i in $(seq 50); do [ -S /var/run/wireguard/" + wgif + ".sock ] && break; sleep 0.1; done\n"
          "wg set " + wgif + " private-key " + key + " " + peer + "\n"
          "ip addr add " + topo.*client.address + "/32 dev " + wgif + "\n"
          "ip link set " + wgif + " mtu 1420 up\n"
          "ip route add 10.66.0.1/32 dev " + wgif + "\n"
          "ip route add 203.0.113.0/24 dev " + wgif;
      ASSERT_EQ(run_here(up), 0);
      EXPECT_EQ(run_here("ping -c 1 -W 3 10.66.0.1 >/dev/null"), 0);
      EXPECT_EQ(run_here("ping -c 1 -W 3 203.0.113.9 >/dev/null"), 0);
      std::string handshakes;
      ns_run(relay.ns, "wg show " + relay.wg + " latest-handshakes", &handshakes);
      std::string client_public = client.psk ? topo.client2_public : topo.client_public;
      size_t line = handshakes.find(client_public);
      ASSERT_NE(line, std::string::npos) << handshakes;
      EXPECT_NE(handshakes.substr(line + client_public.size() + 1, 1), "0") << handshakes;
      EXPECT_EQ(run_here("ip link del " + wgif), 0);
    }
  }
  std::system(("rm -rf " + folder).c_str());
}

}  // namespace
}  // namespace trelvo
