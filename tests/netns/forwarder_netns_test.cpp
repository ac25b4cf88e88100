// Attacks on the relay's multipath forwarder with a real WireGuard behind it: wireguard-go
// clients in pc reach relay 1 through a small multipath shim that sends each datagram on the
// forwarder's three ports, and the attacker, also in pc, only knows what he saw on the wire.
#include "netns/topo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kRelayPorts[] = {443, 51005, 4500};

// The client's multipath shim: WireGuard's datagrams go out once on each relay port behind
// the header; the first copy of what comes back on any path goes to WireGuard, which could
// consume copies of one handshake response at once and end up with keys of none. It prints its local port, its
// session id and its paths' ports; it keeps the client's first initiation in a file (what an
// observer on the path sees once), and on SIGUSR1 writes how many distinct data messages came
// back and how many of them on each path.
const char kShim[] = R"(
import os, selectors, signal, socket, sys
relay, initiation_file, stats_file = sys.argv[1:4]
ports = [int(p) for p in sys.argv[4:]] or [443, 51005, 4500]
local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
local.bind(("127.0.0.1", 0))
session = os.urandom(8)
paths = []
for port in ports:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.connect((relay, port))
    paths.append(s)
print(local.getsockname()[1], session.hex(), *(s.getsockname()[1] for s in paths), flush=True)
header, client, seen, per_path, handed = b"DWM1" + session, None, set(), [0] * len(paths), set()
def write_stats(*_):
    with open(stats_file + ".new", "w") as f:
        print(len(seen), *per_path, file=f)
    os.replace(stats_file + ".new", stats_file)
signal.signal(signal.SIGUSR1, write_stats)
sel = selectors.DefaultSelector()
for i, s in enumerate([local] + paths):
    sel.register(s, selectors.EVENT_READ, i - 1)
while True:
    for key, _ in sel.select():
        if key.data < 0:
            data, client = local.recvfrom(2048)
            if data[:1] == b"\x01" and not os.path.exists(initiation_file):
                with open(initiation_file + ".new", "wb") as f:
                    f.write(data)
                os.replace(initiation_file + ".new", initiation_file)
            for s in paths:
                s.send(header + data)
        else:
            data = key.fileobj.recv(2048)
            if data[:1] == b"\x04":
                per_path[key.data] += 1
                seen.add(data[4:16])
            if client and hash(data) not in handed:
                if len(handed) > 100000:
                    handed.clear()
                handed.add(hash(data))
                local.sendto(data, client)
)";

// In the relay: answers each datagram to 10.66.0.1:7777 with eight times its size.
const char kResponder[] = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.66.0.1", 7777))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data * 8, peer)
)";

struct Key {
  std::string name;
  std::string Topo::*private_key;
  std::string Topo::*psk;
  std::string Topo::*address;
};
const Key kClientA{"a", &Topo::client_private, nullptr, &Topo::client_address};
const Key kClientB{"b", &Topo::client2_private, &Topo::client2_psk, &Topo::client2_address};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Udp {
 public:
  explicit Udp(const std::string& ip = "0.0.0.0") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local = address(ip, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  bool send(const std::string& ip, uint16_t port, const std::string& data) const {
    sockaddr_in to = address(ip, port);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
  }
  // Bytes of every datagram waiting, after up to `wait` for the first.
  std::size_t drain(std::chrono::milliseconds wait = 0ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return 0;
    std::size_t total = 0;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;) total += n;
    return total;
  }

 private:
  static sockaddr_in address(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  int fd_ = -1;
};

class ForwarderUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto topo = topo_from_env();
    if (!topo) GTEST_SKIP() << "needs the topology of with-topo.sh";
    if (topo->relays.empty() || std::string(std::getenv("TOPO_FORWARDER")) != "1")
      GTEST_SKIP() << "needs a relay with the forwarder";
    topo_ = *topo;
    char folder[] = "/tmp/forwarder-netns-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& name : interfaces_)
        std::system(("tail -n 15 " + folder_ + "/" + name + ".log " + folder_ + "/" + name + "-shim.out >&2").c_str());
    }
    for (const std::string& name : interfaces_) pc("ip link del " + name);
    if (!folder_.empty()) {
      pc("for f in " + folder_ + "/*.pid; do [ -f \"$f\" ] && kill $(cat \"$f\"); done; true");
      std::system(("rm -rf " + folder_).c_str());
    }
  }

  int pc(const std::string& command, std::string* output = nullptr) const { return ns_run(topo_.pc, command, output); }
  const TopoRelay& relay() const { return topo_.relays.front(); }

  std::string write_secret(const std::string& name, const std::string& text) const {
    std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // Starts `script` in the background in namespace `ns`; its first output line, once there.
  std::string start(const std::string& ns, const std::string& name, const std::string& script,
                    const std::string& args = "") {
    const std::string base = folder_ + "/" + name;
    write_secret(name + ".py", script);
    ns_run(ns, "python3 -u " + base + ".py " + args + " >" + base + ".out 2>&1 & echo $! >" + base + ".pid");
    std::string line;
    wait_for([&] { return (line = read_file(base + ".out")).find('\n') != std::string::npos; }, 10s);
    return line.substr(0, line.find('\n'));
  }

  struct Client {
    std::string name, session_id, initiation_file, stats_file;
    std::vector<uint16_t> path_ports;
  };
  // A wireguard-go client with the key `key` behind its multipath shim; `route` goes into
  // its tunnel.
  Client bring_up(const Key& key, const std::string& route, const std::vector<uint16_t>& ports = {}) {
    Client c;
    c.name = "tf" + topo_.id + key.name;
    c.initiation_file = folder_ + "/" + c.name + ".initiation";
    c.stats_file = folder_ + "/" + c.name + ".stats";
    std::string args = relay().ip + " " + c.initiation_file + " " + c.stats_file;
    for (uint16_t port : ports) args += " " + std::to_string(port);
    std::istringstream shim(start(topo_.pc, c.name + "-shim", kShim, args));
    unsigned local = 0;
    shim >> local >> c.session_id;
    for (unsigned port; shim >> port;) c.path_ports.push_back(static_cast<uint16_t>(port));
    EXPECT_EQ(c.path_ports.size(), 3u) << "the shim did not start";
    std::string peer = "peer " + relay().public_key + " endpoint 127.0.0.1:" + std::to_string(local) +
                       " allowed-ips " + route;
    if (key.psk) peer += " preshared-key " + write_secret(c.name + ".psk", topo_.*key.psk);
    interfaces_.push_back(c.name);
    EXPECT_EQ(pc("set -e; WG_PROCESS_FOREGROUND=1 LOG_LEVEL=verbose wireguard-go " + c.name + " >" + folder_ + "/" +
                 c.name + ".log 2>&1 &\n"
                 "for i in $(seq 50); do [ -S /var/run/wireguard/" + c.name + ".sock ] && break; sleep 0.1; done\n"
                 "wg set " + c.name + " private-key " + write_secret(c.name + ".key", topo_.*key.private_key) + " " +
                 peer + "\n"
                 "ip addr add " + topo_.*key.address + "/32 dev " + c.name + "\n"
                 "ip link set " + c.name + " mtu 1420 up\n"
                 "ip route add " + route + " dev " + c.name),
              0);
    return c;
  }
  // How many of `count` pings, one every 0.2 s, were answered within a second each.
  int pings(const std::string& to, int count) const {
    std::string out;
    pc("ping -n -c " + std::to_string(count) + " -i 0.2 -W 1 " + to + " 2>&1", &out);
    std::fprintf(stderr, "%s", out.substr(out.rfind("---") == std::string::npos ? 0 : out.rfind("---")).c_str());
    auto at = out.find(" received");
    if (at == std::string::npos) return 0;
    auto from = out.rfind(' ', at - 1);
    return std::atoi(out.substr(from + 1, at - from - 1).c_str());
  }
  // {distinct data messages, per path} that came back to the client's shim.
  std::vector<long> stats(const Client& c) const {
    ::unlink(c.stats_file.c_str());
    pc("kill -USR1 $(cat " + folder_ + "/" + c.name + "-shim.pid)");
    std::string text;
    wait_for([&] { return !(text = read_file(c.stats_file)).empty(); }, 5s);
    std::istringstream in(text);
    std::vector<long> numbers;
    for (long n; in >> n;) numbers.push_back(n);
    return numbers;
  }
  std::string header(const Client& c) const {
    std::string h = "DWM1";
    for (std::size_t i = 0; i + 1 < c.session_id.size(); i += 2)
      h.push_back(static_cast<char>(std::stoi(c.session_id.substr(i, 2), nullptr, 16)));
    return h;
  }

  Topo topo_;
  std::string folder_;
  std::vector<std::string> interfaces_;
};

// A stranger replays the one initiation he saw under fresh session ids, as fast as he can,
// and lets the answered-looking sessions he opened keep the table: a client already up keeps
// its tunnel, and a new client with its own keys gets in right after the flood.
TEST_F(ForwarderUnderAttack, ReplayedInitiationsLockNobodyOut) {
  Client a = bring_up(kClientA, "10.66.0.1/32");
  ASSERT_GE(pings("10.66.0.1", 3), 1) << "client A never came up";
  const std::string initiation = read_file(a.initiation_file);
  ASSERT_EQ(initiation.size(), 148u) << "the shim kept no initiation";

  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    Udp attacker;
    std::mt19937_64 random(std::random_device{}());
    for (long n = 0; flooding; ++n) {
      std::string datagram = "DWM1" + std::string(8, '\0') + initiation;
      uint64_t id = random();
      std::memcpy(datagram.data() + 4, &id, 8);
      if (attacker.send(relay().ip, kRelayPorts[n % 3], datagram)) ++sent;
      else std::this_thread::sleep_for(100us);  // the socket's buffer is full
      if (n % 64 == 63) attacker.drain();       // the cookie replies
    }
  });
  const int during = pings("10.66.0.1", 10);
  flooding = false;
  flood.join();
  const auto flood_end = Clock::now();
  std::fprintf(stderr, "[ figures ] %ld replays sent, client A got %d of 10 pings during the flood\n", sent.load(),
               during);
  EXPECT_GE(during, 9) << "client A lost its tunnel";

  bring_up(kClientB, "203.0.113.9/32");
  const int after = pings("203.0.113.9", 10);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flood_end);
  std::fprintf(stderr, "[ figures ] client B got %d of 10 pings, the last %lld ms after the flood's end\n", after,
               static_cast<long long>(took.count()));
  EXPECT_GE(after, 9);
  EXPECT_LE(took, 10s);
  EXPECT_GE(pings("10.66.0.1", 3), 2) << "client A lost its tunnel after the flood";
}

// A stranger who knows the client's session id and address forges keep-alives from five other
// ports of that address, as other customers behind the client's carrier NAT would have: those
// ports get at most twice what was forged, while each of the client's own three ports keeps
// getting its copy of a download five times its upload.
TEST_F(ForwarderUnderAttack, OtherPortsOfTheClientsAddressGetNoMoreThanTwiceWhatWasForged) {
  ASSERT_EQ(start(relay().ns, "responder", kResponder), "ready");
  Client a = bring_up(kClientA, "10.66.0.1/32");
  ASSERT_GE(pings("10.66.0.1", 3), 1) << "client A never came up";

  std::vector<std::unique_ptr<Udp>> forged;
  for (int i = 0; i < 5; ++i) forged.push_back(std::make_unique<Udp>(topo_.pc_ip));
  std::size_t forged_bytes = 0, reflected = 0;
  auto forge = [&] {
    for (std::size_t i = 0; i < forged.size(); ++i)
      if (forged[i]->send(relay().ip, kRelayPorts[i % 3], header(a))) forged_bytes += 12;
  };
  const auto before = stats(a);
  Udp game(topo_.client_address);
  const std::string request(100, 'g');
  constexpr int kRequests = 300;
  std::size_t downloaded = 0;
  forge();
  forge();
  for (int n = 0; n < kRequests; ++n) {
    game.send("10.66.0.1", 7777, request);
    if (n == kRequests / 2) forge();
    std::this_thread::sleep_for(10ms);  // a game's pace
    downloaded += game.drain();
    for (auto& f : forged) reflected += f->drain();
  }
  wait_for([&] { return (downloaded += game.drain(100ms)) >= kRequests * 8 * request.size(); }, 5s);
  for (auto& f : forged) reflected += f->drain(100ms);  // went out in the same turn as the last reply
  const auto after = stats(a);
  ASSERT_EQ(after.size(), 4u);
  ASSERT_EQ(before.size(), 4u);
  const long replies = after[0] - before[0];
  std::fprintf(stderr, "[ figures ] forged %zu bytes from 5 ports of the client's address, they received %zu bytes\n",
               forged_bytes, reflected);
  EXPECT_LE(reflected, 2 * forged_bytes);
  ASSERT_GE(replies, kRequests);
  for (int i = 1; i <= 3; ++i) {
    const long got = after[i] - before[i];
    std::fprintf(stderr, "[ figures ] client path %d: %ld of %ld replies\n", i - 1, got, replies);
    EXPECT_GE(got, 0.95 * replies) << "client path " << i - 1;
  }
}

// A forwarder with 64 descriptors, as an operator's hand-run copy may have, and a stranger
// sending datagrams under ever new session ids, each of which costs a socket: the forwarder
// keeps running, and a client who comes while the flood goes on gets its tunnel, since the
// sessions WireGuard never answered give up their sockets.
TEST_F(ForwarderUnderAttack, ADescriptorFloodLocksNobodyOut) {
  const std::string log = folder_ + "/low-limit.log";
  ns_run(relay().ns, "ulimit -n 64 && exec python3 -u " + std::string(TRELVO_SOURCE_DIR) +
                         "/assets/relay/multipath_forwarder.py 0 0 0 >" + log + " 2>&1 & echo $! >" + folder_ +
                         "/low-limit.pid");
  const std::string marker = "listening on UDP [";
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("]\n") != std::string::npos; }, 10s)) << read_file(log);
  std::vector<uint16_t> ports;
  std::istringstream list(read_file(log).substr(read_file(log).find(marker) + marker.size()));
  for (unsigned port; ports.size() < 3 && list >> port; list.ignore(1)) ports.push_back(static_cast<uint16_t>(port));
  ASSERT_EQ(ports.size(), 3u) << read_file(log);
  const std::string pid = read_file(folder_ + "/low-limit.pid");
  auto running = [&] { return ::kill(std::atoi(pid.c_str()), 0) == 0; };

  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    Udp attacker;
    std::mt19937_64 random(std::random_device{}());
    std::string datagram(12 + 148, '\0');
    for (long n = 0; flooding; ++n) {
      for (std::size_t i = 4; i + 8 <= datagram.size(); i += 8) {
        uint64_t r = random();
        std::memcpy(datagram.data() + i, &r, 8);
      }
      std::memcpy(datagram.data(), "DWM1", 4);
      std::memcpy(datagram.data() + 12, "\x01\0\0\0", 4);  // a handshake initiation, as far as it shows
      if (attacker.send(relay().ip, ports[n % 3], datagram)) ++sent;
      // Some 5000 a second: every descriptor changes hands every few milliseconds, and the
      // forwarder keeps up, so what is measured is the table, not the machine's speed.
      if (n % 50 == 49) std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(wait_for([&] { return sent > 2000 || !running(); }, 30s));
  ASSERT_TRUE(running()) << read_file(log);

  bring_up(kClientA, "10.66.0.1/32", ports);
  const int during = pings("10.66.0.1", 10);
  flooding = false;
  flood.join();
  std::fprintf(stderr, "[ figures ] %ld new session ids sent, the client got %d of 10 pings during the flood\n",
               sent.load(), during);
  EXPECT_TRUE(running()) << read_file(log);
  EXPECT_GE(during, 9) << read_file(log);
  EXPECT_GE(pings("10.66.0.1", 5), 4) << "the client lost its tunnel after the flood";
  EXPECT_NE(read_file(log).find("out of descriptors"), std::string::npos) << read_file(log);
}

}  // namespace
}  // namespace trelvo
