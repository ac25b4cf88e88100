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

// Reads the topology from the environment again on each call and dereferences it unchecked, so a
// test must pass TRELVO_NEED_TOPO before it calls this.
int run_here(const std::string& command, std::string* output = nullptr) {
  return ns_run(topo_from_env()->pc, command, output);
}

TEST(Topo, InternetAnswersPingExceptTheBlackHole) {
  TRELVO_NEED_TOPO(topo);
  for (const char* address : {"1.1.1.1", "8.8.8.8", "9.9.9.9", "203.0.113.9", "203.0.113.200"}) {
    EXPECT_EQ(run_here(std::string("ping -c 1 -W 2 ") + address + " >/dev/null"), 0) << address;
  }
  // ping exits non-zero when no reply came, and -W 1 keeps the wait for the silent address to
  // about a second.
  EXPECT_NE(run_here("ping -c 1 -W 1 203.0.113.250 >/dev/null"), 0);
}

TEST(Topo, UdpEchoAnswersFromTheAddressAsked) {
  TRELVO_NEED_TOPO(topo);
  // The socket stays unconnected on purpose: a connected one would drop a reply from any other
  // address, and the comparison of source addresses at the end could never see it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Two seconds at most; a lost reply then makes recvfrom return -1, and the length check fails
  // instead of the test hanging.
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
  // An ASSERT leaves the test at once, so it follows the close. It also guarantees the four bytes
  // of `reply` that the next line reads.
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(reply, 4), "ping");
  EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
}

TEST(Topo, DnsStubKnowsTheRelaysOnly) {
  TRELVO_NEED_TOPO(topo);
  for (size_t k = 0; k < topo.relays.size(); ++k) {
    std::string out;
    // Host names count from 1 while the vector counts from 0: relays[0] is relay1.test.
    EXPECT_EQ(run_here("getent ahostsv4 relay" + std::to_string(k + 1) + ".test", &out), 0);
    // getent begins each line with the address, so the text before the first space is the answer.
    // With no output, find gives npos and the empty string simply fails to match.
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
    // `wg show` prints the interface's own public key and port and then its peers, so one text is
    // enough to check the relay's identity and both clients.
    EXPECT_NE(wg.find("listening port: 51820"), std::string::npos) << wg;
    EXPECT_NE(wg.find(topo.client_public), std::string::npos) << wg;
    EXPECT_NE(wg.find(topo.client2_public), std::string::npos) << wg;
    EXPECT_NE(wg.find(relay.public_key), std::string::npos) << wg;
    std::string ports;
    // The -n keeps ports as numbers; service names such as https would not match the search below.
    ASSERT_EQ(ns_run(relay.ns, "ss -Hlun", &ports), 0);
    for (const char* port : {":443 ", ":51005 ", ":4500 "}) {
      // Checked both ways: with a forwarder each port has to be open, without one none may be. The
      // space that ends each pattern keeps ":443 " from matching a port such as 4430.
      EXPECT_EQ(ports.find(port) != std::string::npos, forwarder) << port << "\n" << ports;
    }
  }
}

// Holds pointers to members rather than strings, so the table below can exist before any topology
// has been read; `topo.*client.private_key` then picks the value from the topology at hand.
struct Client {
  const char* name;
  std::string Topo::*private_key;
  std::string Topo::*public_key;
  std::string Topo::*psk;  // null for client A
  std::string Topo::*address;
};

const Client kClients[] = {
    {"a", &Topo::client_private, &Topo::client_public, nullptr, &Topo::client_address},
    {"b", &Topo::client2_private, &Topo::client2_public, &Topo::client2_psk, &Topo::client2_address}};

// A wireguard-go client interface in pc with one of the harness's client keys, routing the
// relay's tunnel address and 203.0.113.0/24 into the tunnel.
class WireGuardGoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. folder_ is
    // set only once the folder exists.
    char folder[] = "/tmp/topo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  // Runs after a skipped or failed test too. If SetUp made no folder, folder_ is empty and rm -rf
  // has nothing to delete.
  void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }

  std::string write_secret(const std::string& name, const std::string& text) const {
    std::string path = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. A second write under the same name replaces the first, as happens to
    // `key` with each client.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // Starts wireguard-go in the background, waits up to 5 seconds (50 times 0.1 s) for its control
  // socket, then configures the interface. `set -e` ends the script at the first step that fails,
  // so a socket that never appears shows up as a failing `wg set`. The key files are written while
  // the command string is built, before the shell starts, because `wg set` takes keys as file
  // names.
  int bring_up(const Topo& topo, const std::string& wgif, const Client& client, const TopoRelay& relay,
               const std::string& endpoint) const {
    // These ranges have to cover the routes added below: WireGuard picks the peer by destination
    // and drops a decrypted packet whose source lies outside them.
    std::string peer = "peer " + relay.public_key + " endpoint " + endpoint +
                       " allowed-ips 10.66.0.1/32,203.0.113.0/24";
    if (client.psk) peer += " preshared-key " + write_secret("psk", topo.*client.psk);
    return ns_run(topo.pc,
                  "set -e; WG_PROCESS_FOREGROUND=1 LOG_LEVEL=verbose wireguard-go " + wgif + " >" + folder_ + "/" + wgif + ".log 2>&1 &\n"
                  "for i in $(seq 50); do [ -S /var/run/wireguard/" + wgif + ".sock ] && break; sleep 0.1; done\n"
                  "wg set " + wgif + " private-key " + write_secret("key", topo.*client.private_key) + " " + peer + "\n"
                  "ip addr add " + topo.*client.address + "/32 dev " + wgif + "\n"
                  "ip link set " + wgif + " mtu 1420 up\n"
                  "ip route add 10.66.0.1/32 dev " + wgif + "\n"
                  "ip route add 203.0.113.0/24 dev " + wgif);
  }

  // The endpoint the relay saw for this client at its last handshake, or empty.
  static std::string relay_endpoint_of(const TopoRelay& relay, const std::string& client_public) {
    std::string handshakes, endpoints;
    ns_run(relay.ns, "wg show " + relay.wg + " latest-handshakes", &handshakes);
    size_t at = handshakes.find(client_public + "\t");
    // Each line is key, tab, time, and the time is 0 before any handshake. Comparing "0\n" just
    // past the tab matches that value alone.
    if (at == std::string::npos || handshakes.compare(at + client_public.size() + 1, 2, "0\n") == 0) return "";
    ns_run(relay.ns, "wg show " + relay.wg + " endpoints", &endpoints);
    at = endpoints.find(client_public + "\t");
    if (at == std::string::npos) return "";
    at += client_public.size() + 1;
    return endpoints.substr(at, endpoints.find('\n', at) - at);
  }

  std::string folder_;
};

// Through the relay's tunnel address, and through its masquerading to an address behind isp.
TEST_F(WireGuardGoClients, ReachThroughEveryRelay) {
  TRELVO_NEED_TOPO(topo);
  for (size_t k = 0; k < topo.relays.size(); ++k) {
    const TopoRelay& relay = topo.relays[k];
    for (const Client& client : kClients) {
      SCOPED_TRACE(relay.ns + " client " + client.name);
      // Linux allows 15 characters in an interface name. With a one-digit relay number, "tc" and
      // the client letter leave 11 for topo.id.
      std::string wgif = "tc" + topo.id + std::to_string(k + 1) + client.name;
      ASSERT_EQ(bring_up(topo, wgif, client, relay, relay.endpoint), 0);
      // The first packet into the tunnel sets off the handshake, so the pings have to come before
      // the endpoint check.
      EXPECT_EQ(run_here("ping -c 1 -W 3 10.66.0.1 >/dev/null"), 0);
      EXPECT_EQ(run_here("ping -c 1 -W 3 203.0.113.9 >/dev/null"), 0);
      EXPECT_EQ(relay_endpoint_of(relay, topo.*client.public_key).rfind(topo.pc_ip + ":", 0), 0u);
      // Its routes go with the interface. The next round adds the same two, and `ip route add`
      // refuses a route that already exists.
      EXPECT_EQ(run_here("ip link del " + wgif), 0);
    }
  }
}

// A small framing shim in pc puts the multipath header on the client's datagrams and sends
// each on all three forwarder ports; the relay's WireGuard then sees the client arrive from
// the forwarder's path sockets on its loopback. Only the first copy of a reply goes to the
// client's WireGuard, which could consume copies of one handshake response at once.
const char kShim[] = R"(
import os, selectors, socket, sys
local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
local.bind(("127.0.0.1", 0))
print(local.getsockname()[1], flush=True)
paths = []
for port in (443, 51005, 4500):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((sys.argv[1], port))
    paths.append(s)
header, client, handed = b"DWM1" + os.urandom(8), None, set()
sel = selectors.DefaultSelector()
for s in [local] + paths:
    sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is local:
            data, client = local.recvfrom(2048)
            for s in paths:
                s.send(header + data)
        elif client:
            data = key.fileobj.recv(2048)
            if hash(data) not in handed:
                handed.add(hash(data))
                local.sendto(data, client)
)";

TEST_F(WireGuardGoClients, ReachThroughTheMultipathForwarder) {
  TRELVO_NEED_TOPO(topo);
  if (std::string(std::getenv("TOPO_FORWARDER")) != "1") GTEST_SKIP() << "the relays run no forwarder";
  const TopoRelay& relay = topo.relays.at(0);
  const Client& client = kClients[0];
  std::string shim = write_secret("shim.py", kShim), port;
  // The shim's output goes to a file, not to the pipe ns_run reads to its end; otherwise the
  // running shim would hold that pipe open and the call would not return. The loop waits up to 5
  // seconds for the port number, and cat hands it over.
  ASSERT_EQ(ns_run(topo.pc, "python3 -u " + shim + " " + relay.ip + " >" + folder_ + "/port 2>&1 & "
                   "echo $! >" + folder_ + "/pid; for i in $(seq 50); do [ -s " + folder_ + "/port ] && break; "
                   "sleep 0.1; done; cat " + folder_ + "/port", &port), 0);
  ASSERT_FALSE(port.empty());
  // Drops the newline that print added, "40123\n" becoming "40123"; the check above rules out an
  // empty string, on which pop_back is undefined.
  port.pop_back();
  std::string wgif = "tc" + topo.id + "m";
  ASSERT_EQ(bring_up(topo, wgif, client, relay, "127.0.0.1:" + port), 0);
  EXPECT_EQ(run_here("ping -c 1 -W 3 10.66.0.1 >/dev/null"), 0);
  EXPECT_EQ(run_here("ping -c 1 -W 3 203.0.113.9 >/dev/null"), 0);
  EXPECT_EQ(relay_endpoint_of(relay, topo.*client.public_key).rfind("127.0.0.1:", 0), 0u);
  // The log has to be shown here, since TearDown deletes the folder it lies in.
  if (HasFailure()) std::system(("tail -n 25 " + folder_ + "/" + wgif + ".log >&2").c_str());
  // The shim loops forever, so it is killed through the pid file while the folder still exists.
  run_here("ip link del " + wgif + "; kill $(cat " + folder_ + "/pid)");
}

}  // namespace
}  // namespace trelvo
