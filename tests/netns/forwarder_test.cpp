// The relay's multipath forwarder on loopback, with this test as client and WireGuard server.
// Its 30 s / 180 s rules run fifty times faster through DUSKWARP_MP_TIME_SCALE where a test
// waits for them; it binds free ports itself and logs them, so parallel tests never race.
#include "netns/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <sstream>
#include <set>

namespace trelvo {
namespace {

using namespace std::chrono_literals;

constexpr double kScale = 0.02;  // path forgotten after 0.6 s, session after 3.6 s

struct Options {
  double scale = 1;
  double answer_wait = 0;  // seconds; 0 keeps the forwarder's own 10 s
  int max_sessions = 0;    // 0 keeps the forwarder's own 2000
  rlim_t open_files = 0;
};

struct Datagram {
  std::string data;
  uint16_t from_port;
};

class Udp {
 public:
  explicit Udp(uint16_t port = 0, uint32_t ip = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in local = address(port, ip);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }
  void send(uint16_t port, const std::string& data) const {
    sockaddr_in to = address(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<Datagram> receive(std::chrono::milliseconds wait = 2000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buffer, n), ntohs(from.sin_port)};
  }

 private:
  static sockaddr_in address(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
  }
  int fd_ = -1;
  bool bound_ = false;
};


std::string session_id(int n) {
  std::string id(8, '\0');
  for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(((n >> (8 * (i % 4))) & 0xff) ^ (i < 4 ? 0 : 0x5a));
  return id;
}

std::string framed(const std::string& id, const std::string& payload) { return "DWM1" + id + payload; }

int open_fds(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count - 2;
}

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/forwarder-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    log_ = std::string(folder) + "/forwarder.log";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      test::wait_exit(pid_, 5s);
    }
    std::system(("rm -rf " + log_.substr(0, log_.rfind('/'))).c_str());
  }

  void start(uint16_t wg_port, const Options& o = {}) {
    std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, std::string(TRELVO_SOURCE_DIR) + "/assets/relay/multipath_forwarder.py",
                                     "0", "0", "0"};
    test::SpawnOptions options;
    options.env = {"DUSKWARP_WG_PORT=" + std::to_string(wg_port), "DUSKWARP_MP_TIME_SCALE=" + std::to_string(o.scale)};
    if (o.answer_wait > 0) options.env.push_back("DUSKWARP_MP_ANSWER_WAIT=" + std::to_string(o.answer_wait));
    if (o.max_sessions > 0) options.env.push_back("DUSKWARP_MP_MAX_SESSIONS=" + std::to_string(o.max_sessions));
    options.output = log_;
    options.open_files = o.open_files;
    pid_ = test::spawn(argv, options);
    const std::string marker = "listening on UDP [";
    ASSERT_TRUE(test::wait_until([&] { return test::read_text(log_).find("]\n") != std::string::npos; }, 10s))
        << test::read_text(log_);
    std::string text = test::read_text(log_);
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream list(text.substr(at + marker.size()));
    for (unsigned port; ports_.size() < 3 && list >> port; list.ignore(1)) ports_.push_back(static_cast<uint16_t>(port));
    ASSERT_EQ(ports_.size(), 3u) << text;
  }
  // Opens session `n` and answers it; the session's port as WireGuard sees it, 0 on failure.
  uint16_t open_answered(Udp& client, Udp& wireguard, int n) {
    client.send(ports_[n % 3], framed(session_id(n), "hello"));
    auto inner = wireguard.receive();
    if (!inner) return 0;
    wireguard.send(inner->from_port, "welcome");
    return client.receive() ? inner->from_port : 0;
  }
  bool alive() const { return test::wait_exit(pid_, 0ms) == -1; }

  std::string log_;
  std::vector<uint16_t> ports_;
  pid_t pid_ = -1;
};

TEST_F(Forwarder, MalformedDatagramsOpenNoSession) {
  Udp wireguard;
  start(wireguard.port());
  Udp client;
  int before = open_fds(pid_);
  const std::string bad[] = {"DWM1" + std::string(7, 'x'), "DWM2" + session_id(1) + "payload",
                             "dwm1" + session_id(1) + "payload", ""};
  for (const std::string& datagram : bad) client.send(ports_[0], datagram);
  EXPECT_FALSE(wireguard.receive(300ms));
  EXPECT_EQ(open_fds(pid_), before);

  client.send(ports_[0], framed(session_id(1), ""));  // 12 bytes: the smallest valid one
  auto inner = wireguard.receive();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->data, "");
  EXPECT_EQ(open_fds(pid_), before + 1);
}

TEST_F(Forwarder, ReplyGoesBackOnceOnEachLivePath) {
  Udp wireguard;
  start(wireguard.port());
  Udp paths[3];
  for (int i = 0; i < 3; ++i) paths[i].send(ports_[i], framed(session_id(7), "handshake"));
  std::set<uint16_t> session_ports;
  for (int i = 0; i < 3; ++i) {
    auto copy = wireguard.receive();
    ASSERT_TRUE(copy) << "copy " << i;
    EXPECT_EQ(copy->data, "handshake");
    session_ports.insert(copy->from_port);
  }
  ASSERT_EQ(session_ports.size(), 1u) << "all copies of one session share its socket";

  Udp other;  // another session gets a socket of its own and none of the first one's replies
  other.send(ports_[0], framed(session_id(8), "x"));
  auto other_copy = wireguard.receive();
  ASSERT_TRUE(other_copy);
  EXPECT_NE(other_copy->from_port, *session_ports.begin());

  wireguard.send(*session_ports.begin(), "response");
  for (Udp& path : paths) {
    auto reply = path.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "response");
    EXPECT_FALSE(path.receive(200ms)) << "one copy per path";
  }
  EXPECT_FALSE(other.receive(100ms));
}

// Concurrent handshake workers in WireGuard can answer two copies of one initiation, leaving
// client and server with different sessions; only transport data relies on the replay window.
TEST_F(Forwarder, HandshakeInitiationCopiesAreHandedOverOnce) {
  Udp wireguard;
  start(wireguard.port());
  Udp paths[3];
  auto send_on_all = [&](const std::string& message) {
    for (int i = 0; i < 3; ++i) paths[i].send(ports_[i], framed(session_id(9), message));
  };
  auto count_received = [&](const std::string& message) {
    int count = 0;
    while (auto inner = wireguard.receive(200ms)) count += inner->data == message;
    return count;
  };
  const std::string initiation = std::string("\x01\0\0\0", 4) + std::string(144, 'i');
  const std::string retry = std::string("\x01\0\0\0", 4) + std::string(144, 'j');
  const std::string data = std::string("\x04\0\0\0", 4) + std::string(28, 'd');
  send_on_all(initiation);
  EXPECT_EQ(count_received(initiation), 1);
  send_on_all(retry);
  EXPECT_EQ(count_received(retry), 1);
  send_on_all(data);
  EXPECT_EQ(count_received(data), 3);
  send_on_all(initiation);  // not the latest one: WireGuard's timestamp check refuses it
  EXPECT_EQ(count_received(initiation), 1);

  paths[0].send(ports_[0], framed(session_id(9), "where"));
  auto where = wireguard.receive();
  ASSERT_TRUE(where);
  wireguard.send(where->from_port, "response");
  for (Udp& path : paths) EXPECT_TRUE(path.receive()) << "every path stays live";
}

TEST_F(Forwarder, SilentPathIsForgotten) {
  Udp wireguard;
  start(wireguard.port(), {.scale = kScale});
  Udp quiet, busy;
  quiet.send(ports_[0], framed(session_id(3), "a"));
  busy.send(ports_[1], framed(session_id(3), "b"));
  auto first = wireguard.receive();
  ASSERT_TRUE(first && wireguard.receive());
  for (int i = 0; i < 8; ++i) {  // 1.2 s: twice the scaled 30 s, with the busy path kept alive
    std::this_thread::sleep_for(150ms);
    busy.send(ports_[1], framed(session_id(3), "b"));
    ASSERT_TRUE(wireguard.receive());
  }
  wireguard.send(first->from_port, "late reply");
  EXPECT_TRUE(busy.receive());
  EXPECT_FALSE(quiet.receive(300ms));
}

// One socket per session: 2000 of them, far beyond what select() can watch and beyond the
// usual limit of 1024 open files, which the forwarder raises for itself. Every session is
// answered, so none may make room for the one too many.
TEST_F(Forwarder, TwoThousandSessionsThenTheCap) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2100 && ::geteuid() != 0) GTEST_SKIP() << "open-file hard limit below 2100";
  Udp wireguard;
  start(wireguard.port(), {.open_files = 1024});
  Udp client;
  constexpr int kSessions = 2000;
  std::vector<uint16_t> session_ports;
  for (int batch = 0; batch < kSessions; batch += 100) {
    for (int n = batch; n < batch + 100; ++n) client.send(ports_[n % 3], framed(session_id(n), std::to_string(n)));
    for (int n = batch; n < batch + 100; ++n) {
      auto inner = wireguard.receive(10s);
      ASSERT_TRUE(inner) << "session " << n << "\n" << test::read_text(log_);
      session_ports.push_back(inner->from_port);
      wireguard.send(inner->from_port, "r");
    }
    for (int n = batch; n < batch + 100; ++n) ASSERT_TRUE(client.receive(10s)) << "reply " << n;
  }
  EXPECT_EQ(std::set<uint16_t>(session_ports.begin(), session_ports.end()).size(), size_t{kSessions});

  client.send(ports_[0], framed(session_id(kSessions), "one too many"));
  EXPECT_FALSE(wireguard.receive(300ms));
  for (int n = 0; n < kSessions; n += 97) {
    client.send(ports_[n % 3], framed(session_id(n), "again"));
    ASSERT_TRUE(wireguard.receive(10s)) << "session " << n << " still open";
  }
  EXPECT_TRUE(alive());
}

// The idle rule makes room in a full table (a small one, with scaled times).
TEST_F(Forwarder, IdleSessionsMakeRoom) {
  Udp wireguard;
  start(wireguard.port(), {.scale = kScale, .max_sessions = 20});
  Udp client;
  for (int n = 0; n < 20; ++n) ASSERT_NE(open_answered(client, wireguard, n), 0) << "session " << n;
  client.send(ports_[0], framed(session_id(20), "one too many"));
  EXPECT_FALSE(wireguard.receive(300ms));
  // Every session idles past the scaled 180 s, and a clean-up follows within a scaled 5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>((180 + 5) * kScale * 1000)));
  ASSERT_TRUE(test::wait_until(
      [&] {
        client.send(ports_[0], framed(session_id(20), "welcome"));
        auto accepted = wireguard.receive(200ms);
        return accepted && accepted->data == "welcome";
      },
      10s));
}

// WireGuard's handshake as the forwarder sees it: an initiation with the client's sender
// index at bytes 4 to 7, and the response naming that index at bytes 8 to 11.
std::string initiation(const std::string& sender, char fill = 'i') {
  return std::string("\x01\0\0\0", 4) + sender + std::string(140, fill);
}
std::string response(const std::string& to) { return std::string("\x02\0\0\0", 4) + "resp" + to + std::string(80, 'r'); }
std::string transport(int n, std::size_t size) {
  std::string d = std::string("\x04\0\0\0", 4) + "resp" + std::to_string(n);
  d.resize(size, 'd');
  return d;
}

// Spoofed sources under a session id seen in clear, and a client that proves its paths
// through the handshake that WireGuard answers.
class ForwarderPaths : public Forwarder {
 protected:
  static constexpr char kSession = 21;
  std::string id() const { return session_id(kSession); }
  // The handshake on every client path; the session's port as WireGuard sees it.
  uint16_t handshake(Udp* paths, int count, const std::string& sender, Udp& wireguard) {
    for (int i = 0; i < count; ++i) paths[i].send(ports_[i % 3], framed(id(), initiation(sender)));
    auto inner = wireguard.receive();
    if (!inner) return 0;
    std::this_thread::sleep_for(100ms);  // every copy reaches the forwarder before the answer
    wireguard.send(inner->from_port, response(sender));
    for (int i = 0; i < count; ++i)
      if (!paths[i].receive()) return 0;
    return inner->from_port;
  }
  static std::size_t drain(std::vector<std::unique_ptr<Udp>>& sockets) {
    std::size_t bytes = 0;
    for (auto& s : sockets)
      while (auto d = s->receive(0ms)) bytes += d->data.size();
    return bytes;
  }
};

TEST_F(ForwarderPaths, SpoofedSourcesReceiveAtMostTwiceWhatWasForged) {
  Udp wireguard;
  start(wireguard.port());
  Udp client[3];
  const uint16_t wg = handshake(client, 3, "ABCD", wireguard);
  ASSERT_NE(wg, 0);
  std::vector<std::unique_ptr<Udp>> victims;
  std::size_t forged = 0;
  auto forge = [&](const std::string& payload) {
    for (std::size_t i = 0; i < victims.size(); ++i) {
      const std::string datagram = framed(id(), payload);
      victims[i]->send(ports_[i % 3], datagram);
      forged += datagram.size();
    }
  };
  for (int i = 0; i < 40; ++i) victims.push_back(std::make_unique<Udp>());
  forge("");
  forge(initiation("ABCD"));  // a replay of the answered initiation proves nothing
  while (wireguard.receive(300ms)) {
  }
  int received[3] = {};
  for (int n = 0; n < 100; ++n) {
    if (n == 50) forge("");  // keeps the forged paths alive
    wireguard.send(wg, transport(n, 200));
    for (int i = 0; i < 3; ++i) received[i] += client[i].receive(1000ms).has_value();
  }
  std::this_thread::sleep_for(300ms);
  const std::size_t reflected = drain(victims);
  std::fprintf(stderr, "[ figures ] forged %zu bytes from %zu sources, reflected %zu bytes\n", forged, victims.size(),
               reflected);
  EXPECT_LE(reflected, 2 * forged);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(received[i], 100) << "client path " << i;
}

// The client's NAT gives it new source ports while forged paths fill the session: the new
// paths are served at once, within what they send, and proven by the next handshake.
TEST_F(ForwarderPaths, AClientWhoseNatMappingChangesKeepsReceiving) {
  Udp wireguard;
  start(wireguard.port());
  Udp old_ports[3];
  const uint16_t wg = handshake(old_ports, 3, "ABCD", wireguard);
  ASSERT_NE(wg, 0);
  std::vector<std::unique_ptr<Udp>> forgers;
  for (int i = 0; i < 20; ++i) {
    forgers.push_back(std::make_unique<Udp>());
    forgers.back()->send(ports_[i % 3], framed(id(), ""));
  }
  std::this_thread::sleep_for(200ms);  // the forged paths fill the session first
  Udp moved[3];
  for (int n = 0; n < 20; ++n) {
    for (int i = 0; i < 3; ++i) moved[i].send(ports_[i], framed(id(), transport(n, 120)));
    ASSERT_TRUE(wireguard.receive()) << "datagram " << n;
    while (wireguard.receive(20ms)) {
    }
    wireguard.send(wg, transport(n, 100));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(moved[i].receive()) << "reply " << n << " on moved path " << i;
  }
  // More forged paths than the session holds push the unproven ones out; the client's next
  // handshake proves its paths, and a proven path takes replies beyond what it sent.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < forgers.size(); ++i) forgers[i]->send(ports_[i % 3], framed(id(), ""));
  ASSERT_NE(handshake(moved, 3, "EFGH", wireguard), 0);
  for (int n = 0; n < 3; ++n) {
    wireguard.send(wg, transport(n, 1400));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(moved[i].receive()) << "large reply " << n << " on path " << i;
  }
  EXPECT_EQ(drain(forgers), 0u);
}

// An attacker on the path holds the client's handshake initiation back, sends it first from 16
// forged sources, then lets it through: no forged path is proven, the client gets its answer
// and its replies, and its next handshake, its own, proves its paths.
TEST_F(ForwarderPaths, AHeldBackHandshakeSentFromForgedSourcesProvesNoneOfThem) {
  Udp wireguard;
  start(wireguard.port());
  std::vector<std::unique_ptr<Udp>> victims;
  for (int i = 0; i < 16; ++i) victims.push_back(std::make_unique<Udp>());
  std::size_t forged = 0;
  auto forge = [&](const std::string& payload) {
    for (std::size_t i = 0; i < victims.size(); ++i) {
      const std::string datagram = framed(id(), payload);
      victims[i]->send(ports_[i % 3], datagram);
      forged += datagram.size();
    }
  };
  forge(initiation("ABCD"));
  Udp client[3];
  for (int i = 0; i < 3; ++i) client[i].send(ports_[i], framed(id(), initiation("ABCD")));
  auto handed = wireguard.receive();
  ASSERT_TRUE(handed);
  EXPECT_FALSE(wireguard.receive(200ms)) << "copies are handed over once";
  const uint16_t wg = handed->from_port;
  wireguard.send(wg, response("ABCD"));
  for (int i = 0; i < 3; ++i) {
    auto answer = client[i].receive();
    ASSERT_TRUE(answer) << "handshake answer on path " << i;
    EXPECT_EQ(answer->data, response("ABCD"));
  }
  auto hand_over = [&](int n) {  // the client's datagram, once on each path, as WireGuard gets it
    for (int i = 0; i < 3; ++i) client[i].send(ports_[i], framed(id(), transport(n, 200)));
    for (int copies = 0; copies < 3;) {
      auto inner = wireguard.receive();
      if (!inner) return false;
      copies += inner->data == transport(n, 200);
    }
    return true;
  };
  int received[3] = {};
  for (int n = 0; n < 100; ++n) {
    if (n % 25 == 0) forge("");  // keep-alives hold the forged paths open
    ASSERT_TRUE(hand_over(n)) << "datagram " << n;
    wireguard.send(wg, transport(n, 200));
    for (int i = 0; i < 3; ++i) received[i] += client[i].receive(1000ms).has_value();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(received[i], 100) << "client path " << i;

  while (wireguard.receive(100ms)) {
  }
  ASSERT_NE(handshake(client, 3, "EFGH", wireguard), 0);
  int large[3] = {};
  for (int n = 0; n < 50; ++n) {
    if (n == 25) forge("");
    wireguard.send(wg, transport(n, 1400));
    for (int i = 0; i < 3; ++i) large[i] += client[i].receive(1000ms).has_value();
  }
  std::this_thread::sleep_for(300ms);
  const std::size_t reflected = drain(victims);
  std::fprintf(stderr, "[ figures ] forged %zu bytes from %zu sources, reflected %zu bytes\n", forged, victims.size(),
               reflected);
  EXPECT_LE(reflected, 2 * forged);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(large[i], 50) << "proven client path " << i;
}

// The client's NAT gives it new source ports, and its next handshake comes only later: its
// new paths take replies far larger than its requests at full rate all the same, and that
// handshake proves them.
TEST_F(ForwarderPaths, AMovedClientReceivesAtFullRateBeforeItsNextHandshake) {
  Udp wireguard;
  start(wireguard.port(), {.scale = 0.1});  // a proven path silent for 0.1 s has moved
  Udp old_ports[3];
  const uint16_t wg = handshake(old_ports, 3, "ABCD", wireguard);
  ASSERT_NE(wg, 0);
  std::this_thread::sleep_for(300ms);  // the old mapping is gone: nothing more from it
  Udp moved[3];
  int received[3] = {};
  for (int n = 0; n < 50; ++n) {
    for (int i = 0; i < 3; ++i) moved[i].send(ports_[i], framed(id(), transport(n, 60)));
    for (int copies = 0; copies < 3; ++copies) ASSERT_TRUE(wireguard.receive()) << "datagram " << n;
    wireguard.send(wg, transport(n, 1200));
    for (int i = 0; i < 3; ++i) received[i] += moved[i].receive(1000ms).has_value();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(received[i], 50) << "moved path " << i;

  ASSERT_NE(handshake(moved, 3, "EFGH", wireguard), 0);
  for (int n = 0; n < 5; ++n) {
    wireguard.send(wg, transport(n, 1400));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(moved[i].receive()) << "large reply " << n << " on path " << i;
  }
}

// A flood of made-up session ids fills the table; a real client is answered by WireGuard
// and gets in all the same, the junk going first.
TEST_F(Forwarder, JunkFloodDoesNotLockOutARealClient) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2100 && ::geteuid() != 0) GTEST_SKIP() << "open-file hard limit below 2100";
  Udp wireguard;
  start(wireguard.port(), {.open_files = 1024});
  Udp junk, real;
  int sent = 0;
  for (int n = 0; n < 3000; ++n, ++sent) {
    junk.send(ports_[n % 3], framed(session_id(100000 + n), "junk"));
    if (n % 200 == 199) std::this_thread::sleep_for(5ms);  // the forwarder's socket buffer is finite
  }
  int junk_seen = 0;
  while (wireguard.receive(500ms)) ++junk_seen;
  ASSERT_GE(junk_seen, 2000) << "the table was not filled";
  EXPECT_NE(open_answered(real, wireguard, 1), 0) << test::read_text(log_);
  real.send(ports_[1], framed(session_id(1), "game"));
  auto later = wireguard.receive();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, "game");
}

// A session WireGuard never answers is closed after the answer wait; an answered one stays.
TEST_F(Forwarder, UnansweredSessionIsClosed) {
  Udp wireguard;
  start(wireguard.port(), {.answer_wait = 0.5});
  Udp client;
  const int before = open_fds(pid_);
  ASSERT_NE(open_answered(client, wireguard, 1), 0);
  client.send(ports_[0], framed(session_id(2), "nobody answers"));
  ASSERT_TRUE(wireguard.receive());
  EXPECT_TRUE(test::wait_until([&] { return open_fds(pid_) == before + 1; }, 10s)) << open_fds(pid_) - before;
  client.send(ports_[0], framed(session_id(1), "still here"));
  auto inner = wireguard.receive();
  ASSERT_TRUE(inner);
  wireguard.send(inner->from_port, "yes");
  EXPECT_TRUE(client.receive());
}

TEST_F(Forwarder, SurvivesWireGuardRefusingAndComesBack) {
  // A port held on 127.0.0.2 is one nobody else is given, and nothing listens on it at
  // 127.0.0.1 yet: every send there is refused.
  Udp reserved(0, INADDR_LOOPBACK + 1);
  ASSERT_TRUE(reserved.bound());
  const uint16_t wg_port = reserved.port();
  start(wg_port);
  Udp client;
  // A burst lands in one read loop, so sends hit the refusal queued by the previous one;
  // spaced datagrams let the refusal surface on the session socket's receive instead.
  for (int i = 0; i < 20; ++i) client.send(ports_[0], framed(session_id(5), "knock"));
  for (int i = 0; i < 10; ++i) {
    client.send(ports_[i % 3], framed(session_id(5), "knock"));
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(alive()) << test::read_text(log_);

  Udp wireguard(wg_port);
  ASSERT_TRUE(wireguard.bound());
  client.send(ports_[0], framed(session_id(5), "again"));
  auto inner = wireguard.receive();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->data, "again");
  wireguard.send(inner->from_port, "welcome back");
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "welcome back");
}

}  // namespace
}  // namespace trelvo
