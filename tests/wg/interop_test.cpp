// Our engine against wireguard-go, inside the namespaces of tests/netns/with-topo.sh:
// our initiator with the topology's relay, and a wireguard-go initiator with our responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "netns/topo.h"
#include "wg_test_util.h"

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The null ignore list makes any space or newline in the text an error, and the null end pointer
// makes trailing characters one too. A 32-byte key is 44 characters here, padding included. A bad
// key fails the test but does not stop it, so the caller still gets a key back.
WgKey key_from_base64(const std::string& text) {
  WgKey k{};
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(k.data(), k.size(), text.data(), text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL), 0) << text;
  EXPECT_EQ(len, 32u);
  return k;
}

// The encoded length counts the terminating zero: 44 characters and one more, 45 in all. That zero
// is what lets the array turn into a string.
std::string key_to_base64(const WgKey& k) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::uint32_t ip_of(const std::string& dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
  return ntohl(a.s_addr);
}

// The Internet checksum: the ones' complement of the sum of big-endian 16-bit words, an odd last
// byte counting as the high half of a word. Folding the carry can itself carry, which is why it
// loops: 0x1ffff folds to 0x10000 and then to 1. Over data that already holds its right checksum
// the result is 0.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += p[i] << 8 | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes the checksum of bytes from..to, the end excluded, at offset at. The field lies inside the
// range it covers, so it has to be zero while the sum is taken. The value is stored high byte
// first.
void set_checksum(Bytes& p, std::size_t at, std::size_t from, std::size_t to) {
  p[at] = p[at + 1] = 0;
  const std::uint16_t c = checksum(p.data() + from, to - from);
  p[at] = static_cast<std::uint8_t>(c >> 8);
  p[at + 1] = static_cast<std::uint8_t>(c);
}

// Builds 52 bytes: a 20-byte IPv4 header, 8 bytes of ICMP header and 24 of payload. Protocol 1 is
// ICMP and type 8 an echo request; 0x1234 is the identifier, which replies carry back unchanged.
// Both checksums come last because they cover the bytes set above: the ICMP one runs to the end of
// the packet, the IPv4 one over its header alone.
Bytes icmp_echo(std::uint32_t src, std::uint32_t dst, std::uint16_t seq) {
  Bytes p = ipv4_packet(src, dst, 20 + 8 + 24, 0x61);
  p[9] = 1;
  p[20] = 8;
  p[21] = 0;
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = static_cast<std::uint8_t>(seq >> 8);
  p[27] = static_cast<std::uint8_t>(seq);
  set_checksum(p, 22, 20, p.size());
  set_checksum(p, 10, 0, 20);
  return p;
}

// The echo reply to an echo request, as a host would send it; empty for anything else.
Bytes echo_reply(std::span<const std::uint8_t> in) {
  // The length check comes first, since the other two read bytes 9 and 20. Offset 20 for the ICMP
  // type holds for a header without options, which is what these tests exchange.
  if (in.size() < 28 || in[9] != 1 || in[20] != 8) return {};
  Bytes p(in.begin(), in.end());
  // Source is at bytes 12 to 15 and destination at 16 to 19, so the swap sends the packet back
  // where it came from. Identifier, sequence number and payload stay as they were, and the sender
  // matches on them.
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[20] = 0;
  set_checksum(p, 22, 20, p.size());
  set_checksum(p, 10, 0, 20);
  return p;
}

// A UDP socket that lives as long as the object. Client connects it to the relay and uses send();
// the responder test binds it instead and answers with sendto(), because it learns its peer's
// address from each datagram.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Udp() { close(fd); }
  sockaddr_in addr(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip_of(ip));
    return a;
  }
  // Takes "address:port", split at the last colon. Once connected, the socket needs no address to
  // send, and the kernel passes on only datagrams that come from that endpoint.
  void connect_to(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    sockaddr_in a = addr(endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1)));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void send(std::span<const std::uint8_t> d) { ::send(fd, d.data(), d.size(), 0); }
  // One datagram within the wait, else empty.
  Bytes receive(std::chrono::milliseconds wait, sockaddr_in* from = nullptr) {
    // The wait is bounded so that callers can look at their deadline or stop flag between
    // datagrams.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    // More than the largest UDP payload over IPv4, 65,507 bytes, so no datagram is cut short.
    Bytes b(65600);
    socklen_t len = sizeof(sockaddr_in);
    const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(from), from ? &len : nullptr);
    // A receive error and a zero-length datagram both come out empty, just like a timeout; callers
    // simply try again.
    b.resize(n > 0 ? n : 0);
    return b;
  }
};

// Our engine as initiator, joined to a socket connected to the topology's first relay. Call
// handshake() before ping(). All engine calls share buf, so a result is sent or examined before
// the next call.
struct Client {
  Udp udp;
  std::unique_ptr<WgState> wg;
  Bytes buf = Bytes(65600);
  std::uint8_t relay_ip[4];

  Client(const Topo& topo, const std::string& priv, const std::string& psk) {
    const TopoRelay& relay = topo.relays.at(0);
    udp.connect_to(relay.endpoint);
    const std::uint32_t ip = ip_of(relay.ip);
    for (int i = 0; i < 4; ++i) relay_ip[i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
    WgConfig c;
    c.private_key = key_from_base64(priv);
    c.peer_public = key_from_base64(relay.public_key);
    if (!psk.empty()) c.preshared_key = key_from_base64(psk);
    // Any value below 2^24, since create() refuses a wider index. Being random, it lets several
    // clients run side by side with little chance of sharing one.
    c.local_index = randombytes_uniform(1u << 24);
    auto s = WgState::create(c);
    EXPECT_TRUE(s.ok());
    wg = std::move(s).value();
  }

  // Feeds one received datagram to the engine and sends what it answers; returns the
  // last result that was not a datagram for the relay.
  WgResult take(const Bytes& d) {
    // One datagram can release several to send, such as packets queued before the session. Empty
    // input asks the engine for the next one, until it answers with something other than a
    // datagram for the network.
    WgResult r = wg->decapsulate(relay_ip, d, buf);
    while (r.op == WgOp::ToNetwork) {
      udp.send(r.data);
      r = wg->decapsulate(relay_ip, {}, buf);
    }
    return r;
  }

  // Forced initiations once a second, as the handshake probe does, until a handshake.
  bool handshake(std::chrono::seconds limit) {
    const auto start = Steady::now();
    // An hour in the past, so the first initiation leaves at once instead of after a second.
    auto last = start - 1h;
    while (Steady::now() - start < limit) {
      if (Steady::now() - last >= 1s) {
        // Forced, because an unforced call yields nothing while an earlier initiation is still
        // pending.
        udp.send(wg->format_handshake_initiation(buf, true).data);
        last = Steady::now();
      }
      const Bytes d = udp.receive(50ms);
      if (!d.empty()) take(d);
      // Empty until the engine has completed a handshake, so any value means success.
      if (wg->time_since_last_handshake()) return true;
    }
    return false;
  }

  // An echo through the tunnel; true when its decrypted reply came back.
  bool ping(std::uint32_t src, std::uint32_t dst, std::uint16_t seq) {
    // Without a session the engine queues the packet and may return an initiation, which is
    // ToNetwork as well. This test therefore does not prove that the echo itself was sealed.
    const WgResult sealed = wg->encapsulate(icmp_echo(src, dst, seq), buf);
    if (sealed.op != WgOp::ToNetwork) return false;
    udp.send(sealed.data);
    const auto start = Steady::now();
    while (Steady::now() - start < 3s) {
      const Bytes d = udp.receive(100ms);
      if (d.empty()) continue;
      const WgResult r = take(d);
      // The size is checked before bytes 20 to 27 are read. Type 0 is an echo reply, and matching
      // the sequence number keeps a late reply to one ping from counting for the next.
      if (r.op == WgOp::ToTunnelV4 && r.source_v4 == dst && r.data.size() >= 28 && r.data[20] == 0 &&
          r.data[26] == (seq >> 8) && r.data[27] == (seq & 0xff))
        return true;
    }
    return false;
  }
};

// With the preshared key the test runs as the topology's second client, which has its own key pair
// and address; without it, as the first.
struct RelayCase {
  const char* name;
  bool with_psk;
};

class OurInitiator : public ::testing::TestWithParam<RelayCase> {};

TEST_P(OurInitiator, CompletesAHandshakeAndAnEchoWithWireguardGo) {
  TRELVO_NEED_TOPO(topo);
  const bool psk = GetParam().with_psk;
  Client c(topo, psk ? topo.client2_private : topo.client_private, psk ? topo.client2_psk : "");
  ASSERT_TRUE(c.handshake(10s));
  const std::uint32_t src = ip_of(psk ? topo.client2_address : topo.client_address);
  EXPECT_TRUE(c.ping(src, ip_of(topo.relays[0].tunnel_ip), 1));
  EXPECT_TRUE(c.ping(src, ip_of(topo.relays[0].tunnel_ip), 2));
  EXPECT_TRUE(c.wg->stats().rtt_ms);

  std::string shown;
  ns_run(topo.relays[0].ns, "wg show " + topo.relays[0].wg + " latest-handshakes", &shown);
  const std::string pub = psk ? topo.client2_public : topo.client_public;
  const auto at = shown.find(pub);
  ASSERT_NE(at, std::string::npos) << shown;
  // The output gives each peer's public key, then the time of its last handshake in Unix seconds,
  // or 0 for none. stoll skips the blank after the key and stops at the end of the line.
  EXPECT_NE(std::stoll(shown.substr(at + pub.size())), 0) << "the relay saw the handshake";
}

INSTANTIATE_TEST_SUITE_P(Wg, OurInitiator,
                         ::testing::Values(RelayCase{"Plain", false}, RelayCase{"PresharedKey", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WgInterop, TwoProbesWithOneKeyAMillisecondApartBothComplete) {
  TRELVO_NEED_TOPO(topo);
  // The peer keeps one session per key, so only the handshakes are checked here.
  Client first(topo, topo.client_private, "");
  // Same private key as the first, but its own socket and its own random index.
  Client second(topo, topo.client_private, "");
  std::atomic<bool> first_ok{false};
  std::thread t([&] { first_ok = first.handshake(10s); });
  // If the peer turns down an initiation for following another too closely, handshake() sends a
  // fresh one a second later, well within the ten seconds.
  std::this_thread::sleep_for(1ms);
  const bool second_ok = second.handshake(10s);
  t.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
}

// Our responder on loopback in the pc namespace, answering echo requests as the fake
// relay does, with a wireguard-go interface of this test as its initiator.
TEST(WgInterop, WireguardGoInitiatorReachesOurResponder) {
  TRELVO_NEED_TOPO(topo);
  const KeyPair ours, theirs;
  Udp udp;
  // Port 0 lets the kernel choose a free port; getsockname() then reads it back for the peer's
  // endpoint.
  sockaddr_in bind_to = udp.addr("127.0.0.1", 0);
  ASSERT_EQ(bind(udp.fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to), 0);
  socklen_t len = sizeof bind_to;
  getsockname(udp.fd, reinterpret_cast<sockaddr*>(&bind_to), &len);
  const int port = ntohs(bind_to.sin_port);

  WgConfig c;
  c.private_key = ours.priv;
  c.peer_public = theirs.pub;
  c.local_index = 7;
  auto made = WgState::create(c);
  ASSERT_TRUE(made.ok());
  auto wg = std::move(made).value();

  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  // While this thread runs, the engine is its alone; the test looks at wg again only after join().
  // Each datagram is decrypted, its answers are sent to the address it came from, and an echo
  // request is turned round and sealed.
  std::thread responder([&] {
    Bytes buf(65600), out(65600);
    while (!stop) {
      sockaddr_in from{};
      const Bytes d = udp.receive(100ms, &from);
      if (d.empty()) continue;
      const auto* ip = reinterpret_cast<const std::uint8_t*>(&from.sin_addr);
      auto send_back = [&](std::span<const std::uint8_t> x) {
        sendto(udp.fd, x.data(), x.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      };
      WgResult r = wg->decapsulate(std::span(ip, 4), d, buf);
      while (r.op == WgOp::ToNetwork) {
        send_back(r.data);
        r = wg->decapsulate(std::span(ip, 4), {}, buf);
      }
      // Handshake messages and keepalives end here, as they carry no packet for the tunnel.
      if (r.op != WgOp::ToTunnelV4) continue;
      const Bytes reply = echo_reply(r.data);
      if (reply.empty()) continue;
      const WgResult sealed = wg->encapsulate(reply, out);
      if (sealed.op == WgOp::ToNetwork) {
        send_back(sealed.data);
        ++replies;
      }
    }
  });

  const std::string ifname = "wgr" + topo.id;
  const std::string key_file = topo.state_dir + "/" + ifname + ".key";
  {
    // The temporary stream closes at the end of the statement, so the key is in the file before wg
    // set reads it.
    std::ofstream(key_file) << key_to_base64(theirs.priv) << "\n";
  }
  const std::string pid_file = topo.state_dir + "/" + ifname + ".pid";
  // In the foreground mode the process does not detach itself, so $! is the process that the
  // cleanup must kill.
  ASSERT_EQ(ns_run(topo.pc, "WG_PROCESS_FOREGROUND=1 wireguard-go " + ifname + " >" + topo.state_dir +
                                "/" + ifname + ".log 2>&1 & echo $! >" + pid_file),
            0);
  // Waits up to 100 times 0.1 s for the control socket, without which wg set cannot configure the
  // interface. If it never appears, wg set fails and so does the whole setup.
  const std::string setup =
      "for i in $(seq 100); do [ -S /var/run/wireguard/" + ifname + ".sock ] && break; sleep 0.1; done; " +
      "wg set " + ifname + " private-key " + key_file + " peer " + key_to_base64(ours.pub) +
      " endpoint 127.0.0.1:" + std::to_string(port) + " allowed-ips 10.99.0.1/32 && ip addr add 10.99.0.2/24 dev " +
      ifname + " && ip link set " + ifname + " up";
  // The results are only kept here and checked after the cleanup, so that a failed setup or ping
  // still stops the process and joins the thread. A ping that was never tried counts as -1.
  const int set_up = ns_run(topo.pc, setup);
  const int pinged = set_up == 0 ? ns_run(topo.pc, "ping -c 3 -i 0.2 -W 3 10.99.0.1") : -1;
  std::string shown;
  // Has to come before the kill, because the interface goes away with its process.
  ns_run(topo.pc, "wg show " + ifname + " latest-handshakes", &shown);
  ns_run(topo.pc, "kill $(cat " + pid_file + "); ip link del " + ifname + " 2>/dev/null; true");
  stop = true;
  responder.join();

  ASSERT_EQ(set_up, 0);
  EXPECT_EQ(pinged, 0) << "wireguard-go's pings came back through our responder";
  // One sealed reply for each of the three pings; more is fine.
  EXPECT_GE(replies.load(), 3);
  EXPECT_TRUE(wg->time_since_last_handshake());
  EXPECT_NE(shown.find(key_to_base64(ours.pub)), std::string::npos) << shown;
}

}  // namespace
}  // namespace trelvo::test
