// The forwarder's framing, sessions and limits, with this test as client and WireGuard server.
#include "netns/forwarder_fixture.h"

namespace trelvo::forwarder_test {
namespace {

constexpr double kScale = 0.02;  // path forgotten after 0.6 s, session after 3.6 s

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
  std::set<uint16_t> path_ports;
  for (int i = 0; i < 3; ++i) {
    auto copy = wireguard.receive();
    ASSERT_TRUE(copy) << "copy " << i;
    EXPECT_EQ(copy->data, "handshake");
    path_ports.insert(copy->from_port);
  }
  ASSERT_EQ(path_ports.size(), 3u) << "each path hands its copies over on a socket of its own";
  paths[1].send(ports_[1], framed(session_id(7), "again"));
  auto again = wireguard.receive();
  ASSERT_TRUE(again);
  EXPECT_TRUE(path_ports.count(again->from_port)) << "and keeps that socket";

  Udp other;  // another session gets sockets of its own and none of the first one's replies
  other.send(ports_[0], framed(session_id(8), "x"));
  auto other_copy = wireguard.receive();
  ASSERT_TRUE(other_copy);
  EXPECT_FALSE(path_ports.count(other_copy->from_port));

  wireguard.send(again->from_port, wg_data("response"));
  for (Udp& path : paths) {
    auto reply = path.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, wg_data("response"));
    EXPECT_FALSE(path.receive(200ms)) << "one copy per path";
  }
  EXPECT_FALSE(other.receive(100ms));
}

// Concurrent handshake workers in WireGuard can answer two copies of one initiation, leaving
// client and server with different sessions; only transport data relies on the replay window.
// A copy under another session id is a replay, also with its index and MACs rewritten.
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
  std::string rewritten = initiation;
  rewritten.replace(4, 4, "WXYZ");
  rewritten.replace(116, 32, std::string(32, 'm'));
  const std::string data = std::string("\x04\0\0\0", 4) + std::string(28, 'd');
  send_on_all(initiation);
  EXPECT_EQ(count_received(initiation), 1);
  send_on_all(retry);
  EXPECT_EQ(count_received(retry), 1);
  send_on_all(data);
  EXPECT_EQ(count_received(data), 3);
  send_on_all(initiation);  // not the latest one: WireGuard's timestamp check refuses it
  EXPECT_EQ(count_received(initiation), 0);
  Udp stranger;
  for (int n = 0; n < 3; ++n) stranger.send(ports_[n], framed(session_id(10 + n), n < 2 ? retry : rewritten));
  EXPECT_FALSE(wireguard.receive(300ms)) << "a replay under another session id was handed over";
  const std::string fresh = std::string("\x01\0\0\0", 4) + std::string(144, 'k');
  stranger.send(ports_[0], framed(session_id(10), fresh));
  EXPECT_EQ(count_received(fresh), 1);

  paths[0].send(ports_[0], framed(session_id(9), "where"));
  auto where = wireguard.receive();
  ASSERT_TRUE(where);
  wireguard.send(where->from_port, wg_data("response"));
  for (Udp& path : paths) EXPECT_TRUE(path.receive()) << "every path stays live";
}

TEST_F(Forwarder, SilentPathIsForgottenWithItsSocket) {
  Udp wireguard;
  start(wireguard.port(), {.scale = kScale});
  const int before = open_fds(pid_);
  Udp quiet, busy;
  quiet.send(ports_[0], framed(session_id(3), "a"));
  busy.send(ports_[1], framed(session_id(3), "b"));
  ASSERT_TRUE(wireguard.receive() && wireguard.receive());
  EXPECT_EQ(open_fds(pid_), before + 2);
  std::optional<Datagram> latest;
  for (int i = 0; i < 8; ++i) {  // 1.2 s: twice the scaled 30 s, with the busy path kept alive
    std::this_thread::sleep_for(150ms);
    busy.send(ports_[1], framed(session_id(3), "b"));
    ASSERT_TRUE(latest = wireguard.receive());
  }
  wireguard.send(latest->from_port, wg_data("late reply"));
  EXPECT_TRUE(busy.receive());
  EXPECT_FALSE(quiet.receive(300ms));
  EXPECT_EQ(open_fds(pid_), before + 1);
}

// WireGuard still answers on the path it last heard the client on after that path went quiet
// (a NAT that moved the client), while another port of the client carried one copy too few to
// count as its own and has no share left for the reply. The forwarder forgets the quiet path
// and keeps serving, this client and the next.
TEST_F(Forwarder, AReplyOnAPathGoneQuietLeavesTheForwarderServing) {
  Udp wireguard;
  start(wireguard.port(), {.scale = kScale});
  Udp moved, other;
  const std::string copy = framed(session_id(4), wg_data(std::string(40, 'c')));
  moved.send(ports_[0], copy);
  const auto upstream = wireguard.receive();
  ASSERT_TRUE(upstream);
  wireguard.send(upstream->from_port, wg_data("answer"));
  ASSERT_TRUE(moved.receive());
  std::this_thread::sleep_for(800ms);  // past the scaled 30 s: the path is quiet
  other.send(ports_[1], copy);
  ASSERT_TRUE(wireguard.receive());
  wireguard.send(upstream->from_port, wg_data(std::string(400, 'r')));
  EXPECT_FALSE(moved.receive(300ms));
  EXPECT_TRUE(alive()) << test::read_text(log_);
  Udp next;
  EXPECT_NE(open_answered(next, wireguard, 5), 0) << test::read_text(log_);
}

// One socket per path: 2000 of them, far beyond what select() can watch and beyond the
// usual limit of 1024 open files, which the forwarder raises for itself. The one too many
// still gets in: the session heard longest ago makes room.
TEST_F(Forwarder, TwoThousandSessionsThenOneTooMany) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2100 && ::geteuid() != 0) GTEST_SKIP() << "open-file hard limit below 2100";
  Udp wireguard;
  start(wireguard.port(), {.open_files = 1024});
  Udp client;
  constexpr int kSessions = 2000;
  std::vector<uint16_t> session_ports(kSessions);  // the three ports are read in any order
  for (int batch = 0; batch < kSessions; batch += 100) {
    for (int n = batch; n < batch + 100; ++n) client.send(ports_[n % 3], framed(session_id(n), std::to_string(n)));
    for (int n = batch; n < batch + 100; ++n) {
      auto inner = wireguard.receive(10s);
      ASSERT_TRUE(inner) << "session " << n << "\n" << test::read_text(log_);
      session_ports.at(std::stoi(inner->data)) = inner->from_port;
      wireguard.send(inner->from_port, wg_data("r"));
    }
    for (int n = batch; n < batch + 100; ++n) ASSERT_TRUE(client.receive(10s)) << "reply " << n;
  }
  EXPECT_EQ(std::set<uint16_t>(session_ports.begin(), session_ports.end()).size(), size_t{kSessions});

  client.send(ports_[0], framed(session_id(kSessions), "one too many"));
  auto accepted = wireguard.receive();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->data, "one too many");
  for (int n = 1; n < kSessions; n += 97) {
    client.send(ports_[n % 3], framed(session_id(n), "again"));
    auto inner = wireguard.receive(10s);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->from_port, session_ports[n]) << "session " << n << " was closed";
  }
  EXPECT_TRUE(alive());
}

// A full table makes room for a new session: first those WireGuard never answered with a
// handshake response or data, a cookie reply answering nothing, then the one heard longest ago.
TEST_F(Forwarder, AFullTableMakesRoom) {
  Udp wireguard;
  start(wireguard.port(), {.max_sessions = 20});
  Udp client;
  auto message = [](char type, std::size_t size, char fill) {
    std::string m(size, fill);
    m.replace(0, 4, 4, '\0');
    m[0] = type;
    return m;
  };
  std::vector<uint16_t> session_ports;
  for (int n = 0; n < 20; ++n) {
    client.send(ports_[n % 3], framed(session_id(n), message(1, 148, static_cast<char>('a' + n))));
    auto inner = wireguard.receive();
    ASSERT_TRUE(inner) << "session " << n;
    session_ports.push_back(inner->from_port);
    wireguard.send(inner->from_port, n < 10 ? wg_data("welcome") : message(3, 64, 'k'));
    ASSERT_TRUE(client.receive()) << "session " << n;
  }
  auto still_open = [&](int n) {
    client.send(ports_[n % 3], framed(session_id(n), "again"));
    auto inner = wireguard.receive();
    return inner && inner->from_port == session_ports[n];
  };
  for (int n = 20; n < 30; ++n) {  // each takes the place of one only a cookie reply answered
    client.send(ports_[n % 3], framed(session_id(n), "new"));
    auto inner = wireguard.receive();
    ASSERT_TRUE(inner) << "session " << n << " was refused";
    wireguard.send(inner->from_port, wg_data("welcome"));
    ASSERT_TRUE(client.receive());
  }
  client.send(ports_[0], framed(session_id(30), "one more"));
  auto accepted = wireguard.receive();
  ASSERT_TRUE(accepted) << "session 30 was refused";
  EXPECT_EQ(accepted->data, "one more");
  for (int n = 1; n < 10; ++n) EXPECT_TRUE(still_open(n)) << "answered session " << n;
  EXPECT_FALSE(still_open(0)) << "the session heard longest ago stayed";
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
  wireguard.send(inner->from_port, wg_data("yes"));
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
  // spaced datagrams let the refusal surface on the path socket's receive instead.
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
  wireguard.send(inner->from_port, wg_data("welcome back"));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, wg_data("welcome back"));
}

}  // namespace
}  // namespace trelvo::forwarder_test
